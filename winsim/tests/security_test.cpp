// winsim's security subset: account lookup, ACLs and the DACLs given to files.
#include <aclapi.h>
#include <winsim.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// Gives the account's SID as a string, or "" when the lookup fails. The error code is written only
// on failure and only if the caller passed a pointer, so a caller that tests it should set it
// beforehand.
std::string Lookup(const char *name, DWORD *error = nullptr)
{
    // 68 bytes hold the largest SID: 8 bytes of fixed fields and 15 sub-authorities of 4 bytes
    // each.
    BYTE sid[68];
    char domain[64];
    DWORD sidSize = sizeof sid;
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use;
    // A marker value, so that an error code read after a failure must come from the lookup and not
    // from an earlier call.
    SetLastError(0xdeadbeef);
    if (!LookupAccountNameA(nullptr, name, sid, &sidSize, domain, &domainSize, &use)) {
        if (error != nullptr)
            *error = GetLastError();
        return "";
    }
    return winsim_sid_string(sid);
}

TEST(Security, LookupGivesThePlatformsIdentifiers)
{
    winsim_reset();
    // TrustedInstaller's identifier is published: it proves the derivation
    // of every NT SERVICE account from its name.
    struct {
        const char *name;
        const char *sid;
    } cases[] = {
        {"NT SERVICE\\TrustedInstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
        {"nt service\\trustedinstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
        {"NT AUTHORITY\\LOCAL SERVICE", "S-1-5-19"},
        {"NT AUTHORITY\\NETWORK SERVICE", "S-1-5-20"},
        {"NT AUTHORITY\\SYSTEM", "S-1-5-18"},
        {"BUILTIN\\Administrators", "S-1-5-32-544"},
    };
    // The first two rows differ only in letter case and expect the same SID, so names have to
    // match without regard to case. The name is printed on a mismatch to tell the rows apart.
    for (const auto &c : cases)
        EXPECT_EQ(Lookup(c.name), c.sid) << c.name;
    DWORD error = 0;
    EXPECT_EQ(Lookup("nobody", &error), "");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NONE_MAPPED));
}

TEST(Security, AclEntriesAreRecordedForThePath)
{
    winsim_reset();
    // A writable array, because mkdtemp replaces the X's in place; afterwards it holds the real
    // path.
    char folder[] = "/tmp/winsim-dacl-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    // One sub-authority is used, so the other seven arguments are ignored. The SID is S-1-5-18 and
    // takes 8 + 4 = 12 bytes.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
    DWORD buffer[8];  /* the header and one entry of a one-authority SID (8 + 20 bytes) */
    PACL acl = reinterpret_cast<PACL>(buffer);
    ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE, FILE_ALL_ACCESS, system));
    // No room for a second entry of that size: refused, the ACL unchanged.
    SetLastError(0xdeadbeef);
    // The first entry brought the ACL to 28 of its 32 bytes; 4 are left where 20 are needed.
    EXPECT_FALSE(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_ALL_ACCESS, system));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
    EXPECT_EQ(acl->AceCount, 1);
    // The ACL holds its own copy of the SID, so it can still be used below once this one is freed.
    FreeSid(system);

    EXPECT_EQ(SetNamedSecurityInfoA(folder, SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, acl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    WinsimDacl dacl = winsim_file_dacl(folder);
    ASSERT_TRUE(dacl.set);
    EXPECT_TRUE(dacl.protectedDacl);
    // This has to stop the test on failure, since the lines below index the first entry.
    ASSERT_EQ(dacl.aces.size(), 1u);
    EXPECT_EQ(dacl.aces[0].sid, "S-1-5-18");
    EXPECT_EQ(dacl.aces[0].flags, static_cast<DWORD>(OBJECT_INHERIT_ACE));
    EXPECT_EQ(dacl.aces[0].mask, FILE_ALL_ACCESS);
    char missing[] = "/tmp/winsim-dacl-missing/none";
    EXPECT_EQ(SetNamedSecurityInfoA(missing, SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, acl, nullptr),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    rmdir(folder);
}

/* An ACL of one allowed entry per (rid below the NT authority, flags). */
std::vector<DWORD> AclOf(std::vector<std::pair<DWORD, DWORD>> entries)
{
    // 256 bytes, room for 12 entries: 8 + 12 * 20 = 248. A thirteenth would fail the expectation
    // in the loop. An ACL contains no pointers, so the vector can be copied or compared as plain
    // data.
    std::vector<DWORD> buffer(64);
    PACL acl = reinterpret_cast<PACL>(buffer.data());
    EXPECT_TRUE(InitializeAcl(acl, static_cast<DWORD>(buffer.size() * sizeof(DWORD)), ACL_REVISION));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    // Entries are appended in the order given, without sorting, so the caller must list explicit
    // entries before inherited ones.
    for (const auto &entry : entries) {
        PSID sid = nullptr;
        EXPECT_TRUE(AllocateAndInitializeSid(&nt, 1, entry.first, 0, 0, 0, 0, 0, 0, 0, &sid));
        EXPECT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, entry.second, FILE_ALL_ACCESS, sid));
        FreeSid(sid);
    }
    return buffer;
}

/* An ACL's entries as "SID/flags". */
std::vector<std::string> Entries(PACL acl)
{
    std::vector<std::string> entries;
    for (DWORD i = 0; i < acl->AceCount; i++) {
        ACCESS_ALLOWED_ACE *ace = nullptr;
        // The text returned on failure matches no expected list, so the caller's comparison fails
        // and shows it.
        if (!GetAce(acl, i, reinterpret_cast<LPVOID *>(&ace)))
            return {"GetAce failed"};
        // SidStart is the first DWORD of a SID stored inside the entry, so its address is the
        // SID's address. Flags are printed in decimal: 2 | 16 gives "/18".
        entries.push_back(winsim_sid_string(&ace->SidStart) + "/" + std::to_string(ace->Header.AceFlags));
    }
    return entries;
}

/* GetNamedSecurityInfoA gives back the DACL and its protection as they were
 * set, in one block for LocalFree; a NULL DACL as NULL. */
TEST(Security, DaclIsReadBackAsItWasSet)
{
    winsim_reset();
    char folder[] = "/tmp/winsim-dacl-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    long live = winsim_alloc_stats().live;
    std::vector<DWORD> given = AclOf({{18, OBJECT_INHERIT_ACE}, {19, CONTAINER_INHERIT_ACE | INHERITED_ACE}});
    struct {
        SECURITY_INFORMATION protection;
        // Chooses a NULL DACL for the call and also expects NULL back. That differs from the first
        // row, where a DACL is returned but has no entries.
        bool nullDacl;
        SECURITY_DESCRIPTOR_CONTROL control;
        std::vector<std::string> entries;
    } cases[] = {
        {0, false, SE_SELF_RELATIVE | SE_DACL_PRESENT, {}},  // never set: nothing of its own
        {UNPROTECTED_DACL_SECURITY_INFORMATION, false, SE_SELF_RELATIVE | SE_DACL_PRESENT,
         {"S-1-5-18/1", "S-1-5-19/18"}},
        {PROTECTED_DACL_SECURITY_INFORMATION, false, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED,
         {"S-1-5-18/1", "S-1-5-19/18"}},
        {UNPROTECTED_DACL_SECURITY_INFORMATION, true, SE_SELF_RELATIVE | SE_DACL_PRESENT, {}},
    };
    // The rows share one folder and their order matters: the first needs a folder whose DACL was
    // never set, and the last shows that the unprotected flag clears the protection left by the
    // row before.
    for (const auto &c : cases) {
        SCOPED_TRACE(&c - cases);
        if (c.protection != 0) {
            ASSERT_EQ(SetNamedSecurityInfoA(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | c.protection, nullptr,
                                            nullptr, c.nullDacl ? nullptr : reinterpret_cast<PACL>(given.data()),
                                            nullptr),
                      static_cast<DWORD>(ERROR_SUCCESS));
        }
        // A non-null start value, so the NULL row passes only if the call really writes NULL.
        PACL dacl = reinterpret_cast<PACL>(1);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoA(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                        nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
        EXPECT_EQ(control, c.control);
        EXPECT_EQ(revision, 1u);
        EXPECT_EQ(dacl == nullptr, c.nullDacl);
        if (dacl != nullptr) {
            EXPECT_EQ(Entries(dacl), c.entries);
        }
        // The DACL lies inside this block and is gone after this call. LocalFree returns NULL on
        // success.
        EXPECT_EQ(LocalFree(descriptor), nullptr);
    }
    EXPECT_EQ(winsim_alloc_stats().live, live);
    EXPECT_TRUE(winsim_alloc_errors().empty());
    // The protection is said, once.
    const SECURITY_INFORMATION both = PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
    // Neither flag, then both together: each is refused although the ACL itself was accepted
    // above.
    for (SECURITY_INFORMATION protection : {0u, both})
        EXPECT_EQ(SetNamedSecurityInfoA(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection, nullptr,
                                        nullptr, reinterpret_cast<PACL>(given.data()), nullptr),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoA("/tmp/winsim-dacl-missing/none", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    rmdir(folder);
}

/* A granted entry goes after the old ACL's explicit entries and before the
 * inherited ones; the old ACL is not changed, and an entry the trustee has
 * already is not merged into. Only grants to a SID are taken. */
TEST(Security, SetEntriesInAclAddsTheGrantWhereExplicitEntriesBelong)
{
    winsim_reset();
    std::vector<DWORD> old = AclOf({{18, 3}, {20, 3}, {19, 3 | INHERITED_ACE}});
    // The comparison below covers the whole buffer, including the unused space after the last
    // entry, so a write anywhere in it would show.
    std::vector<DWORD> copy = old;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    // The same SID as the old ACL's second entry, with the same flags below, so a merge would
    // leave three entries instead of four.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, 20, 0, 0, 0, 0, 0, 0, 0, &sid));
    EXPLICIT_ACCESS_A entry{};
    entry.grfAccessPermissions = FILE_ALL_ACCESS;
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    // With TRUSTEE_IS_SID this field carries a SID pointer, not a name. The SID must therefore
    // stay allocated until the last call that uses the entry.
    entry.Trustee.ptstrName = static_cast<LPSTR>(sid);
    // Counted after the SID is allocated, as it is still held when the counts are compared.
    long live = winsim_alloc_stats().live;
    PACL added = nullptr;
    ASSERT_EQ(SetEntriesInAclA(1, &entry, reinterpret_cast<PACL>(old.data()), &added),
              static_cast<DWORD>(ERROR_SUCCESS));
    // The flags are 3 for both inherit bits and 3 | 16 = 19 for the inherited entry, which stays
    // last.
    EXPECT_EQ(Entries(added), (std::vector<std::string>{"S-1-5-18/3", "S-1-5-20/3", "S-1-5-20/3", "S-1-5-19/19"}));
    EXPECT_EQ(old, copy);
    EXPECT_EQ(LocalFree(added), nullptr);
    // Without an old ACL the result holds just the new entry. The pointer is overwritten here, so
    // the first result had to be freed before.
    ASSERT_EQ(SetEntriesInAclA(1, &entry, nullptr, &added), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Entries(added), (std::vector<std::string>{"S-1-5-20/3"}));
    EXPECT_EQ(LocalFree(added), nullptr);
    EXPECT_EQ(winsim_alloc_stats().live, live);
    EXPECT_TRUE(winsim_alloc_errors().empty());
    // Only the mode changes from the call that just succeeded, so the refusal can only be due to
    // it.
    entry.grfAccessMode = SET_ACCESS;
    EXPECT_EQ(SetEntriesInAclA(1, &entry, nullptr, &added), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    FreeSid(sid);
}

}  // namespace
