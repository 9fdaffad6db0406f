#include "payload/prepare.h"

#include <windows.h>
#include <stdlib.h>

#include "diagnostics/report.h"
#include "paths/folder_lock.h"
#include "payload/checksum.h"
#include "payload/leftovers.h"
#include "payload/old_files.h"
#include "paths/plain_file.h"
#include "paths/template.h"
#include "payload/record.h"
#include "payload/stream.h"
#include "payload/unpack.h"

enum : unsigned { kMaxCheckThreads = 16 };

// The whole record file, or nullptr when there is none or it cannot be one.
static unsigned char* read_record(const wunit* target, size_t* record_bytes) {
    wunit path[kPathCapacityUnits];
    wunit name[64] = {0};
    wide_append_ascii(name, 64, kRecordName, "the record name");
    if (!entry_path_of(path, target, name)) return nullptr;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER length;
    unsigned char* record = nullptr;
    if (GetFileSizeEx(file, &length) && length.QuadPart > 0 && (uint64_t)length.QuadPart <= kRecordMaxBytes)
        record = static_cast<unsigned char*>(malloc((size_t)length.QuadPart));
    size_t got = 0;
    while (record != nullptr && got < (size_t)length.QuadPart) {
        DWORD n = 0;
        if (!ReadFile(file, record + got, (DWORD)((size_t)length.QuadPart - got), &n, nullptr) || n == 0) {
            free(record);
            record = nullptr;
        }
        got += n;
    }
    CloseHandle(file);
    *record_bytes = got;
    return record;
}

// Size first, then the CRC-32. An empty file matches an empty entry (the
// full pass rewrites it, with the same empty content).
static bool file_matches(const wunit* path, uint64_t size, uint32_t checksum, unsigned char* buffer) {
    if (size > 0) return file_checksum_of_size(path, size, buffer) == checksum;
    WIN32_FILE_ATTRIBUTE_DATA found;
    return GetFileAttributesExW(path, GetFileExInfoStandard, &found) &&
           (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && found.nFileSizeHigh == 0 &&
           found.nFileSizeLow == 0;
}

// Work shared by the checking threads: entries are taken in turn, largest
// first, until all are done or one does not match.
struct RecordCheck {
    const EntryList* entries;
    const size_t* order;
    const wunit* target;
    volatile LONG next;
    volatile LONG mismatch;
};

static DWORD WINAPI check_recorded_files(void* context) {
    RecordCheck* check = static_cast<RecordCheck*>(context);
    unsigned char* buffer = static_cast<unsigned char*>(malloc(kChecksumChunkBytes + sizeof(wunit) * kPathCapacityUnits));
    wunit* path = reinterpret_cast<wunit*>(buffer + kChecksumChunkBytes);
    if (buffer == nullptr) {
        InterlockedExchange(&check->mismatch, 1);
        return 0;
    }
    for (;;) {
        LONG taken = InterlockedIncrement(&check->next) - 1;
        if ((size_t)taken >= check->entries->count || check->mismatch != 0) break;
        const EntryInfo* entry = &check->entries->entries[check->order[taken]];
        if (!entry_path_of(path, check->target, check->entries->units + entry->name_offset) ||
            !file_matches(path, entry->size, entry->checksum, buffer)) {
            InterlockedExchange(&check->mismatch, 1);
            break;
        }
    }
    free(buffer);
    return 0;
}

static const EntryList* g_sorted_entries;

static int larger_entry_first(const void* a, const void* b) {
    uint64_t size_a = g_sorted_entries->entries[*static_cast<const size_t*>(a)].size;
    uint64_t size_b = g_sorted_entries->entries[*static_cast<const size_t*>(b)].size;
    return size_a < size_b ? 1 : size_a > size_b ? -1 : 0;
}

static bool recorded_files_match(const EntryList* entries, const wunit* target) {
    size_t* order = static_cast<size_t*>(malloc(entries->count * sizeof(size_t)));
    if (order == nullptr) return false;  // the full pass then does the work
    for (size_t i = 0; i < entries->count; i++) order[i] = i;
    // Largest first, so that one big file does not finish last on one core.
    g_sorted_entries = entries;
    qsort(order, entries->count, sizeof(size_t), larger_entry_first);
    RecordCheck check = {entries, order, target, 0, 0};
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    unsigned threads = system.dwNumberOfProcessors;
    if (threads > kMaxCheckThreads) threads = kMaxCheckThreads;
    if (threads > entries->count) threads = (unsigned)entries->count;
    HANDLE helpers[kMaxCheckThreads];
    unsigned started = 0;
    // The main thread checks too; the others only help it.
    for (unsigned i = 1; i < threads; i++) {
        helpers[started] = CreateThread(nullptr, 64 * 1024, check_recorded_files, &check, 0, nullptr);
        if (helpers[started] != nullptr) started++;
    }
    check_recorded_files(&check);
    if (started > 0) WaitForMultipleObjects(started, helpers, TRUE, INFINITE);
    for (unsigned i = 0; i < started; i++) CloseHandle(helpers[i]);
    free(order);
    return check.mismatch == 0;
}

// Writes the record under a name of its own and moves it over the last one,
// so the folder always holds a whole record or none. It only saves work on
// later starts: a record that cannot be written is simply left out.
static void write_record(const EntryList* entries, const EntryList* pending, uint64_t hash, const wunit* target) {
    wunit name[64] = {0};
    wunit fresh[kPathCapacityUnits], final_path[kPathCapacityUnits];
    wide_append_ascii(name, 64, kRecordName, "the record name");
    if (!entry_path_of(final_path, target, name)) return;
    wide_append_unit(name, 64, '-', "the record name");
    wide_append_decimal(name, 64, GetCurrentProcessId(), "the record name");
    if (!entry_path_of(fresh, target, name)) return;
    size_t bytes = 0;
    unsigned char* record = record_build(entries, pending, hash, &bytes);
    HANDLE file = CreateFileW(fresh, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        bool ok = WriteFile(file, record, (DWORD)bytes, &written, nullptr) && written == bytes;
        ok = CloseHandle(file) && ok;
        if (!ok || !MoveFileExW(fresh, final_path, MOVEFILE_REPLACE_EXISTING)) DeleteFileW(fresh);
    }
    free(record);
}

static void launcher_file_path(wunit* path, const wunit* folder, const char* file_name) {
    wunit name[64] = {0};
    wide_append_ascii(name, 64, file_name, "the launcher's file name");
    if (!entry_path_of(path, folder, name)) report_overflow("the target path");
}

// The folder's marker, held open without delete sharing from the pass until
// the child ends: a folder whose marker can be removed is used by no start.
static HANDLE g_marker = INVALID_HANDLE_VALUE;

static void hold_marker(const wunit* target) {
    wunit path[kPathCapacityUnits];
    launcher_file_path(path, target, kInUseName);
    // Starts of one version share it: each opens it with the same sharing.
    g_marker = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_HIDDEN, nullptr);
}

// Removes what one record lists from folder: unchanged files, the folders
// they leave empty, the launcher's own files, and the folder once empty.
static void remove_recorded_files(const wunit* folder, const EntryList* entries, const EntryList* pending) {
    static wunit path[kPathCapacityUnits];
    const EntryList* lists[] = {entries, pending};
    for (const EntryList* list : lists) {
        for (size_t i = 0; i < list->count; i++) {
            const wunit* name = entry_list_name(list, i);
            if (entry_path_of(path, folder, name) &&
                remove_file_if_unchanged(path, list->entries[i].size, list->entries[i].checksum) == kOldFileRemoved)
                remove_empty_folders(folder, name);
        }
    }
    remove_leftovers(folder, entries);
    launcher_file_path(path, folder, kRecordName);
    remove_plain_file(path);
    launcher_file_path(path, folder, kInUseName);
    remove_plain_file(path);
    RemoveDirectoryW(folder);
}

// One folder of another version: removed when no start uses it, which its
// marker tells, and no start is in its pass, which its lock tells.
static void remove_unused_version(const wunit* folder) {
    static wunit marker[kPathCapacityUnits];
    void* lock = try_lock_directory(folder);
    if (lock == nullptr) return;
    launcher_file_path(marker, folder, kInUseName);
    DWORD attributes = GetFileAttributesW(marker);
    if (attributes == INVALID_FILE_ATTRIBUTES || remove_plain_file(marker)) {
        EntryList entries = {}, pending = {};
        size_t record_bytes = 0;
        uint64_t hash = 0;
        unsigned char* record = read_record(folder, &record_bytes);
        if (record == nullptr || !record_parse(record, record_bytes, &hash, &entries, &pending)) {
            entry_list_free(&entries);
            entry_list_free(&pending);
        }
        free(record);
        remove_recorded_files(folder, &entries, &pending);
        entry_list_free(&entries);
        entry_list_free(&pending);
    }
    unlock_directory(lock);
}

// Folders beside the target whose names the template's last component
// gives too, for another start ({PID}, {TIME}) or another version
// ({PAYLOAD_ID}), are this application's other folders.
static void remove_other_folders(const wunit* target, const wunit* sibling_template) {
    static wunit pattern[kPathCapacityUnits], sibling[kPathCapacityUnits];
    size_t target_units = wide_length(target);
    size_t start = target_units;
    while (start > 0 && target[start - 1] != '\\') start--;
    if (start == 0) return;
    const wunit* own = target + start;
    wide_copy(pattern, kPathCapacityUnits, target, "the target path");
    pattern[start] = '*';
    pattern[start + 1] = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const wunit* name = found.cFileName;
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        if (CompareStringOrdinal(name, -1, own, -1, TRUE) == CSTR_EQUAL) continue;
        if (!name_fits_last_component(sibling_template, name)) continue;
        wide_copy(sibling, kPathCapacityUnits, target, "the target path");
        sibling[start] = 0;
        wide_append(sibling, kPathCapacityUnits, name, "the target path");
        remove_unused_version(sibling);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

static EntryList g_entries;
static const PassWatch* g_watch = nullptr;

void set_pass_watch(const PassWatch* watch) { g_watch = watch; }

bool prepare_target_directory(const unsigned char* resource, uint64_t length, uint64_t hash,
                              const wunit* target_directory, wunit* child_path, const wunit* sibling_template) {
    static EntryList old_entries, old_pending, still_pending;
    static PayloadStream stream;
    // Held for this work only: later starts wait for the folder to be
    // complete, never for this launcher's child.
    lock_target_directory(target_directory);
    hold_marker(target_directory);
    size_t record_bytes = 0;
    uint64_t recorded_hash = 0;
    unsigned char* record = read_record(target_directory, &record_bytes);
    bool parsed = record != nullptr && record_parse(record, record_bytes, &recorded_hash, &old_entries, &old_pending);
    free(record);
    if (!parsed) {
        entry_list_free(&old_entries);
        entry_list_free(&old_pending);
    }
    bool matched = parsed && recorded_hash == hash && recorded_files_match(&old_entries, target_directory) &&
                   entry_path_of(child_path, target_directory, entry_list_name(&old_entries, 0));
    if (matched) {
        // Files of an earlier payload that were in use last time.
        if (old_pending.count > 0) {
            EntryList none = {};
            remove_old_files(target_directory, &none, &old_pending, &old_entries, &still_pending);
            if (still_pending.count != old_pending.count)
                write_record(&old_entries, &still_pending, hash, target_directory);
        }
        g_entries = old_entries;
        old_entries = EntryList{};
    } else {
        OldFiles old = {&old_entries, &old_pending};
        payload_stream_open(&stream, resource, length);
        payload_stream_read_ahead(&stream);
        if (g_watch != nullptr && g_watch->started != nullptr) g_watch->started(&stream);
        unpack_payload(&stream, target_directory, child_path, &g_entries, &old);
        if (g_watch != nullptr && g_watch->ended != nullptr) g_watch->ended();
        payload_stream_close(&stream);
        // Reached only when every entry verified: the files of the earlier
        // payload that this one does not list can go.
        remove_old_files(target_directory, &old_entries, &old_pending, &g_entries, &still_pending);
        if (g_entries.count > 0) write_record(&g_entries, &still_pending, hash, target_directory);
    }
    remove_leftovers(target_directory, &g_entries);
    entry_list_free(&old_entries);
    entry_list_free(&old_pending);
    entry_list_free(&still_pending);
    if (sibling_template != nullptr) remove_other_folders(target_directory, sibling_template);
    unlock_target_directory();
    return !matched;
}

void release_target_directory(const wunit* target_directory, bool remove_written) {
    if (g_marker != INVALID_HANDLE_VALUE) CloseHandle(g_marker);
    g_marker = INVALID_HANDLE_VALUE;
    if (remove_written) {
        EntryList none = {};
        remove_recorded_files(target_directory, &g_entries, &none);
    }
    entry_list_free(&g_entries);
}
