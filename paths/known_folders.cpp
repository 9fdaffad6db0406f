/*
 * Finds the two user folders from an environment variable or a registry value, and asks the shell
 * only when these give no absolute path. The cache folder builds on that: policies and a variable
 * are tried in a fixed order, and append_known_folder answers when none is usable. Candidates are
 * built in a local MAX_PATH buffer and reach out only once accepted, so a false return leaves out
 * unchanged.
 */
#include "paths/known_folders.h"

#include <windows.h>
#include <shlobj.h>
#include <string.h>

#include "diagnostics/report.h"
#include "paths/system_library.h"
#include "paths/template_rules.h"

static const char kOutputWhat[] = "the expanded path";

bool append_shell_folder(KnownFolder which, wunit* out, size_t room) {
    // SHGetFolderPathW takes no buffer size and may write MAX_PATH units, so this buffer must not
    // be smaller.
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

// Used for the note's text; append_cache_folder looks the variable up by a wide literal of the
// same name, so change both together.
const char kEnvCacheDir[] = "VORTEL_ONEFILE_CACHE_DIR";
const wchar_t kCachePolicyKey[] = L"SOFTWARE\\Policies\\Vortel\\Onefile";
const wchar_t kCachePolicyValue[] = L"CacheDir";

// The shell's own setting for the folder, its variables expanded.
static bool read_string_value(HKEY root, const wchar_t* key, const wchar_t* value, wunit* folder, DWORD bytes) {
    // The size is in bytes, not units. A value that does not fit is an error and counts as not
    // set, never as a cut path.
    typedef LSTATUS(WINAPI * GetValue)(HKEY, LPCWSTR, LPCWSTR, DWORD, LPDWORD, PVOID, LPDWORD);
    GetValue get_value = reinterpret_cast<GetValue>(system_function(L"advapi32.dll", "RegGetValueW"));
    if (get_value == nullptr) return false;
    // Asked for a plain string, a REG_EXPAND_SZ value comes back expanded
    // (asking for that type too is refused unless unexpanded).
    return get_value(root, key, value, RRF_RT_REG_SZ, nullptr, folder, &bytes) == ERROR_SUCCESS;
}

static bool read_shell_setting(wunit* folder, DWORD bytes) {
    return read_string_value(HKEY_CURRENT_USER,
                             L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                             L"Local AppData", folder, bytes);
}

bool append_known_folder(KnownFolder which, wunit* out, size_t room) {
    wunit folder[MAX_PATH];
    // Unset gives 0, and 0 - 1 wraps to the largest DWORD, so one comparison refuses both unset
    // and too long: 259 units pass (258 < 259), a needed size of 261 does not.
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

// A policy's value, with variables expanded in a plain string too (policy
// editors write either kind).
static bool read_cache_policy(HKEY root, wunit* folder) {
    // ExpandEnvironmentStringsW cannot expand in place, hence the second buffer.
    wunit raw[MAX_PATH];
    if (!read_string_value(root, kCachePolicyKey, kCachePolicyValue, raw, sizeof raw) || raw[0] == 0) return false;
    DWORD units = ExpandEnvironmentStringsW(raw, folder, MAX_PATH);
    // This count includes the terminator, so exactly MAX_PATH still fits; a larger one is the size
    // needed.
    return units != 0 && units <= MAX_PATH;
}

static bool g_cache_noted = false;

// A value that is set but no absolute path is passed over, said once.
static bool usable_cache_value(const wunit* folder, const char* what) {
    if (is_absolute_target(folder)) return true;
    if (!g_cache_noted) {
        g_cache_noted = true;
        // strcat checks no bounds: the longest what passed here has 77 characters, so 6 + 77 + 39
        // and the terminator take 123 of the 200.
        char message[200] = "Note, ";
        strcat(message, what);
        strcat(message, " is not an absolute path and is ignored");
        report_note(message, folder);
    }
    return false;
}

bool append_cache_folder(CacheOverride override_mode, wunit* out, size_t room, CacheSource* source) {
    wunit folder[MAX_PATH];
    CacheSource found = kCacheFromDefault;
    // A refused value falls through to the next source, which overwrites folder. With
    // kCacheOverrideAll, "cache" in the machine policy and "D:\c" in the user's, the first is
    // noted and the second wins.
    if (override_mode != kCacheOverrideNone && read_cache_policy(HKEY_LOCAL_MACHINE, folder) &&
        usable_cache_value(folder, "the CacheDir policy under HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Vortel\\Onefile"))
        found = kCacheFromMachinePolicy;
    else if (override_mode == kCacheOverrideAll && read_cache_policy(HKEY_CURRENT_USER, folder) &&
             usable_cache_value(folder, "the CacheDir policy under HKEY_CURRENT_USER\\SOFTWARE\\Policies\\Vortel\\Onefile"))
        found = kCacheFromUserPolicy;
    else if (override_mode == kCacheOverrideAll &&
             GetEnvironmentVariableW(L"VORTEL_ONEFILE_CACHE_DIR", folder, MAX_PATH) - 1 < MAX_PATH - 1 &&
             usable_cache_value(folder, kEnvCacheDir))
        found = kCacheFromVariable;
    if (source != nullptr) *source = found;
    // folder may still hold a refused value here, so it must not be used.
    if (found == kCacheFromDefault) return append_known_folder(kLocalAppDataFolder, out, room);
    wide_append(out, room, folder, kOutputWhat);
    return true;
}
