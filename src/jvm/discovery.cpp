/* Runtime discovery: the Java runtime's VM library, found through the registry
 * and the environment. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "../install/install.h"
#include "../log/log.h"
#include "../settings.h"
#include "jvm.h"

/* --- the legacy vendor keys ------------------------------------------------ */

/* Vendor key components, searched in this order; the empty entry ends the list. */
static const char *const JreVendorKeys[] = {"JavaSoft\\Java", "IBM\\Java2", ""};

/* The longest version key path: "Software\\" + vendor + " Runtime Environment\\"
 * (30 fixed characters), the longest vendor, a full version string, the NUL. */
enum { LongestVendorKey = 13, KeyPathCapacity = 30 + LongestVendorKey + VersionCapacity };

static const char MissingVendorMessage[] =
    "Cannot locate JavaSoft or IBM registry information. Is the JRE properly installed?";

/* How the legacy search ended: with a library, or with which of its two messages. */
enum LegacyResult { LegacyFound, LegacyNoVendor, LegacyNoVersion };

static void LogLegacyFailure(enum LegacyResult result, const char *version)
{
    char message[LaunchMessageCapacity];

    if (result == LegacyNoVendor) {
        WriteError(MissingVendorMessage);
        return;
    }
    snprintf(message, sizeof message, "Cannot locate JRE %s registry information. Is the JRE properly installed?",
             version);
    WriteError(message);
}

/* The vendor keys as they have always been read. Fills libraryPath on
 * LegacyFound; version (VersionCapacity bytes) holds the version that the
 * LegacyNoVersion message names. Logs nothing. */
static enum LegacyResult FindLegacyRuntime(char *libraryPath, char *version)
{
    char microVersion[MicroVersionCapacity];
    char keyPath[KeyPathCapacity];
    const char *vendor = NULL;
    DWORD size;

    version[0] = '\0';
    for (int i = 0; JreVendorKeys[i][0] != '\0'; i++) {
        snprintf(keyPath, sizeof keyPath, "Software\\%s Runtime Environment", JreVendorKeys[i]);
        size = VersionCapacity;
        if (ReadStringValue(version, &size, HKEY_LOCAL_MACHINE, keyPath, "CurrentVersion") == 0) {
            vendor = JreVendorKeys[i];
            break;
        }
        version[0] = '\0';
    }
    if (vendor == NULL || version[0] == '\0')
        return LegacyNoVendor;

    snprintf(keyPath, sizeof keyPath, "Software\\%s Runtime Environment\\%s", vendor, version);
    size = MAX_PATH;
    if (ReadStringValue(libraryPath, &size, HKEY_LOCAL_MACHINE, keyPath, "RuntimeLib") != 0)
        return LegacyNoVersion;
    size = sizeof microVersion;
    if (ReadStringValue(microVersion, &size, HKEY_LOCAL_MACHINE, keyPath, "MicroVersion") != 0)
        return LegacyNoVersion;
    return LegacyFound;
}

/* --- version names ---------------------------------------------------------- */

/* Skips an optional prefix of letters and one dash ("zulu-", "jdk-"). */
static const char *SkipVersionPrefix(const char *name)
{
    const char *p = name;
    while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))
        p++;
    return p != name && *p == '-' ? p + 1 : name;
}

static int IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

/* Whether p is the "-jre" that ends the name of a Zulu JRE's key
 * ("zulu-21-jre"), in any case. */
static int IsJreSuffix(const char *p)
{
    return p[0] == '-' && (p[1] | 0x20) == 'j' && (p[2] | 0x20) == 'r' && (p[3] | 0x20) == 'e' && p[4] == '\0';
}

int IsVersionName(const char *name)
{
    const char *p = SkipVersionPrefix(name);
    for (;;) {
        if (!IsDigit(*p))
            return 0;
        while (IsDigit(*p))
            p++;
        if (*p == '\0' || IsJreSuffix(p))
            return 1;
        if (*p != '.' && *p != '_')
            return 0;
        p++;
    }
}

/* The end of the numbers of a version name: its "-jre" suffix, or its end. */
static const char *VersionEnd(const char *name)
{
    size_t length = strlen(name);
    return length >= 4 && IsJreSuffix(name + length - 4) ? name + length - 4 : name + length;
}

/* Compares the digit runs at *a and *b as numbers of any length and moves
 * both past them; an exhausted name counts as 0. */
static int CompareNumbers(const char **a, const char **b)
{
    const char *startA, *startB;
    size_t lengthA, lengthB;
    int result;

    while (**a == '0')
        (*a)++;
    while (**b == '0')
        (*b)++;
    startA = *a;
    startB = *b;
    while (IsDigit(**a))
        (*a)++;
    while (IsDigit(**b))
        (*b)++;
    lengthA = (size_t)(*a - startA);
    lengthB = (size_t)(*b - startB);
    if (lengthA != lengthB)
        return lengthA < lengthB ? -1 : 1;
    result = memcmp(startA, startB, lengthA);
    return result < 0 ? -1 : result > 0;
}

int CompareVersions(const char *a, const char *b)
{
    int validA = IsVersionName(a), validB = IsVersionName(b);

    if (!validA || !validB)
        return validA - validB;
    const char *endA = VersionEnd(a), *endB = VersionEnd(b);
    a = SkipVersionPrefix(a);
    b = SkipVersionPrefix(b);
    while (a != endA || b != endB) {
        int result = CompareNumbers(&a, &b);
        if (result != 0)
            return result;
        if (a != endA)
            a++;
        if (b != endB)
            b++;
    }
    return 0;
}

/* Whether name is a version that beats best ("" while there is none). Of
 * equal versions a JDK's name beats a JRE's ("zulu-21" beats "zulu-21-jre"),
 * and others are told apart by their text, so that the pick does not depend
 * on the order in which the platform lists the subkeys. */
static int IsNewerVersion(const char *name, const char *best)
{
    int result;

    if (!IsVersionName(name))
        return 0;
    if (best[0] == '\0')
        return 1;
    result = CompareVersions(name, best);
    if (result == 0) {
        int nameJre = *VersionEnd(name) != '\0', bestJre = *VersionEnd(best) != '\0';
        if (nameJre != bestJre)
            return bestJre;
    }
    return result > 0 || (result == 0 && strcmp(name, best) > 0);
}

/* --- one place: what it gave ----------------------------------------------- */

/* Outcomes of one place, in rising order of use. */
enum SearchResult { NotHere, OtherMachineOnly, Found };

/* The search in progress. */
struct Search {
    char *libraryPath;                          /* the caller's MAX_PATH buffer: the result */
    char where[RuntimeKeyCapacity + 8];         /* "HKLM\<key path>" or "JAVA_HOME" of the result */
    char otherMachine[MAX_PATH];                /* the first library of the other machine type, or "" */
};

static enum SearchResult Better(enum SearchResult a, enum SearchResult b)
{
    return a > b ? a : b;
}

/* Formats into a buffer of capacity bytes; 0, or 1 when the text did not fit. */
static int FormatFits(int length, size_t capacity)
{
    return length < 0 || (size_t)length >= capacity;
}

/* Whether path names a file that exists (not a folder). */
static int IsFile(const char *path)
{
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

/* Takes path when it names a file that fits this host. A library of the other
 * machine type is only remembered (the first one) for the final message. A
 * file that is no PE image at all is taken: loading it tells. */
static enum SearchResult TakeLibrary(struct Search *search, const char *path, const char *prefix, const char *where)
{
    if (!IsFile(path))
        return NotHere;
    if (IsOtherMachineImage(path)) {
        if (search->otherMachine[0] == '\0')
            snprintf(search->otherMachine, sizeof search->otherMachine, "%s", path);
        return OtherMachineOnly;
    }
    if (FormatFits(snprintf(search->where, sizeof search->where, "%s%s", prefix, where), sizeof search->where))
        return NotHere;
    snprintf(search->libraryPath, MAX_PATH, "%s", path);
    return Found;
}

/* Library locations below a Java home folder, in the order they are tried. */
static const char *const HomeLibraries[] = {
    "\\bin\\server\\jvm.dll", "\\bin\\client\\jvm.dll", "\\jre\\bin\\server\\jvm.dll", "\\jre\\bin\\client\\jvm.dll"};

/* The first library below the Java home folder home (one trailing backslash
 * dropped) that exists; a path that does not fit MAX_PATH is not there. */
static enum SearchResult FromJavaHome(struct Search *search, const char *home, const char *prefix,
                                      const char *where)
{
    char candidate[MAX_PATH];
    size_t length = strlen(home);
    enum SearchResult result = NotHere;

    if (length > 0 && home[length - 1] == '\\')
        length--;
    if (length == 0)
        return NotHere;
    for (size_t i = 0; i < sizeof HomeLibraries / sizeof HomeLibraries[0]; i++) {
        if (FormatFits(snprintf(candidate, sizeof candidate, "%.*s%s", (int)length, home, HomeLibraries[i]),
                       sizeof candidate))
            continue;
        result = Better(result, TakeLibrary(search, candidate, prefix, where));
        if (result == Found)
            break;
    }
    return result;
}

/* How a key below root is named in the message: "HKLM\" or "HKCU\". */
static const char *RootPrefix(HKEY root)
{
    return root == HKEY_CURRENT_USER ? "HKCU\\" : "HKLM\\";
}

/* Reads a string value of at most MAX_PATH bytes, terminator included; 0 or 1. */
static int ReadPathValue(char *path, HKEY root, const char *keyPath, const char *name)
{
    DWORD size = MAX_PATH;
    return ReadStringValue(path, &size, root, keyPath, name) != 0 || path[0] == '\0';
}

static int KeyExists(const char *keyPath)
{
    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    RegCloseKey(key);
    return 1;
}

/* Outcomes of reading one subkey name. */
enum SubkeyRead { SubkeyName, SubkeySkipped, SubkeysEnd };

/* Reads the name of subkey index into name (SubkeyNameCapacity bytes). A
 * name the buffer cannot hold is skipped; any other failure ends the list. */
static enum SubkeyRead ReadSubkeyName(HKEY key, DWORD index, char *name)
{
    DWORD length = SubkeyNameCapacity;
    LONG status = RegEnumKeyExA(key, index, name, &length, NULL, NULL, NULL, NULL);

    if (status == ERROR_MORE_DATA)
        return SubkeySkipped;
    if (status != ERROR_SUCCESS || length >= SubkeyNameCapacity)
        return SubkeysEnd;
    name[length] = '\0';
    return SubkeyName;
}

/* The highest version among the subkey names of keyPath into best
 * (SubkeyNameCapacity bytes, "" when there is none). */
static void FindHighestSubkey(const char *keyPath, char *best)
{
    char name[SubkeyNameCapacity];
    HKEY key = NULL;

    best[0] = '\0';
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    for (DWORD i = 0; i < MaxSubkeysPerKey; i++) {
        enum SubkeyRead read = ReadSubkeyName(key, i, name);
        if (read == SubkeysEnd)
            break;
        if (read == SubkeyName && IsNewerVersion(name, best))
            memcpy(best, name, sizeof name);
    }
    RegCloseKey(key);
}

/* --- the places, in the order of the search --------------------------------- */

/* Step 0: the service's own RuntimeLib under its Parameters key, expanded
 * when it is a REG_EXPAND_SZ. Found when it is set: a non-empty string that
 * fits MAX_PATH as stored and expanded. It is not checked here: when it
 * cannot be loaded, the launch says so and nothing else is searched. */
static enum SearchResult FindServiceChoice(struct Search *search)
{
    char keyPath[RegistryPathCapacity];
    char stored[MAX_PATH];
    DWORD size = sizeof stored;
    DWORD type;

    if (FormatParametersKey(keyPath, sizeof keyPath) != 0 ||
        ReadStringValueType(stored, &size, HKEY_LOCAL_MACHINE, keyPath, "RuntimeLib", &type) != 0)
        return NotHere;
    if (type == REG_EXPAND_SZ) {
        /* One byte stays spare: the ANSI call may want one beyond what it counts. */
        DWORD expanded = ExpandEnvironmentStringsA(stored, search->libraryPath, MAX_PATH - 1);
        if (expanded == 0 || expanded > MAX_PATH - 1)
            return NotHere;
    } else {
        memcpy(search->libraryPath, stored, sizeof stored);
    }
    if (search->libraryPath[0] == '\0' ||
        FormatFits(snprintf(search->where, sizeof search->where, "HKLM\\%s", keyPath), sizeof search->where))
        return NotHere;
    return Found;
}

/* One version key of a JavaSoft or SapMachine key: its RuntimeLib, or else
 * its JavaHome. */
static enum SearchResult FromVersionKey(struct Search *search, HKEY root, const char *keyPath)
{
    char path[MAX_PATH];
    enum SearchResult result = NotHere;

    if (ReadPathValue(path, root, keyPath, "RuntimeLib") == 0)
        result = TakeLibrary(search, path, RootPrefix(root), keyPath);
    if (result != Found && ReadPathValue(path, root, keyPath, "JavaHome") == 0)
        result = Better(result, FromJavaHome(search, path, RootPrefix(root), keyPath));
    return result;
}

/* Steps 2 and 4: a JavaSoft key whose CurrentVersion names a subkey, or,
 * when that subkey is missing, whose highest-numbered subkey is used. */
static enum SearchResult FromCurrentVersionKey(struct Search *search, const char *baseKey)
{
    char version[SubkeyNameCapacity];
    char keyPath[RuntimeKeyCapacity];
    DWORD size = sizeof version;

    if (ReadStringValue(version, &size, HKEY_LOCAL_MACHINE, baseKey, "CurrentVersion") != 0 || version[0] == '\0' ||
        FormatFits(snprintf(keyPath, sizeof keyPath, "%s\\%s", baseKey, version), sizeof keyPath) ||
        !KeyExists(keyPath)) {
        FindHighestSubkey(baseKey, version);
        if (version[0] == '\0' ||
            FormatFits(snprintf(keyPath, sizeof keyPath, "%s\\%s", baseKey, version), sizeof keyPath))
            return NotHere;
    }
    return FromVersionKey(search, HKEY_LOCAL_MACHINE, keyPath);
}

/* Step 2: the JRE key of Java 9 and later, then the legacy key read the same
 * way, for the Java 8 runtimes that write it without the MicroVersion the
 * legacy step needs. */
static enum SearchResult FindInJreKeys(struct Search *search)
{
    enum SearchResult result = FromCurrentVersionKey(search, "Software\\JavaSoft\\JRE");
    if (result == Found)
        return result;
    return Better(result, FromCurrentVersionKey(search, "Software\\JavaSoft\\Java Runtime Environment"));
}

/* Step 3: JAVA_HOME of this process. A service has the machine's
 * environment, as the service manager started it. */
static enum SearchResult FindInJavaHome(struct Search *search)
{
    char home[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("JAVA_HOME", home, sizeof home);

    if (length == 0 || length >= sizeof home)
        return NotHere;
    return FromJavaHome(search, home, "", "JAVA_HOME");
}

static enum SearchResult FindInJdkKeys(struct Search *search)
{
    enum SearchResult result = FromCurrentVersionKey(search, "Software\\JavaSoft\\JDK");
    if (result == Found)
        return result;
    return Better(result, FromCurrentVersionKey(search, "Software\\JavaSoft\\Java Development Kit"));
}

/* Steps 5 and 6: the installers' own keys, below HKLM and then below HKCU
 * (per-user installs). Each names version subkeys below a base key; the
 * install folder is a value of the version key, or of a key below it. */
struct InstallerKey {
    const char *base;      /* below the root */
    const char *below;     /* path from the version key to the key that holds the value, or "" */
    const char *value;     /* a Java home; NULL: RuntimeLib, or else JavaHome, as in a JavaSoft key */
};

/* The vendors whose installers write <vendor>\{JDK|JRE}\<version>\<below>
 * with the Java home in Path, tried in this order: vendor, then kind, then below. */
static const char *const PathVendors[] = {"Eclipse Adoptium", "Eclipse Foundation", "Temurin", "AdoptOpenJDK",
                                          "Microsoft", "Semeru"};
static const char *const PathKinds[] = {"JDK", "JRE"};
static const char *const PathBelows[] = {"\\hotspot\\MSI", "\\hotspot\\EXE", "\\openj9\\MSI", "\\openj9\\EXE"};

/* The other installers' keys, tried after those. */
static const struct InstallerKey OtherInstallerKeys[] = {
    {"Software\\SapMachine\\JDK", "", NULL},
    {"Software\\SapMachine\\JRE", "", NULL},
    {"Software\\Azul Systems\\Zulu", "", "InstallationPath"},
    {"Software\\Azul Systems\\Zulu 32-bit", "", "InstallationPath"},
    {"Software\\BellSoft\\Liberica", "", "InstallationPath"},
};

/* Tries every version subkey of one installer key that would beat
 * bestVersion, and makes each that yields a library the best. */
static enum SearchResult FromInstallerKey(struct Search *search, HKEY root, const struct InstallerKey *installer,
                                          char *bestVersion)
{
    char name[SubkeyNameCapacity];
    char keyPath[RuntimeKeyCapacity];
    char home[MAX_PATH];
    enum SearchResult result = NotHere;
    HKEY key = NULL;

    if (RegOpenKeyExA(root, installer->base, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return NotHere;
    for (DWORD i = 0; i < MaxSubkeysPerKey; i++) {
        enum SubkeyRead read = ReadSubkeyName(key, i, name);
        enum SearchResult found;
        if (read == SubkeysEnd)
            break;
        if (read != SubkeyName || !IsNewerVersion(name, bestVersion) ||
            FormatFits(snprintf(keyPath, sizeof keyPath, "%s\\%s%s", installer->base, name, installer->below),
                       sizeof keyPath))
            continue;
        if (installer->value == NULL)
            found = FromVersionKey(search, root, keyPath);
        else if (ReadPathValue(home, root, keyPath, installer->value) == 0)
            found = FromJavaHome(search, home, RootPrefix(root), keyPath);
        else
            continue;
        if (found == Found)
            memcpy(bestVersion, name, sizeof name);
        result = Better(result, found);
    }
    RegCloseKey(key);
    return result;
}

/* Among all installer keys below root, the highest version that yields a library. */
static enum SearchResult FindInInstallerKeys(struct Search *search, HKEY root)
{
    char bestVersion[SubkeyNameCapacity] = "";
    char base[RuntimeKeyCapacity];
    enum SearchResult result = NotHere;

    for (size_t v = 0; v < sizeof PathVendors / sizeof PathVendors[0]; v++)
        for (size_t k = 0; k < sizeof PathKinds / sizeof PathKinds[0]; k++) {
            if (FormatFits(snprintf(base, sizeof base, "Software\\%s\\%s", PathVendors[v], PathKinds[k]),
                           sizeof base))
                continue;
            for (size_t b = 0; b < sizeof PathBelows / sizeof PathBelows[0]; b++) {
                const struct InstallerKey installer = {base, PathBelows[b], "Path"};
                result = Better(result, FromInstallerKey(search, root, &installer, bestVersion));
            }
        }
    for (size_t i = 0; i < sizeof OtherInstallerKeys / sizeof OtherInstallerKeys[0]; i++)
        result = Better(result, FromInstallerKey(search, root, &OtherInstallerKeys[i], bestVersion));
    return result;
}

/* --- the search ------------------------------------------------------------- */

static void LogFound(const struct Search *search)
{
    char message[LaunchMessageCapacity];
    snprintf(message, sizeof message, "Using the Java runtime at %s (%s).", search->libraryPath, search->where);
    WriteMessage(message);
}

/* Whether a library path of the legacy keys is to be used at once: a file
 * that exists and fits this host. A relative path is resolved only after
 * the working-directory change, so it is taken as it is. */
static int IsUsableLegacyLibrary(const char *path)
{
    int absolute = path[0] == '\\' || path[0] == '/' ||
                   (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':');

    return !absolute || (IsFile(path) && !IsOtherMachineImage(path));
}

/* The first place that yields a library is used: the service's own choice,
 * the legacy keys (which say nothing when they yield), then the places that
 * today's runtimes write, the machine's before the user's. When none does, a
 * library of the other machine type found on the way is named; else the
 * legacy search's message stands. */
int FindJavaRuntime(char *libraryPath)
{
    struct Search search;
    char version[VersionCapacity];
    char legacyPath[MAX_PATH];
    enum LegacyResult legacy;

    search.libraryPath = libraryPath;
    search.where[0] = '\0';
    search.otherMachine[0] = '\0';

    if (FindServiceChoice(&search) == Found) {
        LogFound(&search);
        return 0;
    }
    legacy = FindLegacyRuntime(libraryPath, version);
    if (legacy == LegacyFound) {
        if (IsUsableLegacyLibrary(libraryPath))
            return 0;
        /* A key left behind by an uninstalled runtime, or one of the other
         * machine type: it must not hide a runtime that works. */
        snprintf(legacyPath, sizeof legacyPath, "%s", libraryPath);
    }
    if (FindInJreKeys(&search) == Found || FindInJavaHome(&search) == Found || FindInJdkKeys(&search) == Found ||
        FindInInstallerKeys(&search, HKEY_LOCAL_MACHINE) == Found ||
        FindInInstallerKeys(&search, HKEY_CURRENT_USER) == Found) {
        LogFound(&search);
        return 0;
    }
    if (legacy == LegacyFound) {
        /* Nothing better anywhere: the legacy library is used as it always
         * was, and loading it says what is wrong with it. */
        snprintf(libraryPath, MAX_PATH, "%s", legacyPath);
        return 0;
    }
    if (search.otherMachine[0] != '\0')
        WriteMachineMismatch(search.otherMachine);
    else
        LogLegacyFailure(legacy, version);
    return 1;
}
