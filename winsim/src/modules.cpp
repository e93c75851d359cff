/* Module images: what a module handle points at, and the C runtime that the
 * native build's libraries share.
 *
 * On Windows a module handle is the address of the module's image, whose
 * headers a program may read: its import directory names the DLLs the module
 * imports from. Here a module is a shared object opened with dlopen, and its
 * handle is the address of an image that winsim makes for it once: the DOS
 * header, the 64-bit NT headers and an import directory with one descriptor
 * for each library the object needs (its DT_NEEDED entries, in order), and
 * nothing else (no sections, no thunks). SizeOfImage covers all of it.
 *
 * The libraries here share one C runtime, the C library. It answers as the
 * Universal C Runtime answers: GetProcAddress of the C library for
 * "__acrt_iob_func" gives a function whose streams 0, 1 and 2 are the C
 * library's stdin, stdout and stderr, the streams a library of this process
 * (a real VM) prints to. Its other functions (fwrite, ...) are its own. */
#include "internal.h"
#include "winsim.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace winsim {
namespace {

/* An object's image, and what the object was when it was made: a handle
 * that dlopen gives again after an unload may be another object's. */
struct Image {
    unsigned char *headers;
    ElfW(Addr) base;
    std::string name;
};

/* imageMutex guards the maps: dlopen handle to image, image to handle. */
std::mutex imageMutex;
std::map<void *, Image> &images = *new std::map<void *, Image>;
std::map<const void *, void *> &objects = *new std::map<const void *, void *>;

/* The names an object needs, from its dynamic section. */
std::vector<std::string> NeededNames(void *object)
{
    std::vector<std::string> names;
    struct link_map *map = nullptr;
    if (dlinfo(object, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_ld == nullptr)
        return names;
    ElfW(Addr) strings = 0;
    for (const ElfW(Dyn) *entry = map->l_ld; entry->d_tag != DT_NULL; entry++)
        if (entry->d_tag == DT_STRTAB)
            strings = entry->d_un.d_ptr;
    if (strings == 0)
        return names;
    /* The loader has relocated the entry on most targets; where it has
     * not, the address is still relative to the object's base. */
    if (strings < map->l_addr)
        strings += map->l_addr;
    for (const ElfW(Dyn) *entry = map->l_ld; entry->d_tag != DT_NULL; entry++)
        if (entry->d_tag == DT_NEEDED)
            names.push_back(reinterpret_cast<const char *>(strings + entry->d_un.d_val));
    return names;
}

/* A new image for the object (never freed: a handle may be kept). */
unsigned char *MakeImage(void *object)
{
    std::vector<std::string> needed = NeededNames(object);
    size_t headers = sizeof(IMAGE_DOS_HEADER) + sizeof(IMAGE_NT_HEADERS64);
    size_t descriptors = sizeof(IMAGE_IMPORT_DESCRIPTOR) * (needed.size() + 1);
    size_t size = headers + descriptors;
    for (const std::string &name : needed)
        size += name.size() + 1;
    unsigned char *image = new unsigned char[size]();
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(image);
    dos->e_magic = IMAGE_DOS_SIGNATURE;
    dos->e_lfanew = sizeof(IMAGE_DOS_HEADER);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS64 *>(image + dos->e_lfanew);
    nt->Signature = IMAGE_NT_SIGNATURE;
    nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
    nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    nt->OptionalHeader.SizeOfImage = static_cast<DWORD>(size);
    nt->OptionalHeader.SizeOfHeaders = static_cast<DWORD>(headers);
    nt->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
    nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT] = {static_cast<DWORD>(headers),
                                                                      static_cast<DWORD>(descriptors)};
    auto *descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(image + headers);
    size_t at = headers + descriptors;
    for (const std::string &name : needed) {
        descriptor->Name = static_cast<DWORD>(at);
        memcpy(image + at, name.c_str(), name.size() + 1);
        at += name.size() + 1;
        descriptor++;
    }
    return image;
}

/* The base address of the object that holds address, or 0. */
ElfW(Addr) BaseHolding(const void *address)
{
    Dl_info info;
    return dladdr(address, &info) != 0 ? reinterpret_cast<ElfW(Addr)>(info.dli_fbase) : 0;
}

/* The C runtime's streams, as __acrt_iob_func hands them out. */
FILE *AcrtIobFunc(unsigned index)
{
    switch (index) {
    case 0: return stdin;
    case 1: return stdout;
    case 2: return stderr;
    default: return nullptr;
    }
}

}  // namespace

HMODULE ImageOf(void *object)
{
    struct link_map *map = nullptr;
    if (dlinfo(object, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return nullptr;
    std::string name = map->l_name != nullptr ? map->l_name : "";
    std::lock_guard<std::mutex> guard(imageMutex);
    auto it = images.find(object);
    if (it != images.end() && it->second.base == map->l_addr && it->second.name == name)
        return reinterpret_cast<HMODULE>(it->second.headers);
    if (it != images.end())
        objects.erase(it->second.headers);
    unsigned char *headers = MakeImage(object);
    images[object] = Image{headers, map->l_addr, name};
    objects[headers] = object;
    return reinterpret_cast<HMODULE>(headers);
}

void *ObjectOf(HMODULE module)
{
    std::lock_guard<std::mutex> guard(imageMutex);
    auto it = objects.find(module);
    return it != objects.end() ? it->second : nullptr;
}

FARPROC RuntimeProc(void *object, const char *name)
{
    struct link_map *map = nullptr;
    if (strcmp(name, "__acrt_iob_func") != 0 || dlinfo(object, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return nullptr;
    if (map->l_addr != BaseHolding(stdout))
        return nullptr;
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(AcrtIobFunc));
}

}  // namespace winsim

/* lpModuleName as dlopen takes it (a soname such as "libc.so.6", or a
 * path); NULL, the executable, is not simulated. */
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName)
{
    if (winsim::EnterFails("GetModuleHandleA"))
        return nullptr;
    if (lpModuleName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void *object = dlopen(lpModuleName, RTLD_LAZY | RTLD_NOLOAD);
    if (object == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    /* No reference stays: the module is as loaded as it was. */
    dlclose(object);
    return winsim::ImageOf(object);
}
