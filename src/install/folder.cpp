/* The log folder of the configure command: made, and its access for a service that runs under an account of its own. */
#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <aclapi.h>

#include "../log/capture.h"
#include "../log/log.h"
#include "../settings.h"
#include "install.h"

static int IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

void RemoveMadeFolders(const char *folder, int levels)
{
    char path[LogPathCapacity];
    size_t length;

    if (snprintf(path, sizeof path, "%s", folder) >= (int)sizeof path)
        return;
    for (int i = 0; i < levels; i++) {
        RemoveDirectoryA(path);
        length = strlen(path);
        while (length > 0 && !IsSeparator(path[length - 1]))
            length--;
        while (length > 0 && IsSeparator(path[length - 1]))
            length--;
        path[length] = '\0';
    }
}

/* Makes each missing level of folder, the folder itself last, counting
 * those it made. A level above that cannot be made (it exists, or the
 * caller may not list it) is left to the folder's own creation to report.
 * Returns 0 or the folder's error. */
static DWORD MakeLevels(const char *folder, int *made)
{
    char level[LogPathCapacity];
    size_t length = strlen(folder);

    if (length >= sizeof level)
        return ERROR_FILENAME_EXCED_RANGE;
    for (size_t i = 1; i < length; i++) {
        /* "C:\" and the "\\" of a network path are no levels of their own. */
        if (!IsSeparator(folder[i]) || folder[i - 1] == ':' || IsSeparator(folder[i - 1]))
            continue;
        memcpy(level, folder, i);
        level[i] = '\0';
        if (CreateDirectoryA(level, NULL))
            (*made)++;
    }
    if (CreateDirectoryA(folder, NULL)) {
        (*made)++;
        return 0;
    }
    return GetLastError() == ERROR_ALREADY_EXISTS ? 0 : LastErrorOr(ERROR_GEN_FAILURE);
}

DWORD MakeLogFolder(const char *logPath, DWORD logPathType, char *folder, size_t capacity, int *made)
{
    DWORD error = FormatLogFolder(logPath, logPathType, folder, capacity);
    DWORD attributes;

    *made = 0;
    if (error != 0 || folder[0] == '\0')
        return error;
    error = MakeLevels(folder, made);
    if (error == 0) {
        attributes = GetFileAttributesA(folder);
        if (attributes == INVALID_FILE_ATTRIBUTES)
            error = LastErrorOr(ERROR_GEN_FAILURE);
        else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            error = ERROR_DIRECTORY;
    }
    if (error != 0) {
        RemoveMadeFolders(folder, *made);
        *made = 0;
    }
    return error;
}

/* The names under which the service manager and its tools write LocalSystem. */
static const char *const LocalSystemNames[] = {"LocalSystem", ".\\LocalSystem", "NT AUTHORITY\\SYSTEM"};

/* Two accounts that the service manager takes by names that are not their
 * account names ("LOCAL SERVICE", "NETWORK SERVICE"), by their relative
 * identifiers below the NT authority. */
static const struct {
    const char *name;
    DWORD rid;
} ServiceAccounts[] = {
    {"NT AUTHORITY\\LocalService", SECURITY_LOCAL_SERVICE_RID},
    {"NT AUTHORITY\\NetworkService", SECURITY_NETWORK_SERVICE_RID},
};

static int IsLocalSystem(const char *account)
{
    for (size_t i = 0; i < sizeof LocalSystemNames / sizeof LocalSystemNames[0]; i++)
        if (_stricmp(account, LocalSystemNames[i]) == 0)
            return 1;
    return 0;
}

/* The account's security identifier into sid (SidCapacity bytes). Returns
 * 0 or the lookup's error. */
static DWORD FindAccountSid(const char *account, BYTE *sid)
{
    SID_IDENTIFIER_AUTHORITY ntAuthority = {SECURITY_NT_AUTHORITY};
    char domain[AccountCapacity];
    DWORD sidSize = SidCapacity;
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use;
    PSID wellKnown = NULL;

    for (size_t i = 0; i < sizeof ServiceAccounts / sizeof ServiceAccounts[0]; i++) {
        if (_stricmp(account, ServiceAccounts[i].name) != 0)
            continue;
        if (!AllocateAndInitializeSid(&ntAuthority, 1, ServiceAccounts[i].rid, 0, 0, 0, 0, 0, 0, 0, &wellKnown))
            return LastErrorOr(ERROR_GEN_FAILURE);
        memcpy(sid, wellKnown, GetLengthSid(wellKnown));
        FreeSid(wellKnown);
        return 0;
    }
    if (!LookupAccountNameA(NULL, account, sid, &sidSize, domain, &domainSize, &use))
        return LastErrorOr(ERROR_GEN_FAILURE);
    return 0;
}

/* Adds an allowed entry that the folder's files and subfolders inherit. */
static DWORD Allow(PACL acl, DWORD access, PSID sid)
{
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, access, sid))
        return LastErrorOr(ERROR_GEN_FAILURE);
    return 0;
}

/* The three entries: SYSTEM, the Administrators, the account. */
static DWORD BuildAcl(PACL acl, DWORD capacity, PSID account)
{
    SID_IDENTIFIER_AUTHORITY ntAuthority = {SECURITY_NT_AUTHORITY};
    PSID system = NULL;
    PSID administrators = NULL;
    DWORD error = 0;

    if (!InitializeAcl(acl, capacity, ACL_REVISION) ||
        !AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system) ||
        !AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                  0, 0, &administrators))
        error = LastErrorOr(ERROR_GEN_FAILURE);
    if (error == 0)
        error = Allow(acl, FILE_ALL_ACCESS, system);
    if (error == 0)
        error = Allow(acl, FILE_ALL_ACCESS, administrators);
    if (error == 0)
        error = Allow(acl, LogFolderAccountAccess, account);
    if (system != NULL)
        FreeSid(system);
    if (administrators != NULL)
        FreeSid(administrators);
    return error;
}

DWORD CheckFolderAccount(const char *account)
{
    BYTE sid[SidCapacity];

    return IsLocalSystem(account) ? 0 : FindAccountSid(account, sid);
}

/* The protected DACL of a folder the command made: nothing inherited, only
 * the three entries. */
static DWORD ProtectMadeFolder(char *path, PSID sid)
{
    /* The ACL header and three entries, each at most a header, a mask and a SID. */
    DWORD aclBuffer[(sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SidCapacity)) / sizeof(DWORD) + 1];
    PACL acl = (PACL)aclBuffer;
    DWORD error = BuildAcl(acl, sizeof aclBuffer, sid);

    if (error != 0)
        return error;
    return SetNamedSecurityInfoA(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 NULL, NULL, acl, NULL);
}

/* Whether the DACL has an entry of its own (not inherited) that gives sid
 * LogFolderAccountAccess on the folder, its subfolders and its files. */
static int HasAccountEntry(PACL dacl, PSID sid)
{
    const DWORD inheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    const DWORD limits = INHERITED_ACE | INHERIT_ONLY_ACE | NO_PROPAGATE_INHERIT_ACE;
    ACCESS_ALLOWED_ACE *ace;

    for (DWORD i = 0; i < dacl->AceCount; i++) {
        if (!GetAce(dacl, i, (LPVOID *)&ace))
            return 0;
        if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && (ace->Header.AceFlags & inheritance) == inheritance &&
            (ace->Header.AceFlags & limits) == 0 &&
            (ace->Mask & LogFolderAccountAccess) == LogFolderAccountAccess && EqualSid(&ace->SidStart, sid))
            return 1;
    }
    return 0;
}

/* Adds the account's entry to dacl, the folder's, as it is set again with
 * the protection it had. */
static DWORD AddAccountEntry(char *path, PACL dacl, PSID sid, int protectedDacl)
{
    EXPLICIT_ACCESS_A entry;
    PACL added = NULL;
    DWORD error;

    memset(&entry, 0, sizeof entry);
    entry.grfAccessPermissions = LogFolderAccountAccess;
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    entry.Trustee.ptstrName = (LPSTR)sid;
    if ((error = SetEntriesInAclA(1, &entry, dacl, &added)) != 0)
        return error;
    error = SetNamedSecurityInfoA(path, SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | (protectedDacl ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                             : UNPROTECTED_DACL_SECURITY_INFORMATION),
                                  NULL, NULL, added, NULL);
    LocalFree(added);
    return error;
}

/* A folder that was there keeps its entries and its protection and gains
 * the account's, unless it has it already: setting a DACL passes it down to
 * everything below, which a second run need not do again. A NULL DACL
 * gives everybody full access already; an ACL in its place would take it
 * from all but the account. */
static DWORD GrantExistingFolder(char *path, PSID sid)
{
    PSECURITY_DESCRIPTOR descriptor = NULL;
    SECURITY_DESCRIPTOR_CONTROL control;
    DWORD revision;
    PACL dacl = NULL;
    DWORD error = GetNamedSecurityInfoA(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &dacl, NULL,
                                        &descriptor);

    if (error != 0)
        return error;
    if (dacl != NULL && !HasAccountEntry(dacl, sid)) {
        if (!GetSecurityDescriptorControl(descriptor, &control, &revision))
            error = LastErrorOr(ERROR_GEN_FAILURE);
        else
            error = AddAccountEntry(path, dacl, sid, (control & SE_DACL_PROTECTED) != 0);
    }
    LocalFree(descriptor);
    return error;
}

DWORD GiveLogFolder(const char *folder, int made, const char *account)
{
    BYTE sid[SidCapacity];
    char path[LogPathCapacity];
    DWORD error;

    if (IsLocalSystem(account))
        return 0;
    if ((error = FindAccountSid(account, sid)) != 0)
        return error;
    /* The calls take a writable name. */
    if (strlen(folder) >= sizeof path)
        return ERROR_FILENAME_EXCED_RANGE;
    strcpy(path, folder);
    return made ? ProtectMadeFolder(path, sid) : GrantExistingFolder(path, sid);
}
