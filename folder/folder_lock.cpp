#include "folder/folder_lock.h"

#include <windows.h>

#include "diagnostics/report.h"
#include "paths/directories.h"

static const char kLockPrefix[] = "Local\\vortel-onefile-";
static const char kLockMessage[] = "Error, couldn't lock target path.";

static HANDLE g_lock = nullptr;

// What the last lock_target_directory found.
struct LockedFolder {
    wunit path[kPathCapacityUnits];
    wunit name[kLockNameCapacityUnits];
    uint32_t volume;
    bool has_volume;
};
static LockedFolder g_locked;

static void append_hex(wunit* name, unsigned long long value) {
    wide_append_hex64(name, kLockNameCapacityUnits, value, "the lock name");
}

// The folder's identity: its volume's serial number and its file index,
// the same however the folder is spelled (8.3 names, links, another drive
// letter for the same place). False when the folder cannot be opened.
static bool folder_identity(const wunit* folder, unsigned long long* volume, unsigned long long* index) {
    // The entries of an empty target go to the current drive's root.
    static const wunit kRoot[] = {'\\', 0};
    if (folder[0] == 0) folder = kRoot;
    // Backup semantics: the flag that lets CreateFileW open a folder.
    HANDLE opened = CreateFileW(folder, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileInformationByHandle(opened, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(opened);
    *volume = info.dwVolumeSerialNumber;
    *index = ((unsigned long long)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    return known;
}

// A folder that cannot be opened (it could not be created) is named by its
// full path in one case instead; the pass that follows then fails on it.
static void path_key(wunit* name, const wunit* target_directory) {
    // Not static: a caller on one thread may name other folders' locks
    // while another thread names its own (the update's checks beside the
    // pass).
    wunit full[kPathCapacityUnits];
    // GetFullPathNameW returns the size it needs when the buffer is too small.
    DWORD length = GetFullPathNameW(target_directory, kPathCapacityUnits, full, nullptr);
    // Too long to make full: the text as given still names one lock (a
    // maintenance run names other folders' locks, and ends nothing on
    // their account; a start's own pass then reports its path).
    if (length == 0 || length >= kPathCapacityUnits) {
        for (length = 0; target_directory[length] != 0 && length + 1 < kPathCapacityUnits; length++)
            full[length] = target_directory[length];
        full[length] = 0;
    }
    while (length > 1 && full[length - 1] == '\\') full[--length] = 0;
    // Windows compares file names without regard to case; so does the lock.
    if (length > 0) LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, full, (int)length, full, (int)length);
    // Mutex names are limited to MAX_PATH units and may not hold another
    // backslash, so the path goes in as a 128-bit hash: two FNV-1a runs with
    // different starting values.
    unsigned long long low = 14695981039346656037ull, high = 0x6c62272e07bb0142ull;
    for (DWORD i = 0; i < length; i++) {
        low = (low ^ full[i]) * 1099511628211ull;
        high = (high ^ full[i]) * 0x100000001b3ull;
        high ^= high >> 29;
    }
    wide_append_ascii(name, kLockNameCapacityUnits, "path-", "the lock name");
    append_hex(name, high);
    append_hex(name, low);
}

// The lock name, and whether the folder's identity (volume) was known.
static bool lock_name_of(wunit* name, const wunit* target_directory, unsigned long long* volume) {
    name[0] = 0;
    wide_append_ascii(name, kLockNameCapacityUnits, kLockPrefix, "the lock name");
    unsigned long long index;
    if (folder_identity(target_directory, volume, &index)) {
        wide_append_ascii(name, kLockNameCapacityUnits, "id-", "the lock name");
        append_hex(name, *volume);
        append_hex(name, index);
        return true;
    }
    path_key(name, target_directory);
    return false;
}

void target_lock_name(wunit* name, const wunit* target_directory) {
    unsigned long long volume;
    lock_name_of(name, target_directory, &volume);
}

void lock_target_directory(const wunit* target_directory) {
    wunit name[kLockNameCapacityUnits], now[kLockNameCapacityUnits];
    for (;;) {
        // The folder must exist to have an identity; a failure shows when
        // the pass writes into it.
        if (target_directory[0] != 0) create_directory_and_parents(target_directory);
        target_lock_name(name, target_directory);
        g_lock = CreateMutexW(nullptr, FALSE, name);
        if (g_lock == nullptr) report_system_error(kLockMessage, (long)GetLastError());
        DWORD waited = WaitForSingleObject(g_lock, INFINITE);
        // WAIT_ABANDONED: the last holder ended inside its pass; the mutex
        // is ours now and this pass repairs what it left.
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
            report_system_error(kLockMessage, (long)GetLastError());
        // Another version's start may have held the lock to remove this
        // folder as unused: then it is gone (or another folder took its
        // place), and this start makes it anew.
        unsigned long long volume = 0;
        bool identified = lock_name_of(now, target_directory, &volume);
        if (wide_equal(now, name)) {
            g_locked.path[0] = 0;
            if (wide_length(target_directory) < kPathCapacityUnits) {
                wide_copy(g_locked.path, kPathCapacityUnits, target_directory, "the target path");
                wide_copy(g_locked.name, kLockNameCapacityUnits, name, "the lock name");
                g_locked.volume = (uint32_t)volume;
                g_locked.has_volume = identified;
            }
            return;
        }
        unlock_target_directory();
        forget_known_directories();
    }
}

bool locked_folder_name(const wunit* folder, wunit* name) {
    if (g_locked.path[0] == 0 || !wide_equal(g_locked.path, folder)) return false;
    wide_copy(name, kLockNameCapacityUnits, g_locked.name, "the lock name");
    return true;
}

bool locked_folder_volume(const wunit* folder, uint32_t* volume) {
    if (g_locked.path[0] == 0 || !g_locked.has_volume || !wide_equal(g_locked.path, folder)) return false;
    *volume = g_locked.volume;
    return true;
}

void unlock_target_directory() {
    if (g_lock == nullptr) return;
    ReleaseMutex(g_lock);
    CloseHandle(g_lock);
    g_lock = nullptr;
}

void* try_lock_directory(const wunit* directory) {
    wunit name[kLockNameCapacityUnits];
    target_lock_name(name, directory);
    HANDLE lock = CreateMutexW(nullptr, FALSE, name);
    if (lock == nullptr) return nullptr;
    DWORD waited = WaitForSingleObject(lock, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return lock;
    CloseHandle(lock);
    return nullptr;
}

static void* wait_for_named_lock(const wunit* name) {
    HANDLE lock = CreateMutexW(nullptr, FALSE, name);
    if (lock == nullptr) return nullptr;
    DWORD waited = WaitForSingleObject(lock, INFINITE);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return lock;
    CloseHandle(lock);
    return nullptr;
}

void* wait_for_directory_lock(const wunit* directory) {
    wunit name[kLockNameCapacityUnits];
    target_lock_name(name, directory);
    return wait_for_named_lock(name);
}

void* wait_for_maintenance_lock(const wunit* directory) {
    wunit name[kLockNameCapacityUnits + 8];
    target_lock_name(name, directory);
    wide_append_ascii(name, kLockNameCapacityUnits + 8, "-maint", "the lock name");
    return wait_for_named_lock(name);
}

void unlock_directory(void* lock) {
    ReleaseMutex(lock);
    CloseHandle(lock);
}
