#include "paths/known_folders.h"

#include <windows.h>
#include <shlobj.h>

#include "paths/system_library.h"
#include "paths/template_rules.h"

static const char kOutputWhat[] = "the expanded path";

bool append_shell_folder(KnownFolder which, wunit* out, size_t room) {
    wunit folder[MAX_PATH];
    int csidl = which == kProfileFolder ? CSIDL_PROFILE : CSIDL_LOCAL_APPDATA;
    typedef HRESULT(WINAPI * GetFolderPath)(HWND, int, HANDLE, DWORD, LPWSTR);
    GetFolderPath get_folder_path =
        reinterpret_cast<GetFolderPath>(system_function(L"shell32.dll", "SHGetFolderPathW"));
    if (get_folder_path == nullptr) return false;
    if (FAILED(get_folder_path(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder))) return false;
    wide_append(out, room, folder, kOutputWhat);
    return true;
}

// The shell's own setting for the folder, its variables expanded.
static bool read_shell_setting(wunit* folder, DWORD bytes) {
    typedef LSTATUS(WINAPI * GetValue)(HKEY, LPCWSTR, LPCWSTR, DWORD, LPDWORD, PVOID, LPDWORD);
    GetValue get_value = reinterpret_cast<GetValue>(system_function(L"advapi32.dll", "RegGetValueW"));
    if (get_value == nullptr) return false;
    // REG_EXPAND_SZ values come back expanded.
    return get_value(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                     L"Local AppData", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, folder, &bytes) == ERROR_SUCCESS;
}

bool append_known_folder(KnownFolder which, wunit* out, size_t room) {
    wunit folder[MAX_PATH];
    bool found = which == kProfileFolder
                     ? GetEnvironmentVariableW(L"USERPROFILE", folder, MAX_PATH) - 1 < MAX_PATH - 1
                     : read_shell_setting(folder, sizeof folder);
    if (!found || !is_absolute_target(folder)) return append_shell_folder(which, out, room);
    // As the shell gives it: no separator at the end.
    size_t units = wide_length(folder);
    while (units > 3 && folder[units - 1] == '\\') folder[--units] = 0;
    wide_append(out, room, folder, kOutputWhat);
    return true;
}
