// winsim's security subset: account lookup, ACLs and the DACLs given to files.
#include <aclapi.h>
#include <winsim.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <string>

namespace {

std::string Lookup(const char *name, DWORD *error = nullptr)
{
    BYTE sid[68];
    char domain[64];
    DWORD sidSize = sizeof sid;
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use;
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
    for (const auto &c : cases)
        EXPECT_EQ(Lookup(c.name), c.sid) << c.name;
    DWORD error = 0;
    EXPECT_EQ(Lookup("nobody", &error), "");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NONE_MAPPED));
}

TEST(Security, AclEntriesAreRecordedForThePath)
{
    winsim_reset();
    char folder[] = "/tmp/winsim-dacl-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
    DWORD buffer[8];  /* the header and one entry of a one-authority SID (8 + 20 bytes) */
    PACL acl = reinterpret_cast<PACL>(buffer);
    ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE, FILE_ALL_ACCESS, system));
    // No room for a second entry of that size: refused, the ACL unchanged.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_ALL_ACCESS, system));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
    EXPECT_EQ(acl->AceCount, 1);
    FreeSid(system);

    EXPECT_EQ(SetNamedSecurityInfoA(folder, SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, acl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    WinsimDacl dacl = winsim_file_dacl(folder);
    ASSERT_TRUE(dacl.set);
    EXPECT_TRUE(dacl.protectedDacl);
    ASSERT_EQ(dacl.aces.size(), 1u);
    EXPECT_EQ(dacl.aces[0].sid, "S-1-5-18");
    EXPECT_EQ(dacl.aces[0].flags, static_cast<DWORD>(OBJECT_INHERIT_ACE));
    EXPECT_EQ(dacl.aces[0].mask, FILE_ALL_ACCESS);
    char missing[] = "/tmp/winsim-dacl-missing/none";
    EXPECT_EQ(SetNamedSecurityInfoA(missing, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                                    nullptr),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    rmdir(folder);
}

}  // namespace
