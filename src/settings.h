/* Build-time settings and limits of the host, in one place. */
#ifndef KORVANE_SETTINGS_H
#define KORVANE_SETTINGS_H

/* Names fixed when the executable is built: the CMake cache variables
 * ServiceName, DisplayName, MainClassName and EventManagerClassName. */
static const char ServiceName[] = KV_SERVICE_NAME;
static const char DisplayName[] = KV_DISPLAY_NAME;
static const char MainClassName[] = KV_MAIN_CLASS_NAME;
static const char EventManagerClassName[] = KV_EVENT_MANAGER_CLASS_NAME;

/* Service status reports. */
enum {
    StartWaitHintMs = 3000,       /* wait hint of the start-pending reports */
    StopWaitHintMs = 3000,        /* wait hint of the stop-pending reports */
    StopPollIntervalMs = 1000,    /* remove command: pause between status queries */
    /* How often the heartbeat raises the checkpoint of a pending state:
     * twice a second, so that it rises at least once a second however late
     * a wait of the heartbeat ends. */
    HeartbeatIntervalMs = 500
};

/* Limits of a start and of a stop, in seconds: the StartTimeout and
 * StopTimeout values (REG_DWORD) of the service's Parameters key. A value
 * that is missing, of another type, 0 or above MaxRunTimeoutS gives the
 * default. The stop's default is what Java servers commonly allow one
 * shutdown phase; the start's leaves a slow VM creation and class loading
 * plenty of room. The Java application's extendStart and extendStop move a
 * limit, but never past MaxRunTimeoutS from the start's or the stop's
 * beginning. */
enum {
    DefaultStartTimeoutS = 120,
    DefaultStopTimeoutS = 30,
    MaxRunTimeoutS = 86400        /* one day */
};

/* The list settings of the service's Parameters key (REG_MULTI_SZ):
 * JvmOptions, VM options, and Environment, NAME=value entries. A list holds
 * at most MaxListEntries entries of at most ListEntryCapacity bytes each,
 * the terminator included (8191 characters): far more than any command line
 * holds, and few enough that a broken value cannot make the host allocate
 * without bound. ListValueCapacity is the largest value such a list makes;
 * a larger one is refused, unread when the platform's size for it is more
 * than twice that (the ANSI size query may give the wide form's size).
 * An Environment value once its %VAR% references are expanded holds at
 * most EnvironmentValueCapacity - 2 characters (32765): the buffer keeps
 * one byte spare for the ANSI expansion, and that is about what Windows
 * keeps in one variable. A message that quotes an entry quotes at most
 * QuotedEntryLength characters of it. */
enum {
    MaxListEntries = 1024,
    ListEntryCapacity = 8192,
    ListValueCapacity = MaxListEntries * ListEntryCapacity + 1,
    EnvironmentValueCapacity = 32767,
    QuotedEntryLength = 200
};

/* The service-specific exit code of a Java application that could not be
 * started (the VM, its main class or main's arguments), and of one whose
 * main threw: what the java launcher exits with in both cases. */
enum { JavaFailureExitCode = 1 };

/* The event-log source of the service, as the install command and the MSI
 * package (packaging/wxs.py reads this line) register it: the types of
 * entry the source writes (EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE |
 * EVENTLOG_INFORMATION_TYPE). */
enum { EventTypesSupported = 7 };

/* Event-log entries: the three messages of the executable's message table,
 * one per type, each "%1\r\n": customer bit 0, facility 0, the severity
 * of the type and a code of its own, so that the event viewer shows each
 * type with an event id of its own (1, 2, 3). Information keeps the one
 * message of earlier versions, so what reads their entries still finds
 * them. */
static const unsigned long MessageEventId = 0x40000001UL;  /* information */
static const unsigned long WarningEventId = 0x80000002UL;  /* warning */
static const unsigned long ErrorEventId = 0xC0000003UL;    /* error */

/* Buffer capacities in bytes, terminator included. */
enum {
    EntryTextCapacity = 4096,     /* "service: message" of one event-log entry */
    LastErrorCapacity = 256,      /* LastErrorText of the install and remove commands */
    ParameterCapacity = 8192,     /* the AppParameters value, read and written */
    ModulePathCapacity = 512,     /* the executable's full path at install time */
    RegistryPathCapacity = 512,   /* service parameter and event-source key paths */
    VersionCapacity = 1024,       /* CurrentVersion of the Java runtime */
    MicroVersionCapacity = 1025,  /* MicroVersion, read only to prove it is there */
    LaunchMessageCapacity = 2048, /* a formatted launch or discovery message */
    OutputCapacity = 4096,        /* one text written to standard output */
    SignatureCapacity = 256,      /* "()L<event manager class>;" */
    AccountCapacity = 512,        /* a service account name, domain included */
    SidCapacity = 68              /* a security identifier: SECURITY_MAX_SID_SIZE */
};

/* The runtime search beyond the legacy keys: key paths below HKLM such as
 * "Software\\Eclipse Foundation\\JDK\\<name>\\openj9\\MSI" (at most about 300
 * bytes), one subkey name as the platform bounds it (255 characters and the
 * terminator), and the most subkeys read from one key: further ones are not
 * looked at, whatever a broken or hostile key holds. */
enum {
    RuntimeKeyCapacity = 512,
    SubkeyNameCapacity = 256,
    MaxSubkeysPerKey = 1024
};

/* Where the PE signature of an image may lie at most, in bytes from its
 * start: further on, the file is taken for no PE image. Real images keep it
 * within the first few hundred bytes. */
enum { MaxPeHeaderOffset = 0x10000000 };

/* The most VM options that one launch hands to the Java VM, and the host's
 * own options that come after them: the error report's place, and the exit,
 * abort and vfprintf hooks. */
enum {
    MaxVmOptions = 20,
    HostVmOptionCount = 4
};

/* Java's output in service mode: the log folder is the LogPath value
 * (REG_SZ or REG_EXPAND_SZ), by default DefaultLogFolder beside the
 * executable. A log file is rotated before it would pass LogMaxBytes
 * (REG_DWORD; missing, another type or 0: the default; below MinLogMaxBytes:
 * MinLogMaxBytes, so that a rotation, a few file calls, comes once per 64 KiB
 * of output at most), and LogKeepFiles (REG_DWORD; above MaxLogKeepFiles:
 * the default) old files are kept. LogPathCapacity bounds the folder and
 * every file path in it, terminator included: what the ANSI file calls take.
 * Before the process ends, the copiers get LogDrainMs to copy what is left
 * in the pipes. */
static const char DefaultLogFolder[] = "logs";
enum {
    DefaultLogMaxBytes = 10 * 1024 * 1024,
    MinLogMaxBytes = 64 * 1024,
    DefaultLogKeepFiles = 5,
    MaxLogKeepFiles = 99,
    LogPathCapacity = 260,
    LogDrainMs = 2000
};

/* The copiers. Each pipe holds OutputPipeBytes: room for some 10 ms of the
 * fastest output Java makes (about 100 MB/s) while its copier writes.
 * A copier reads at most OutputReadBytes at once into a buffer that also
 * holds the unfinished last line of what it read before; for a longer line
 * the buffer grows, up to LogMaxBytes, and shrinks back once the line is
 * written. A read that did not fill the buffer is followed by a pause of
 * OutputBatchMs, so that a stream of short writes is copied in few large
 * pieces (Windows' timer makes the pause up to about 16 ms). After a log
 * fails to open, write or rotate, its output is dropped and counted for
 * LogRetryPauseMs before the next try, so that a failed log costs Java
 * nothing meanwhile. A file call that hangs (a share that stops answering)
 * stops its copier for as long as it hangs: Java's writes go on until the
 * pipe is full, then wait; that happens at most once per pause. A copier
 * whose pipe cannot be read at all tries again after FailedReadPauseMs. */
enum {
    OutputPipeBytes = 1024 * 1024,
    OutputReadBytes = 64 * 1024,
    OutputBatchMs = 1,
    LogRetryPauseMs = 5000,
    FailedReadPauseMs = 100
};

/* Crash reports: at the start of a service run, the log folder keeps the
 * KeptCrashReports newest hs_err_pid<pid>.log files and the older ones are
 * removed, so that a VM that crashes at every start, restarted by the
 * service's recovery, does not fill the disk. */
enum { KeptCrashReports = 10 };


/* The Java API: the class whose native methods the launcher binds once
 * the VM is created (JNI form; in korvane-host.jar), as the system class
 * loader finds it. Its ReadyWhen setting (REG_SZ, "main" or "application")
 * is read into ReadyWhenCapacity bytes, terminator included: ample for
 * either word, and enough of a wrong one to quote it.
 *
 * The text of one log(severity, text) call is at most JavaLogTextCapacity
 * bytes of UTF-8, terminator included: a longer text is cut at a
 * character's end and ends in "...". It fits one entry with its prefix
 * (EntryTextCapacity); an entry is no place for more. The calls of the
 * application share a bucket of JavaLogBurst entries, refilled by one every
 * JavaLogRefillMs: so a flood of calls writes JavaLogBurst entries at once
 * and then one every JavaLogRefillMs (20 a minute), and the rest is dropped,
 * said in one warning when the dropping begins and counted in another once
 * the flood has eased (an entry finds more than one waiting). */
static const char ApiClassName[] = "korvane/host/ServiceHost";
static const char ApiClassDisplayName[] = "korvane.host.ServiceHost";
enum {
    ReadyWhenCapacity = 64,
    JavaLogTextCapacity = 2048,
    JavaLogBurst = 20,
    JavaLogRefillMs = 3000
};

/* Recovery and shutdown settings that the install command gives the service.
 * The service manager restarts the service after each failure (a crash, or a
 * stopped report with a non-zero exit code): the first after
 * FirstRestartDelayMs, the second after SecondRestartDelayMs, every later
 * one after LaterRestartDelayMs, so that a runtime that cannot start does
 * not spin. A day without a failure (FailureResetPeriodSeconds) sets the
 * count back to the first delay. PreshutdownTimeoutMs bounds how long the
 * system's shutdown waits for the service in its preshutdown phase: long
 * enough for the Java application's shutdown hooks. */
enum {
    FirstRestartDelayMs = 10000,
    SecondRestartDelayMs = 30000,
    LaterRestartDelayMs = 60000,
    FailureResetPeriodSeconds = 86400,
    PreshutdownTimeoutMs = 60000
};

/* The configure command (-s). A list setting (JvmOptions, Environment) is
 * one argument with ListSeparator between its entries: "[~]", what a
 * Windows Installer package writes between the strings of a multi-string.
 * A path setting (RuntimeLib, LogPath) holds at most LogPathCapacity - 1
 * characters, as the host reads it. On a log folder of a service that does
 * not run as LocalSystem, the service's account gets LogFolderAccountAccess,
 * the "Modify" right (read, write, execute, delete), and SYSTEM and the
 * Administrators full control; nobody else has access. */
static const char ListSeparator[] = "[~]";
enum { LogFolderAccountAccess = 0x1301bf };

#endif
