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

enum ValueRead {
    kValueMissing,  // not set, empty, or not a string
    kValueRead,
    kValueTooLong,  // longer than a path can be, or expanding past that
};

// A string value as stored (RRF_NOEXPAND: asked to expand, RegGetValueW
// expands into the caller's buffer after reading into it, and a value near
// or over the buffer's size has made it write past the end), its length
// asked first; expand says whether it is of the expandable type.
static ValueRead read_string_value(HKEY root, const wchar_t* key, const wchar_t* name, wunit* value,
                                   bool* expand) {
    typedef LSTATUS(WINAPI * GetValue)(HKEY, LPCWSTR, LPCWSTR, DWORD, LPDWORD, PVOID, LPDWORD);
    GetValue get_value = reinterpret_cast<GetValue>(system_function(L"advapi32.dll", "RegGetValueW"));
    if (get_value == nullptr) return kValueMissing;
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    DWORD type = 0, bytes = 0;
    if (get_value(root, key, name, flags, &type, nullptr, &bytes) != ERROR_SUCCESS) return kValueMissing;
    if (bytes > kPathCapacityUnits * sizeof(wunit)) return kValueTooLong;
    bytes = kPathCapacityUnits * sizeof(wunit);
    LSTATUS status = get_value(root, key, name, flags, &type, value, &bytes);
    // Grown since it was asked: as long as that.
    if (status == ERROR_MORE_DATA) return kValueTooLong;
    if (status != ERROR_SUCCESS || value[0] == 0) return kValueMissing;
    *expand = type == REG_EXPAND_SZ;
    return kValueRead;
}

// raw with its variables expanded into folder (kPathCapacityUnits).
static ValueRead expand_value(const wunit* raw, wunit* folder) {
    DWORD units = ExpandEnvironmentStringsW(raw, folder, kPathCapacityUnits);
    if (units == 0) return kValueMissing;
    return units <= kPathCapacityUnits ? kValueRead : kValueTooLong;
}

// The shell's own setting for the folder, its variables expanded.
static bool read_shell_setting(wunit* folder) {
    static wunit raw[kPathCapacityUnits];
    bool expand = false;
    if (read_string_value(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                          L"Local AppData", raw, &expand) != kValueRead)
        return false;
    if (expand) return expand_value(raw, folder) == kValueRead;
    wide_copy(folder, kPathCapacityUnits, raw, kOutputWhat);
    return true;
}

bool append_known_folder(KnownFolder which, wunit* out, size_t room) {
    static wunit folder[kPathCapacityUnits];
    bool found = which == kProfileFolder
                     ? GetEnvironmentVariableW(L"USERPROFILE", folder, kPathCapacityUnits) - 1 < kPathCapacityUnits - 1
                     : read_shell_setting(folder);
    if (!found || !is_absolute_target(folder)) return append_shell_folder(which, out, room);
    // As the shell gives it: no separator at the end.
    size_t units = wide_length(folder);
    while (units > 3 && folder[units - 1] == '\\') folder[--units] = 0;
    wide_append(out, room, folder, kOutputWhat);
    return true;
}

// A policy's value, with variables expanded in a plain string too (policy
// editors write either kind).
static ValueRead read_cache_policy(HKEY root, wunit* folder) {
    static wunit raw[kPathCapacityUnits];
    bool expand = false;
    ValueRead read = read_string_value(root, kCachePolicyKey, kCachePolicyValue, raw, &expand);
    return read == kValueRead ? expand_value(raw, folder) : read;
}

// The variable's value, or whether it is too long to be a path.
static ValueRead read_cache_variable(wunit* folder) {
    DWORD units = GetEnvironmentVariableW(L"VORTEL_ONEFILE_CACHE_DIR", folder, kPathCapacityUnits);
    if (units == 0) return kValueMissing;
    return units < kPathCapacityUnits ? kValueRead : kValueTooLong;
}

static bool g_cache_noted = false;

// A value that is set but no absolute path, or too long for one, is passed
// over, said once.
static bool usable_cache_value(ValueRead read, const wunit* folder, const char* what) {
    if (read == kValueMissing) return false;
    if (read == kValueRead && is_absolute_target(folder)) return true;
    if (!g_cache_noted) {
        g_cache_noted = true;
        char message[200] = "Note, ";
        strcat(message, what);
        if (read == kValueTooLong) {
            strcat(message, " is longer than a path can be and is ignored.");
            report_note(message, nullptr);
        } else {
            strcat(message, " is not an absolute path and is ignored");
            report_note(message, folder);
        }
    }
    return false;
}

bool append_cache_folder(CacheOverride override_mode, wunit* out, size_t room, CacheSource* source) {
    static wunit folder[kPathCapacityUnits];
    CacheSource found = kCacheFromDefault;
    if (override_mode != kCacheOverrideNone &&
        usable_cache_value(read_cache_policy(HKEY_LOCAL_MACHINE, folder), folder,
                           "the CacheDir policy under HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Vortel\\Onefile"))
        found = kCacheFromMachinePolicy;
    else if (override_mode == kCacheOverrideAll &&
             usable_cache_value(read_cache_policy(HKEY_CURRENT_USER, folder), folder,
                                "the CacheDir policy under HKEY_CURRENT_USER\\SOFTWARE\\Policies\\Vortel\\Onefile"))
        found = kCacheFromUserPolicy;
    else if (override_mode == kCacheOverrideAll &&
             usable_cache_value(read_cache_variable(folder), folder, kEnvCacheDir))
        found = kCacheFromVariable;
    if (source != nullptr) *source = found;
    if (found == kCacheFromDefault) return append_known_folder(kLocalAppDataFolder, out, room);
    wide_append(out, room, folder, kOutputWhat);
    return true;
}
