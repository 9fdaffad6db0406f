#include "paths/system_library.h"

#include <windows.h>

void restrict_dll_search_to_system() {
    // The empty DLL directory takes the current folder out of the search
    // order, and child processes inherit it: the application's own loads
    // by name never look in the folder it was started from.
    SetDllDirectoryW(L"");
    // Also drops the executable's own folder from the search of every DLL
    // that system code loads later by name; not inherited.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void* system_function(const wchar_t* dll, const char* function) {
    // Loading an already loaded DLL only counts a reference; the launcher
    // keeps what it loads until it ends.
    HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(module, function));
}
