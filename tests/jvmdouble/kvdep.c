/* kvdep: the small DLL that the runtime double kvjvm-dep.dll imports, as a Java
 * runtime's jvm.dll imports the C runtime that its bin folder ships. It tells
 * from where it was loaded. */
#include <windows.h>

static char ModulePath[MAX_PATH];

__declspec(dllexport) const char *KvDepModule(void)
{
    return ModulePath;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    DWORD length;

    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        length = GetModuleFileNameA(instance, ModulePath, sizeof ModulePath);
        if (length == 0 || length >= sizeof ModulePath)
            ModulePath[0] = '\0';
    }
    return TRUE;
}
