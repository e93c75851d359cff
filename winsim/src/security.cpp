/* Security identifiers, account names, access control lists and the DACLs
 * given to files, in the platform's binary layouts. The lookup knows the
 * accounts a service runs as: the well-known ones by their account names,
 * and the virtual account of any service, NT SERVICE\<name>, whose
 * identifier the platform derives from the name (S-1-5-80- and the SHA-1
 * of the upper-case UTF-16LE name as five 32-bit words). */
#include "internal.h"
#include "winsim.h"

#include <aclapi.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace winsim {
namespace {

// MakeSid does not enforce this bound; ValidSid does, for identifiers that come from callers. It
// keeps the largest accepted identifier at 8 + 4 * 15 = 68 bytes.
constexpr DWORD MaxSubAuthorities = 15;
// The fixed part of an identifier: the revision byte, the count byte and the six authority bytes.
// The 32-bit sub-authorities follow it directly.
constexpr DWORD SidHeaderBytes = 8;

/* A path's DACL as the tests read it, and as the ACL it was given (its
 * entries' bytes, the size cut to them; empty for a NULL DACL). */
struct StoredDacl {
    WinsimDacl dacl;
    std::vector<BYTE> acl;
};

/* The DACL given to each path; securityMutex guards it. */
std::mutex securityMutex;
// The map lives on the heap and is never deleted, so no destructor runs on it at process exit and
// late calls still find it intact.
std::map<std::string, StoredDacl> &dacls = *new std::map<std::string, StoredDacl>;

// Builds the binary identifier in a buffer of exactly the right size. The authority bytes are
// copied in the order given, while each sub-authority keeps the machine's byte order. With the
// sub-authorities 32 and 544 the result is 16 bytes, the second of which is 2.
std::vector<BYTE> MakeSid(const BYTE authority[6], const std::vector<DWORD> &subAuthorities)
{
    std::vector<BYTE> sid(SidHeaderBytes + 4 * subAuthorities.size());
    sid[0] = 1;
    sid[1] = static_cast<BYTE>(subAuthorities.size());
    memcpy(&sid[2], authority, 6);
    for (size_t i = 0; i < subAuthorities.size(); i++)
        memcpy(&sid[SidHeaderBytes + 4 * i], &subAuthorities[i], 4);
    return sid;
}

// Checks null, the revision and the count only. The caller must still ensure that the memory
// behind the pointer holds as many sub-authorities as the count byte says, since SidLength and the
// copies that follow rely on it.
bool ValidSid(const BYTE *sid)
{
    return sid != nullptr && sid[0] == 1 && sid[1] <= MaxSubAuthorities;
}

// Reads the count byte without checking it, so a pointer of unknown origin goes through ValidSid
// first. A count of 1 gives 12 bytes, a count of 6 gives 32.
DWORD SidLength(const BYTE *sid)
{
    return SidHeaderBytes + 4u * sid[1];
}

// bits must lie between 1 and 31: with 0, the right shift would be by the full 32 bits, which the
// language leaves undefined.
uint32_t Rotate(uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

/* SHA-1 (FIPS 180-4) of data, as five words. */
std::vector<DWORD> Sha1(std::vector<BYTE> data)
{
    uint32_t h[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
    // The length must be taken before padding, because the digest covers the bit count of the
    // original message alone.
    uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
    data.push_back(0x80);
    // Pads until eight bytes are left in the last block for the length. A 55-byte message needs no
    // zeros and fits one block; a 56-byte one has no room left after the 0x80 byte and grows to
    // 128 bytes.
    while (data.size() % 64 != 56)
        data.push_back(0);
    for (int i = 7; i >= 0; i--)
        data.push_back(static_cast<BYTE>(bits >> (8 * i)));
    for (size_t block = 0; block < data.size(); block += 64) {
        uint32_t w[80];
        // The sixteen message words are read big-endian, whatever the machine's own order. The top
        // byte is widened to unsigned first, since shifting a promoted int left by 24 could run
        // into its sign bit.
        for (int t = 0; t < 16; t++)
            w[t] = static_cast<uint32_t>(data[block + 4 * t]) << 24 | data[block + 4 * t + 1] << 16 |
                   data[block + 4 * t + 2] << 8 | data[block + 4 * t + 3];
        for (int t = 16; t < 80; t++)
            w[t] = Rotate(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; t++) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5a827999u;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1u;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8f1bbcdcu;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6u;
            }
            uint32_t next = Rotate(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = Rotate(b, 30);
            b = a;
            a = next;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    /* The identifier takes the digest's bytes as little-endian words. */
    std::vector<DWORD> words;
    // Reverses the four bytes of each word, so that 0x67452301 becomes 0x01234567. MakeSid then
    // stores the word in little-endian order, which puts the digest's bytes into the identifier in
    // their original sequence.
    for (uint32_t value : h)
        words.push_back(((value & 0xffu) << 24) | ((value & 0xff00u) << 8) | ((value >> 8) & 0xff00u) | (value >> 24));
    return words;
}

const BYTE NtAuthority[6] = {0, 0, 0, 0, 0, 5};

/* The account's identifier and its domain, or false for a name the
 * platform does not know. Names compare without case. */
bool FindAccount(const std::string &name, std::vector<BYTE> *sid, std::string *domain, SID_NAME_USE *use)
{
    static const struct {
        const char *name;
        const char *domain;
        std::vector<DWORD> rids;
        SID_NAME_USE use;
    } known[] = {
        {"NT AUTHORITY\\SYSTEM", "NT AUTHORITY", {18}, SidTypeWellKnownGroup},
        {"NT AUTHORITY\\LOCAL SERVICE", "NT AUTHORITY", {19}, SidTypeWellKnownGroup},
        {"NT AUTHORITY\\NETWORK SERVICE", "NT AUTHORITY", {20}, SidTypeWellKnownGroup},
        {"BUILTIN\\Administrators", "BUILTIN", {32, 544}, SidTypeAlias},
    };
    // The whole name has to match, domain included: a bare SYSTEM is not found here. The outputs
    // are written only on a match, so a failed lookup leaves them as they were.
    for (const auto &account : known)
        if (EqualsNoCase(name, account.name)) {
            *sid = MakeSid(NtAuthority, account.rids);
            *domain = account.domain;
            *use = account.use;
            return true;
        }
    const std::string prefix = "NT SERVICE\\";
    // The name must be longer than the prefix, which rejects an empty service name. Nothing checks
    // that a service of that name exists: any non-empty name gets an identifier.
    if (name.size() <= prefix.size() || !EqualsNoCase(name.substr(0, prefix.size()), prefix))
        return false;
    std::vector<BYTE> utf16;
    // Widens each byte to a two-byte unit with a zero high byte, low byte first. Upper-casing
    // comes before hashing so that names differing only in ASCII case give the same identifier.
    // The cast to unsigned char keeps toupper within its defined range.
    for (char c : name.substr(prefix.size())) {
        utf16.push_back(static_cast<BYTE>(toupper(static_cast<unsigned char>(c))));
        utf16.push_back(0);
    }
    // The fixed 80 comes first, then the five digest words, making six sub-authorities and an
    // identifier of 32 bytes.
    std::vector<DWORD> rids = {80};
    for (DWORD word : Sha1(utf16))
        rids.push_back(word);
    *sid = MakeSid(NtAuthority, rids);
    *domain = "NT SERVICE";
    *use = SidTypeWellKnownGroup;
    return true;
}

}  // namespace

// Forgets the DACLs of all paths at once. Afterwards winsim_file_dacl returns a default value for
// a path and DaclOf an empty ACL, until a new DACL is set.
void ResetSecurity()
{
    std::lock_guard<std::mutex> guard(securityMutex);
    dacls.clear();
}

}  // namespace winsim

// Renders the identifier as text, with the authority read as one big-endian number and every part
// in decimal, for example S-1-5-32-544. A null or malformed identifier gives the word invalid
// instead of an error.
std::string winsim_sid_string(PSID sid)
{
    const BYTE *bytes = static_cast<const BYTE *>(sid);
    if (!winsim::ValidSid(bytes))
        return "invalid";
    uint64_t authority = 0;
    for (int i = 2; i < 8; i++)
        authority = authority << 8 | bytes[i];
    std::string text = "S-1-" + std::to_string(authority);
    for (DWORD i = 0; i < bytes[1]; i++) {
        DWORD value;
        // Copied instead of read through a DWORD pointer, because the identifier may sit at any
        // address, for instance inside an ACL's bytes.
        memcpy(&value, bytes + winsim::SidHeaderBytes + 4 * i, 4);
        text += "-" + std::to_string(value);
    }
    return text;
}

// Returns a copy made under the lock, so the result stays usable when another thread replaces the
// entry. Paths are compared as exact strings: two spellings of the same file are separate entries.
WinsimDacl winsim_file_dacl(const char *path)
{
    std::lock_guard<std::mutex> guard(winsim::securityMutex);
    auto it = winsim::dacls.find(path);
    return it == winsim::dacls.end() ? WinsimDacl() : it->second.dacl;
}

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                     DWORD nSubAuthority6, DWORD nSubAuthority7, PSID *pSid)
{
    if (winsim::EnterFails("AllocateAndInitializeSid"))
        return FALSE;
    if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // All eight values are gathered, but only the first nSubAuthorityCount go into the identifier;
    // the rest are ignored.
    DWORD all[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                    nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    std::vector<BYTE> sid = winsim::MakeSid(pIdentifierAuthority->Value,
                                            std::vector<DWORD>(all, all + nSubAuthorityCount));
    // Plain malloc, because FreeSid releases the block with free. The two must change together.
    void *copy = malloc(sid.size());
    if (copy == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    memcpy(copy, sid.data(), sid.size());
    *pSid = copy;
    return TRUE;
}

PVOID WINAPI FreeSid(PSID pSid)
{
    free(pSid);
    return nullptr;
}

// Does no validation and leaves the last error alone, so the caller must pass a readable
// identifier; null is not accepted.
DWORD WINAPI GetLengthSid(PSID pSid)
{
    return winsim::SidLength(static_cast<const BYTE *>(pSid));
}

// Meant to be called twice: first with no buffers or small ones to learn both sizes, then with
// buffers of those sizes. Only lookups on the local machine are accepted, hence the null system
// name.
BOOL WINAPI LookupAccountNameA(LPCSTR lpSystemName, LPCSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                               LPSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse)
{
    if (winsim::EnterFails("LookupAccountNameA"))
        return FALSE;
    if (lpSystemName != nullptr || lpAccountName == nullptr || cbSid == nullptr ||
        cchReferencedDomainName == nullptr || peUse == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<BYTE> sid;
    std::string domain;
    // The account type goes straight to the caller's peUse, so it is filled in even when the
    // buffers then turn out too small.
    if (!winsim::FindAccount(lpAccountName, &sid, &domain, peUse)) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    // The domain comparison is strict to leave room for the terminator. For a service account this
    // needs 32 bytes and 11 characters. If either buffer is missing or short, neither is written.
    bool fits = Sid != nullptr && *cbSid >= sid.size() && ReferencedDomainName != nullptr &&
                *cchReferencedDomainName > domain.size();
    if (!fits) {
        /* Both sizes say what is needed, the domain's with its terminator. */
        *cbSid = static_cast<DWORD>(sid.size());
        *cchReferencedDomainName = static_cast<DWORD>(domain.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(Sid, sid.data(), sid.size());
    *cbSid = static_cast<DWORD>(sid.size());
    // The terminator is copied too, but the count reported on success leaves it out: NT SERVICE
    // gives 10 here, against 11 in the too-small case.
    memcpy(ReferencedDomainName, domain.c_str(), domain.size() + 1);
    *cchReferencedDomainName = static_cast<DWORD>(domain.size());
    return TRUE;
}

BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision)
{
    if (winsim::EnterFails("InitializeAcl"))
        return FALSE;
    // The upper bound exists because AclSize is a 16-bit field; a larger length would be cut short
    // when stored.
    if (pAcl == nullptr || nAclLength < sizeof(ACL) || nAclLength > 0xffff || dwAclRevision != ACL_REVISION) {
        SetLastError(nAclLength < sizeof(ACL) ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    memset(pAcl, 0, sizeof(ACL));
    pAcl->AclRevision = ACL_REVISION;
    // The size is rounded down to a multiple of four, so a 103-byte buffer becomes an ACL of 100.
    // Only the header is cleared; the bytes after it are meaningless until entries are added.
    pAcl->AclSize = static_cast<WORD>(nAclLength & ~3u);
    return TRUE;
}

namespace winsim {
namespace {

/* The first free byte after the entries of a well-formed ACL, or 0. */
DWORD AclUsed(const ACL *acl)
{
    const BYTE *bytes = reinterpret_cast<const BYTE *>(acl);
    // Counting starts at the header size, so a well-formed ACL never gives 0, even with no
    // entries. That leaves 0 free to mean malformed.
    DWORD used = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; i++) {
        ACE_HEADER header;
        // The entry's header must fit before it is read; only then can its own size be checked. An
        // entry that claims less than its header would make the next one overlap it.
        if (used + sizeof header > acl->AclSize)
            return 0;
        memcpy(&header, bytes + used, sizeof header);
        if (header.AceSize < sizeof header || used + header.AceSize > acl->AclSize)
            return 0;
        used += header.AceSize;
    }
    return used;
}

}  // namespace
}  // namespace winsim

BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid)
{
    if (winsim::EnterFails("AddAccessAllowedAceEx"))
        return FALSE;
    const BYTE *sid = static_cast<const BYTE *>(pSid);
    // The null test has to come first, as the others read the ACL. Walking all entries here also
    // guarantees that the append position computed below lies within the ACL.
    if (pAcl == nullptr || pAcl->AclRevision != ACL_REVISION || dwAceRevision != ACL_REVISION ||
        winsim::AclUsed(pAcl) == 0) {
        SetLastError(ERROR_INVALID_ACL);
        return FALSE;
    }
    if (!winsim::ValidSid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    DWORD used = winsim::AclUsed(pAcl);
    DWORD size = 8 + winsim::SidLength(sid);  /* header, mask, the SID in place of SidStart */
    // AclSize is the capacity set by InitializeAcl, not the space in use. An entry for an
    // identifier with one sub-authority takes 8 + 12 = 20 bytes. When it does not fit, the ACL is
    // left unchanged.
    if (used + size > pAcl->AclSize) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE;
    }
    BYTE *at = reinterpret_cast<BYTE *>(pAcl) + used;
    ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, static_cast<BYTE>(AceFlags), static_cast<WORD>(size)};
    memcpy(at, &header, sizeof header);
    memcpy(at + 4, &AccessMask, 4);
    memcpy(at + 8, sid, winsim::SidLength(sid));
    // The count is what makes the new bytes part of the ACL, so it is raised after they are
    // written. AclSize stays as it is, since the capacity has not changed.
    pAcl->AceCount++;
    return TRUE;
}

/* Only a file's DACL can be set here, with its protection said (which of
 * the two the platform takes when neither flag is given is not modelled);
 * the path must exist. A NULL DACL is recorded as such. Entries are kept as
 * given: what an unprotected path inherits from its parent is not modelled. */
DWORD WINAPI SetNamedSecurityInfoA(LPSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID psidOwner, PSID psidGroup, PACL pDacl, PACL pSacl)
{
    const SECURITY_INFORMATION protection = PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
    if (winsim::EnterFails("SetNamedSecurityInfoA"))
        return GetLastError();
    // Exactly one of the two protection flags must be present, along with the DACL flag. Failures
    // from here on are returned as the result, and the last error is not set.
    if (pObjectName == nullptr || ObjectType != SE_FILE_OBJECT || psidOwner != nullptr || psidGroup != nullptr ||
        pSacl != nullptr || (SecurityInfo & ~(DACL_SECURITY_INFORMATION | protection)) != 0 ||
        (SecurityInfo & DACL_SECURITY_INFORMATION) == 0 || (SecurityInfo & protection) == 0 ||
        (SecurityInfo & protection) == protection)
        return ERROR_INVALID_PARAMETER;
    DWORD used = pDacl == nullptr ? 0 : winsim::AclUsed(pDacl);
    if (pDacl != nullptr && (pDacl->AclRevision != ACL_REVISION || used == 0))
        return ERROR_INVALID_ACL;
    struct stat info;
    if (stat(pObjectName, &info) != 0)
        return ERROR_FILE_NOT_FOUND;
    winsim::StoredDacl stored;
    stored.dacl.set = true;
    stored.dacl.protectedDacl = (SecurityInfo & PROTECTED_DACL_SECURITY_INFORMATION) != 0;
    stored.dacl.nullDacl = pDacl == nullptr;
    if (pDacl != nullptr) {
        const BYTE *bytes = reinterpret_cast<const BYTE *>(pDacl);
        // Copies only the bytes in use and then corrects the size in the copy's header. A 100-byte
        // ACL holding one 20-byte entry is stored as 28 bytes, with AclSize 28. The caller's ACL
        // is not altered.
        stored.acl.assign(bytes, bytes + used);
        ACL header;
        memcpy(&header, stored.acl.data(), sizeof header);
        header.AclSize = static_cast<WORD>(used);
        memcpy(stored.acl.data(), &header, sizeof header);
    }
    const BYTE *at = stored.acl.data() + sizeof(ACL);
    // AclUsed has already walked these entries, so each step stays within the copied bytes. The
    // pDacl test keeps a NULL DACL from being read; it ends up with no entries and nullDacl set.
    for (WORD i = 0; pDacl != nullptr && i < pDacl->AceCount; i++) {
        ACE_HEADER header;
        DWORD mask;
        memcpy(&header, at, sizeof header);
        memcpy(&mask, at + 4, 4);
        stored.dacl.aces.push_back(
            WinsimAce{winsim_sid_string(const_cast<BYTE *>(at + 8)), header.AceType, header.AceFlags, mask});
        at += header.AceSize;
    }
    // The lock is taken only now, when the record is complete, so readers see either the old DACL
    // or the new one. A second call for the same path replaces the first record entirely.
    std::lock_guard<std::mutex> guard(winsim::securityMutex);
    winsim::dacls[pObjectName] = stored;
    return ERROR_SUCCESS;
}

namespace winsim {
namespace {

constexpr DWORD DescriptorHeaderBytes = 20;  /* revision, control and four offsets */
constexpr BYTE DescriptorRevision = 1;

/* The path's stored DACL; a path never given one has an empty, unprotected
 * DACL here (the platform would show what it inherits). */
StoredDacl DaclOf(const std::string &path)
{
    std::lock_guard<std::mutex> guard(securityMutex);
    auto it = dacls.find(path);
    if (it != dacls.end())
        return it->second;
    // An ACL with a header and no entries is not the same as a NULL DACL: on the platform the
    // first grants nobody access, the second everybody. nullDacl therefore has to stay false here.
    StoredDacl empty;
    ACL header{ACL_REVISION, 0, sizeof(ACL), 0, 0};
    empty.acl.resize(sizeof header);
    memcpy(empty.acl.data(), &header, sizeof header);
    return empty;
}

}  // namespace
}  // namespace winsim

/* Only a file's DACL can be read here. The descriptor is one block, for
 * LocalFree; *ppDacl points into it, NULL for a NULL DACL. */
DWORD WINAPI GetNamedSecurityInfoA(LPCSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID *ppsidOwner, PSID *ppsidGroup, PACL *ppDacl, PACL *ppSacl,
                                   PSECURITY_DESCRIPTOR *ppSecurityDescriptor)
{
    if (winsim::EnterFails("GetNamedSecurityInfoA"))
        return GetLastError();
    // SecurityInfo must equal the DACL flag exactly; the protection flags that setting requires
    // are refused here. The descriptor pointer is mandatory because it is what the caller later
    // frees, while ppDacl may be null.
    if (pObjectName == nullptr || ObjectType != SE_FILE_OBJECT || SecurityInfo != DACL_SECURITY_INFORMATION ||
        ppsidOwner != nullptr || ppsidGroup != nullptr || ppSacl != nullptr || ppSecurityDescriptor == nullptr)
        return ERROR_INVALID_PARAMETER;
    struct stat info;
    if (stat(pObjectName, &info) != 0)
        return ERROR_FILE_NOT_FOUND;
    winsim::StoredDacl stored = winsim::DaclOf(pObjectName);
    // The block holds the 20-byte header with the ACL directly behind it. For a NULL DACL the
    // stored bytes are empty and the block is just the header.
    BYTE *block = static_cast<BYTE *>(winsim::TrackedAlloc(winsim::DescriptorHeaderBytes + stored.acl.size(), true));
    if (block == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    WORD control = SE_SELF_RELATIVE | SE_DACL_PRESENT | (stored.dacl.protectedDacl ? SE_DACL_PROTECTED : 0);
    // An offset of 0 together with SE_DACL_PRESENT is how a descriptor expresses a NULL DACL;
    // without that flag it would mean there is no DACL at all.
    DWORD daclOffset = stored.dacl.nullDacl ? 0 : winsim::DescriptorHeaderBytes;
    block[0] = winsim::DescriptorRevision;
    memcpy(block + 2, &control, sizeof control);
    // The four offsets start at byte 4, and the DACL's is the last of them, at byte 16.
    memcpy(block + 16, &daclOffset, sizeof daclOffset);
    if (!stored.acl.empty())
        memcpy(block + winsim::DescriptorHeaderBytes, stored.acl.data(), stored.acl.size());
    if (ppDacl != nullptr)
        *ppDacl = stored.dacl.nullDacl ? nullptr : reinterpret_cast<PACL>(block + winsim::DescriptorHeaderBytes);
    *ppSecurityDescriptor = block;
    return ERROR_SUCCESS;
}

BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                         PSECURITY_DESCRIPTOR_CONTROL pControl, LPDWORD lpdwRevision)
{
    if (winsim::EnterFails("GetSecurityDescriptorControl"))
        return FALSE;
    const BYTE *bytes = static_cast<const BYTE *>(pSecurityDescriptor);
    if (bytes == nullptr || pControl == nullptr || lpdwRevision == nullptr || bytes[0] != winsim::DescriptorRevision) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Takes the control word from bytes 2 and 3, where GetNamedSecurityInfoA puts it. This is how
    // a caller learns whether the DACL is protected.
    memcpy(pControl, bytes + 2, sizeof *pControl);
    *lpdwRevision = bytes[0];
    return TRUE;
}

BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID *pAce)
{
    if (winsim::EnterFails("GetAce"))
        return FALSE;
    // AclUsed checks the chain of entry sizes to the end, so the walk below can follow them
    // without checks of its own. An index equal to the count is already out of range.
    if (pAcl == nullptr || pAce == nullptr || winsim::AclUsed(pAcl) == 0 || dwAceIndex >= pAcl->AceCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Entries vary in length, so the one wanted is reached by stepping over those before it. The
    // pointer returned leads into the caller's ACL: it lives as long as that ACL, and writing
    // through it changes the entry.
    BYTE *at = reinterpret_cast<BYTE *>(pAcl) + sizeof(ACL);
    for (DWORD i = 0; i < dwAceIndex; i++) {
        ACE_HEADER header;
        memcpy(&header, at, sizeof header);
        at += header.AceSize;
    }
    *pAce = at;
    return TRUE;
}

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2)
{
    const BYTE *a = static_cast<const BYTE *>(pSid1);
    const BYTE *b = static_cast<const BYTE *>(pSid2);
    if (!winsim::ValidSid(a) || !winsim::ValidSid(b)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // FALSE has two meanings, so the last error is cleared to let the caller tell unequal
    // identifiers from an invalid one.
    SetLastError(ERROR_SUCCESS);
    // The counts are compared first; once they are equal, the length taken from one identifier
    // also holds for the other, and memcmp stays within both.
    return a[1] == b[1] && memcmp(a, b, winsim::SidLength(a)) == 0;
}

/* Only grants to a SID are modelled. The new entries go where explicit
 * entries belong: after the old ACL's explicit entries, before the first
 * one it inherited. An entry the trustee has already is not merged with the
 * new one (the platform may merge them), so a caller that must not double
 * an entry looks for it itself. The new ACL is one block, for LocalFree. */
DWORD WINAPI SetEntriesInAclA(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_A pListOfExplicitEntries, PACL OldAcl,
                              PACL *NewAcl)
{
    // INHERITED_ACE is left out, so a new entry cannot claim to be inherited and always counts as
    // explicit in a later call.
    const DWORD inheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE;
    if (winsim::EnterFails("SetEntriesInAclA"))
        return GetLastError();
    if (NewAcl == nullptr || (cCountOfExplicitEntries > 0 && pListOfExplicitEntries == nullptr))
        return ERROR_INVALID_PARAMETER;
    if (OldAcl != nullptr && (OldAcl->AclRevision != ACL_REVISION || winsim::AclUsed(OldAcl) == 0))
        return ERROR_INVALID_ACL;
    // Starts from the bytes in use, not from AclSize, so spare room in the old ACL is dropped.
    // With no old ACL and no entries the result is a bare header.
    DWORD size = OldAcl == nullptr ? sizeof(ACL) : winsim::AclUsed(OldAcl);
    // All entries are checked and measured before anything is allocated, so a bad one fails the
    // call with *NewAcl untouched and no block to release.
    for (ULONG i = 0; i < cCountOfExplicitEntries; i++) {
        const EXPLICIT_ACCESS_A &entry = pListOfExplicitEntries[i];
        const BYTE *sid = reinterpret_cast<const BYTE *>(entry.Trustee.ptstrName);
        if (entry.grfAccessMode != GRANT_ACCESS || entry.Trustee.TrusteeForm != TRUSTEE_IS_SID ||
            entry.Trustee.pMultipleTrustee != nullptr || (entry.grfInheritance & ~inheritance) != 0)
            return ERROR_INVALID_PARAMETER;
        if (!winsim::ValidSid(sid))
            return ERROR_INVALID_SID;
        size += 8 + winsim::SidLength(sid);
    }
    // 0xfffc is the largest multiple of four that the 16-bit AclSize can hold.
    if (size > 0xfffc)
        return ERROR_ALLOTTED_SPACE_EXCEEDED;
    /* The old entries before the first inherited one, in bytes. */
    DWORD explicitEnd = sizeof(ACL);
    WORD oldCount = OldAcl == nullptr ? 0 : OldAcl->AceCount;
    WORD explicitCount = 0;
    const BYTE *old = reinterpret_cast<const BYTE *>(OldAcl);
    // Afterwards explicitEnd is the offset of the first inherited entry, or the end of the used
    // bytes if there is none. Without an old ACL, oldCount is 0 and old is never read.
    for (; explicitCount < oldCount; explicitCount++) {
        ACE_HEADER header;
        memcpy(&header, old + explicitEnd, sizeof header);
        if (header.AceFlags & INHERITED_ACE)
            break;
        explicitEnd += header.AceSize;
    }
    BYTE *block = static_cast<BYTE *>(winsim::TrackedAlloc(size, true));
    if (block == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    // Suppose the old ACL has a 20-byte explicit entry and a 24-byte inherited one, 52 bytes in
    // all, and a 20-byte entry is added. The explicit part ends at 28, the new entry fills 28 to
    // 48, and the inherited one moves to 48 to 72.
    DWORD at = explicitEnd;
    if (old != nullptr)
        memcpy(block + sizeof(ACL), old + sizeof(ACL), explicitEnd - sizeof(ACL));
    for (ULONG i = 0; i < cCountOfExplicitEntries; i++) {
        const EXPLICIT_ACCESS_A &entry = pListOfExplicitEntries[i];
        const BYTE *sid = reinterpret_cast<const BYTE *>(entry.Trustee.ptstrName);
        DWORD length = winsim::SidLength(sid);
        ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, static_cast<BYTE>(entry.grfInheritance),
                          static_cast<WORD>(8 + length)};
        memcpy(block + at, &header, sizeof header);
        memcpy(block + at + 4, &entry.grfAccessPermissions, 4);
        memcpy(block + at + 8, sid, length);
        at += 8 + length;
    }
    if (old != nullptr)
        memcpy(block + at, old + explicitEnd, winsim::AclUsed(OldAcl) - explicitEnd);
    // AclSize is the exact total, so the new ACL has no spare room: adding to it with
    // AddAccessAllowedAceEx fails for lack of space, and growing it takes another call to this
    // function.
    ACL header{ACL_REVISION, 0, static_cast<WORD>(size), static_cast<WORD>(oldCount + cCountOfExplicitEntries), 0};
    memcpy(block, &header, sizeof header);
    *NewAcl = reinterpret_cast<PACL>(block);
    return ERROR_SUCCESS;
}
