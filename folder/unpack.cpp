#include "folder/launcher_files.h"
#include "folder/unpack.h"

#include <windows.h>
#include <string.h>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "folder/entry_paths.h"
#include "common/processors.h"
#include "folder/file_checksum.h"
#include "folder/file_writers.h"
#include "folder/journal.h"
#include "folder/leftovers.h"
#include "folder/listing.h"
#include "folder/removal.h"
#include "folder/plain_file.h"
#include "folder/trust.h"
#include "paths/brief_locks.h"
#include "paths/directories.h"
#include "payload/checksum.h"
#include "payload/names.h"

// Every file is written under the partial name (folder/launcher_files) in
// its own folder and moved over the entry's name once it verified. Passes
// over one folder never overlap, so one name per folder is enough; whatever
// a killed pass left under it is replaced by the next write into that
// folder. A new file is first created under a fresh name, which nothing can
// already hold, and then moved onto the partial name.

enum : unsigned { kFreshNameAttempts = 64 };

// The file being written (under the partial name, or under the entry's own
// name in a folder this start made), process-wide because the report's
// clean-up hook (a callback without context, which runs before any report
// ends the process) removes it.
static wunit g_write_path[kPathCapacityUnits];
static HANDLE g_write_file = INVALID_HANDLE_VALUE;
// The entry being written, named by a failed write's report.
static const wunit* g_writing_entry = nullptr;
// The pass under way, for its clean-up when it fails.
static const EntryList* g_pass_entries = nullptr;
static const wunit* g_pass_target = nullptr;
// Where the pass notes each file before it writes it (folder/journal.h).
static void* g_journal = nullptr;
// The previous version's folder the pass takes files from, or nullptr.
static ReuseSource* g_pass_reuse = nullptr;
// The last write every file the pass writes is given (0: their own).
static uint64_t g_pass_write_time = 0;
// The earlier payload's files (or nullptr), for entries placed late.
static const OldFiles* g_pass_old = nullptr;
// The writers of new files in folders the pass made (folder/file_writers),
// once started; nullptr while the pass writes alone.
static FileWriters* g_writers = nullptr;
static bool g_writers_tried = false;
// Entries whose names the writers found taken, and the first write that
// failed, as taken back and not yet answered; in entry order.
static FileWrite* g_names_taken = nullptr;
static FileWrite* g_failed_write = nullptr;
// An entry placed late reads its data from here instead of the stream.
static const unsigned char* g_replay = nullptr;

// A file's last write, as the pass gives it, lies this long before the
// pass began by the file system's clock: outside the racy window of a
// record taken after the pass (folder/trust.h), so that the next start,
// however soon, may trust it unread, and far enough before any later
// write (which stamps the file with the time then) that no write can leave
// it as recorded. Twice the window: FAT rounds times to its 2 s step.
enum : uint64_t { kWrittenBeforePass = 2 * kRacyWindow };

// The entry's data, from the stream or, for an entry placed late, from
// the bytes the writers gave back.
static void read_entry_data(PayloadStream* stream, void* destination, uint64_t count) {
    if (g_replay == nullptr) return payload_read(stream, destination, count);
    memcpy(destination, g_replay, (size_t)count);
    g_replay += count;
}

static void skip_entry_data(PayloadStream* stream, uint64_t count) {
    if (g_replay == nullptr) return payload_skip(stream, count);
    g_replay += count;
}

static void note_before_writing(const EntryList* entries, size_t index) {
    const EntryInfo* entry = &entries->entries[index];
    note_in_journal(g_journal, entry_list_name(entries, index), entry->size, entry->checksum);
}

// Removes the partial file of a write that did not complete.
static void remove_partial_file() {
    if (g_write_file != INVALID_HANDLE_VALUE) CloseHandle(g_write_file);
    g_write_file = INVALID_HANDLE_VALUE;
    if (g_write_path[0] != 0) DeleteFileW(g_write_path);
    g_write_path[0] = 0;
}

// path becomes entry_path's folder (with its backslash) and then name.
static void sibling_path(wunit* path, const wunit* entry_path, const char* name) {
    wide_copy(path, kPathCapacityUnits, entry_path, "the entry path");
    size_t cut = wide_length(path);
    while (cut > 0 && path[cut - 1] != '\\') cut--;
    path[cut] = 0;
    wide_append_ascii(path, kPathCapacityUnits, name, "the entry path");
}

// A name of the launcher's own in entry_path's folder that nothing holds
// yet: the prefix, the process id, a number and suffix.
static void fresh_sibling_path(wunit* path, const wunit* entry_path, unsigned number, const char* suffix) {
    sibling_path(path, entry_path, kFreshNamePrefix);
    wide_append_decimal(path, kPathCapacityUnits, GetCurrentProcessId(), "the entry path");
    wide_append_unit(path, kPathCapacityUnits, '-', "the entry path");
    wide_append_decimal(path, kPathCapacityUnits, number, "the entry path");
    wide_append_ascii(path, kPathCapacityUnits, suffix, "the entry path");
}

// MoveFileExW, riding out another program's brief hold on either file.
static bool move_file(const wunit* from, const wunit* to, DWORD flags) {
    BriefLockWait wait = {};
    while (!MoveFileExW(from, to, flags)) {
        if (!wait_out_brief_lock(&wait, GetLastError())) return false;
    }
    return true;
}

// Creates the partial file for entry_path and opens it for writing: a new
// file under a fresh name, moved onto the partial name. The move replaces a
// leftover there, or a link, never writing through it. Returns false when
// the folder takes no new file.
static bool open_partial_file(const wunit* entry_path) {
    static wunit fresh[kPathCapacityUnits];
    BriefLockWait wait = {};
    for (unsigned attempt = 0; attempt < kFreshNameAttempts;) {
        fresh_sibling_path(fresh, entry_path, attempt, kFreshNameSuffix);
        // CREATE_NEW never opens what is there already, a link included.
        // Delete sharing lets the move below rename the open file.
        g_write_file = CreateFileW(fresh, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (g_write_file != INVALID_HANDLE_VALUE) break;
        DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS) attempt++;
        else if (!wait_out_brief_lock(&wait, code)) return false;
    }
    if (g_write_file == INVALID_HANDLE_VALUE) return false;
    sibling_path(g_write_path, entry_path, kPartialName);
    if (!move_file(fresh, g_write_path, MOVEFILE_REPLACE_EXISTING)) {
        wide_copy(g_write_path, kPathCapacityUnits, fresh, "the entry path");
        remove_partial_file();
        return false;
    }
    return true;
}

// The file at entry_path is in use and cannot be replaced, as the files of a
// running older version are on Windows; it can still be renamed. It is
// renamed aside within its folder under a name of the launcher's own (never
// an entry's: payloads cannot name "~vortel-onefile" files), where the
// running program keeps it and a later start removes it, and the partial
// file takes its name. Only a plain file is moved aside: under Wine
// renaming a link would move what it points to.
static bool set_aside_and_replace(const wunit* target_directory, const wunit* entry_path) {
    static wunit aside[kPathCapacityUnits];
    PlainRoot root;
    plain_root(&root, target_directory);
    if (!is_plain_file(&root, entry_path)) return false;
    // Its size and last write go into the name: the running program may
    // still change it, and then it is the program's, never removed.
    WIN32_FILE_ATTRIBUTE_DATA found;
    if (!GetFileAttributesExW(entry_path, GetFileExInfoStandard, &found)) return false;
    wunit suffix[kSetAsideSuffixUnits + 1];
    set_aside_suffix(suffix, ((uint64_t)found.nFileSizeHigh << 32) | found.nFileSizeLow,
                     ((uint64_t)found.ftLastWriteTime.dwHighDateTime << 32) | found.ftLastWriteTime.dwLowDateTime);
    for (unsigned attempt = 0; attempt < kFreshNameAttempts; attempt++) {
        fresh_sibling_path(aside, entry_path, attempt, "");
        wide_append(aside, kPathCapacityUnits, suffix, "the entry path");
        if (MoveFileExW(entry_path, aside, 0)) break;
        if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) return false;
        aside[0] = 0;
    }
    if (aside[0] == 0) return false;
    if (MoveFileExW(g_write_path, entry_path, 0)) return true;
    // The new file could not be moved either (someone holds it): the old
    // one goes back, and the caller waits and tries again.
    MoveFileExW(aside, entry_path, 0);
    return false;
}

// Moves the verified partial file over the entry's name. Renaming replaces
// a link there instead of writing through it. A file in use is set aside
// first, so that an update over a running version costs no pause; only when
// that fails too is a brief hold waited out.
static bool move_into_place(const wunit* target_directory, const wunit* entry_path) {
    BriefLockWait wait = {};
    for (;;) {
        if (MoveFileExW(g_write_path, entry_path, MOVEFILE_REPLACE_EXISTING)) return true;
        DWORD code = GetLastError();
        if (is_brief_lock_error(code) && set_aside_and_replace(target_directory, entry_path)) return true;
        if (!wait_out_brief_lock(&wait, code)) return false;
    }
}

// A failed write or close: the partial file goes, then the report.
[[noreturn]] static void fail_unpack(DWORD code) {
    remove_partial_file();
    if (g_writing_entry != nullptr) report_system_error_at(kMessageUnpack, (long)code, g_writing_entry);
    report_system_error(kMessageUnpack, (long)code);
}

// Writes size bytes of the entry's data into the open partial file,
// checking every count and the data's checksum, and closes it.
static void write_partial_file(PayloadStream* stream, uint64_t size, uint32_t stored_checksum) {
    static unsigned char chunk[kCopyChunkBytes];
    uint32_t crc = 0;
    while (size > 0) {
        uint64_t n = size < kCopyChunkBytes ? size : kCopyChunkBytes;
        read_entry_data(stream, chunk, n);
        crc = crc32_update(crc, chunk, n);
        DWORD written = 0;
        if (!WriteFile(g_write_file, chunk, (DWORD)n, &written, nullptr)) fail_unpack(GetLastError());
        // A full disk can make a write come back short with no error at all.
        if (written != n) fail_unpack(ERROR_DISK_FULL);
        size -= n;
    }
    // The data did not come out as packed: the payload is damaged.
    if (!data_matches_checksum(crc, stored_checksum)) {
        remove_partial_file();
        report_error(kMessageDecode);
    }
    HANDLE written_file = g_write_file;
    g_write_file = INVALID_HANDLE_VALUE;
    stamp_last_write(written_file, g_pass_write_time);
    if (!CloseHandle(written_file)) fail_unpack(GetLastError());
}

// Writes the entry's data to the partial file, then moves it over the
// entry's name. Until that move the entry's name keeps whatever it held, so
// a pass that is killed or fails never leaves a file there that did not
// verify.
static void write_entry(PayloadStream* stream, const wunit* entry_path, uint64_t size, uint32_t stored_checksum,
                        const wunit* target_directory, const wunit* name, const OldFiles* old) {
    // A file of an earlier version where this entry needs a folder, or a
    // folder of its files where this entry is a file, is cleared first.
    bool parents = create_parent_directories(entry_path);
    if (old != nullptr && (!parents || is_directory(entry_path))) {
        clear_way_for_entry(target_directory, name, old->entries, old->pending, old->observed);
        create_parent_directories(entry_path);
    }
    // A failure shows in the open below.
    if (!open_partial_file(entry_path)) report_open_failure(entry_path);
    g_writing_entry = entry_path;
    write_partial_file(stream, size, stored_checksum);
    g_writing_entry = nullptr;
    if (!move_into_place(target_directory, entry_path)) {
        remove_partial_file();
        report_open_failure(entry_path);
    }
    g_write_path[0] = 0;
}

// A file in a folder this start made, written under its own name at once:
// no earlier file can be there to keep, and no record vouches for the
// folder's files before the one written after the pass. One killed midway
// leaves a file the next start's full pass finds short and rewrites. False
// when the name is taken after all (another program's file, or a start that
// made the folder first and was killed): nothing was read then.
static bool write_new_entry(PayloadStream* stream, const wunit* entry_path, uint64_t size, uint32_t stored_checksum) {
    // CREATE_NEW never opens what is there already, a link included.
    g_write_file = CreateFileW(entry_path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_write_file == INVALID_HANDLE_VALUE) return false;
    wide_copy(g_write_path, kPathCapacityUnits, entry_path, "the entry path");
    g_writing_entry = entry_path;
    write_partial_file(stream, size, stored_checksum);
    g_writing_entry = nullptr;
    g_write_path[0] = 0;
    return true;
}

// Whether the earlier record says the launcher wrote this very file: its
// name (folded), its size and checksum.
static bool was_written(const OldFiles* old, const wunit* folded, uint64_t size, uint32_t checksum) {
    const EntryList* lists[] = {old->entries, old->pending};
    for (const EntryList* list : lists) {
        const EntryInfo* found = entry_list_find(list, folded);
        if (found != nullptr && found->written && found->size == size && found->checksum == checksum) return true;
    }
    return false;
}

// Takes the previous version's very file for the entry, when its record
// vouches for it: the data is passed over, nothing written. A
// stored checksum of 0 vouches for nothing.
static bool take_from_previous(PayloadStream* stream, EntryList* entries, size_t index, const wunit* entry_path,
                               uint32_t stored_checksum, ReuseSource* reuse) {
    EntryInfo* entry = &entries->entries[index];
    if (reuse == nullptr || stored_checksum == 0) return false;
    note_before_writing(entries, index);
    if (!take_unchanged_file(reuse, entry_list_key(entries, index), entry->size, entry->checksum, entry_path))
        return false;
    skip_entry_data(stream, entry->size);
    return true;
}

// An entry as a pass over a folder with files in it places it: a file
// already there with the entry's checksum stays (its data is skipped), the
// previous version's unchanged file is taken, any other is written.
static FileOrigin place_entry(PayloadStream* stream, EntryList* entries, size_t index, const wunit* entry_path,
                              uint32_t stored_checksum, const wunit* target_directory, const OldFiles* old,
                              ReuseSource* reuse) {
    static unsigned char checksum_chunk[kChecksumChunkBytes];
    EntryInfo* entry = &entries->entries[index];
    const wunit* name = entry_list_name(entries, index);
    uint64_t size = entry->size;
    // A stored checksum of 0 matches no usable file (those give 1 or
    // more): such an entry is always written, and verifies only when its
    // data's CRC-32 really is 0.
    if (file_checksum_of_size(entry_path, size, checksum_chunk) == stored_checksum && stored_checksum != 0) {
        // Left alone: its data is passed over (decoded and dropped where
        // it shares a frame with other entries). It stays the launcher's
        // only if an earlier pass wrote it; a file found so is the user's.
        skip_entry_data(stream, size);
        bool launchers = old != nullptr && was_written(old, entry_list_key(entries, index), size, entry->checksum);
        return launchers ? kFileFoundLaunchers : kFileFoundUsers;
    }
    if (take_from_previous(stream, entries, index, entry_path, stored_checksum, reuse)) return kFileTaken;
    note_before_writing(entries, index);
    write_entry(stream, entry_path, size, stored_checksum, target_directory, name, old);
    return kFileWritten;
}

// An entry in a folder this start made: taken from the previous version,
// or written under its own name. False when its name is taken after all.
static bool place_fresh_entry(PayloadStream* stream, EntryList* entries, size_t index, const wunit* entry_path,
                              uint32_t stored_checksum, ReuseSource* reuse, FileOrigin* origin) {
    if (take_from_previous(stream, entries, index, entry_path, stored_checksum, reuse)) {
        *origin = kFileTaken;
        return true;
    }
    note_before_writing(entries, index);
    if (!write_new_entry(stream, entry_path, entries->entries[index].size, stored_checksum)) return false;
    *origin = kFileWritten;
    return true;
}

// Writers take files of folders this start made off the pass (the start's
// thread budget, common/processors.h: creating and closing files waits on
// the system far more than it computes). Started at the first such file.
static FileWriters* file_writers() {
    if (!g_writers_tried) {
        g_writers_tried = true;
        g_writers = start_file_writers(threads_for(kWriting), g_pass_write_time);
    }
    return g_writers;
}

// Puts write into list, kept in entry order.
static void insert_in_entry_order(FileWrite** list, FileWrite* write) {
    while (*list != nullptr && (*list)->index < write->index) list = &(*list)->next;
    write->next = *list;
    *list = write;
}

// Takes back what the writers finished: a written file is the launcher's
// from now on; a taken name and the first failure wait to be answered.
static void take_back_writes(FileWriters* writers, bool all) {
    FileWrite* finished = take_finished_writes(writers, all);
    while (finished != nullptr) {
        FileWrite* write = finished;
        finished = finished->next;
        if (write->result == kWriteDone) {
            note_file_origin(&g_pass_entries->entries[write->index], kFileWritten);
            free_file_write(write);
        } else if (write->result == kWriteNameTaken) {
            insert_in_entry_order(&g_names_taken, write);
        } else if (g_failed_write == nullptr || write->index < g_failed_write->index) {
            if (g_failed_write != nullptr) free_file_write(g_failed_write);
            g_failed_write = write;
        } else {
            free_file_write(write);
        }
    }
}

// Answers what the writers gave back as a pass on one thread would have
// met it: in entry order, once every earlier write has finished (so that
// none can fail before it). An entry whose name was taken is placed as any
// entry of a folder with files in it, from the bytes given back; the
// first failed write is reported. With all, every write handed over is
// waited for.
static void answer_writes(FileWriters* writers, PayloadStream* stream, bool all) {
    take_back_writes(writers, all);
    if (g_names_taken == nullptr && g_failed_write == nullptr) return;
    if (!all) take_back_writes(writers, true);
    while (g_names_taken != nullptr && (g_failed_write == nullptr || g_names_taken->index < g_failed_write->index)) {
        FileWrite* write = g_names_taken;
        g_names_taken = write->next;
        g_replay = write->data;
        FileOrigin origin = place_entry(stream, const_cast<EntryList*>(g_pass_entries), write->index, write->path,
                                        write->stored_checksum, g_pass_target, g_pass_old, g_pass_reuse);
        g_replay = nullptr;
        note_file_origin(&g_pass_entries->entries[write->index], origin);
        free_file_write(write);
    }
    if (g_failed_write != nullptr) report_system_error_at(kMessageUnpack, (long)g_failed_write->code, g_failed_write->path);
}

// A small entry in a folder this start made: taken from the previous
// version, or read and checked here and handed to the writers. False when
// no writers work: the pass writes it itself.
static bool hand_over_fresh_entry(PayloadStream* stream, EntryList* entries, size_t index, const wunit* entry_path,
                                  uint32_t stored_checksum, ReuseSource* reuse) {
    uint64_t size = entries->entries[index].size;
    if (size > kHandedOverMaxBytes || file_writers() == nullptr) return false;
    if (take_from_previous(stream, entries, index, entry_path, stored_checksum, reuse)) {
        note_file_origin(&entries->entries[index], kFileTaken);
        return true;
    }
    note_before_writing(entries, index);
    FileWrite* write = new_file_write(index, entry_path, size);
    write->stored_checksum = stored_checksum;
    read_entry_data(stream, write->data, size);
    // The data did not come out as packed: the payload is damaged.
    if (!data_matches_checksum(crc32_update(0, write->data, size), stored_checksum)) {
        free_file_write(write);
        report_error(kMessageDecode);
    }
    hand_over_write(g_writers, write);
    return true;
}

// A pass that fails leaves no file it wrote in a folder it made: nothing
// but this start could be using them (no record vouches for them yet), and
// a full disk left full would make every next start fail too. The folders
// it made go as well, once empty. Files it replaced elsewhere were written
// whole and verified, and stay. Files it took from the previous version go
// back there, so that the version that worked still starts as it did; one
// that cannot stays noted in the journal, the launcher's for the next start
// to take again or remove.
static void remove_what_the_failed_pass_wrote() {
    remove_partial_file();
    // What the writers were given comes first: a write of an earlier entry
    // that failed is the failure a pass on one thread would have reported
    // (reported now instead, this clean-up running again for it).
    FileWriters* writers = g_writers;
    g_writers = nullptr;
    if (writers != nullptr) {
        set_report_cleanup(remove_what_the_failed_pass_wrote);
        answer_writes(writers, nullptr, true);
        set_report_cleanup(nullptr);
        stop_file_writers(writers);
    }
    static wunit path[kPathCapacityUnits];
    const EntryList* entries = g_pass_entries;
    if (entries == nullptr) return;
    bool kept_taken = false;
    for (size_t i = entries->count; i > 0; i--) {
        const EntryInfo* entry = &entries->entries[i - 1];
        if (!entry->written || !entry_path_of(path, g_pass_target, entry_list_name(entries, i - 1))) continue;
        if (entry->taken) {
            if (g_pass_reuse == nullptr || !give_back_taken_file(g_pass_reuse, entry_list_key(entries, i - 1), path))
                kept_taken = true;
            continue;
        }
        if (parent_directory_is_new(path)) DeleteFileW(path);
    }
    // In a target this start made, nothing it noted is left to know of.
    launcher_file_path(path, g_pass_target, kJournalName);
    if (parent_directory_is_new(path) && !kept_taken) {
        close_journal(g_journal);
        g_journal = nullptr;
        DeleteFileW(path);
    }
    remove_made_directories();
}

void unpack_payload(PayloadStream* stream, const wunit* target_directory, wunit* child_path,
                    EntryList* entries, const OldFiles* old, ReuseSource* reuse, const volatile long* cancel) {
    static wunit name[kNameCapacityUnits];
    static wunit folded[kNameCapacityUnits];
    static wunit entry_path[kPathCapacityUnits];
    TakenNames taken = {};
    g_pass_entries = entries;
    g_pass_target = target_directory;
    g_pass_reuse = reuse;
    g_pass_old = old;
    g_writers_tried = false;
    uint64_t began = file_system_time(target_directory);
    g_pass_write_time = began > kWrittenBeforePass ? began - kWrittenBeforePass : 0;
    g_journal = open_journal(target_directory);
    set_report_cleanup(remove_what_the_failed_pass_wrote);
    child_path[0] = 0;
    uint64_t size;
    uint32_t stored_checksum;
    for (;;) {
        if (cancel != nullptr && *cancel != 0) report_cancelled();
        if (!payload_read_entry_header(stream, name, &size, &stored_checksum)) break;
        // Names decide where files go: only plain relative paths below the
        // target directory are accepted, before anything is written for them.
        if (!entry_name_is_safe(name)) report_error(kMessageDecode);
        // Two entries naming one file, or a file where an earlier entry has
        // a folder (or the reverse), would overwrite each other on every
        // start: the second is refused like any other unusable name.
        fold_entry_name(folded, name);
        size_t other;
        if (take_entry_name(&taken, folded, entries->count, &other) != kNoClash) report_error(kMessageDecode);
        // Listed with the checksum its file gives once written: a stored 0
        // verifies only for data whose CRC-32 is 0, whose file gives 1.
        if (!entry_list_add(entries, name, folded, size, checksum_from_crc(stored_checksum)))
            report_error(kMessageDecode);
        if (!entry_path_of(entry_path, target_directory, name)) report_overflow("the entry path");
        if (child_path[0] == 0) wide_copy(child_path, kPathCapacityUnits, entry_path, "the child path");

        size_t index = entries->count - 1;
        // In a folder this start made, nothing is there to check or keep.
        bool fresh = create_parent_directories(entry_path) && parent_directory_is_new(entry_path);
        if (fresh && hand_over_fresh_entry(stream, entries, index, entry_path, stored_checksum, reuse)) {
            answer_writes(g_writers, stream, false);
            continue;
        }
        FileOrigin origin;
        if (!fresh || !place_fresh_entry(stream, entries, index, entry_path, stored_checksum, reuse, &origin))
            origin = place_entry(stream, entries, index, entry_path, stored_checksum, target_directory, old, reuse);
        note_file_origin(&entries->entries[index], origin);
    }
    if (g_writers != nullptr) {
        answer_writes(g_writers, stream, true);
        stop_file_writers(g_writers);
        g_writers = nullptr;
    }
    set_report_cleanup(nullptr);
    g_pass_entries = nullptr;
    g_pass_reuse = nullptr;
    close_journal(g_journal);
    g_journal = nullptr;
    free_taken_names(&taken);
}
