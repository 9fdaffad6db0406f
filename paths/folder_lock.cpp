#include "paths/folder_lock.h"

#include <windows.h>

#include "diagnostics/report.h"

static const char kLockPrefix[] = "Local\\vortel-onefile-";
static const char kLockMessage[] = "Error, couldn't lock target path.";

static HANDLE g_lock = nullptr;

void target_lock_name(wunit* name, const wunit* target_directory) {
    static wunit full[kPathCapacityUnits];
    // GetFullPathNameW returns the size it needs when the buffer is too small.
    DWORD length = GetFullPathNameW(target_directory, kPathCapacityUnits, full, nullptr);
    if (length == 0 || length >= kPathCapacityUnits) report_overflow("the target path");
    while (length > 1 && full[length - 1] == '\\') full[--length] = 0;
    // Windows compares file names without regard to case; so does the lock.
    LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, full, (int)length, full, (int)length);
    // Mutex names are limited to MAX_PATH units and may not hold another
    // backslash, so the path goes in as a 128-bit hash: two FNV-1a runs with
    // different starting values.
    unsigned long long low = 14695981039346656037ull, high = 0x6c62272e07bb0142ull;
    for (DWORD i = 0; i < length; i++) {
        low = (low ^ full[i]) * 1099511628211ull;
        high = (high ^ full[i]) * 0x100000001b3ull;
        high ^= high >> 29;
    }
    name[0] = 0;
    wide_append_ascii(name, kLockNameCapacityUnits, kLockPrefix, "the lock name");
    static const char kHex[] = "0123456789abcdef";
    const unsigned long long parts[2] = {high, low};
    for (unsigned long long part : parts) {
        for (int shift = 60; shift >= 0; shift -= 4)
            wide_append_unit(name, kLockNameCapacityUnits, (wunit)kHex[(part >> shift) & 15], "the lock name");
    }
}

void lock_target_directory(const wunit* target_directory) {
    wunit name[kLockNameCapacityUnits];
    target_lock_name(name, target_directory);
    g_lock = CreateMutexW(nullptr, FALSE, name);
    if (g_lock == nullptr) report_system_error(kLockMessage, (long)GetLastError());
    DWORD waited = WaitForSingleObject(g_lock, INFINITE);
    // WAIT_ABANDONED: the last holder ended inside its pass; the mutex is
    // ours now and this pass repairs what it left.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) report_system_error(kLockMessage, (long)GetLastError());
}

void unlock_target_directory() {
    if (g_lock == nullptr) return;
    ReleaseMutex(g_lock);
    CloseHandle(g_lock);
    g_lock = nullptr;
}
