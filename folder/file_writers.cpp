#include "folder/file_writers.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

enum : size_t { kWriterSlots = 64 };
// Measured under Wine on two cores: two writers halve the time of one,
// four gain nothing more.
enum : unsigned { kWriterThreads = 2 };

struct WriteSlot {
    wunit* path;
    unsigned char* data;
    uint64_t size;
    size_t tag;
    WriteOutcome outcome;
    DWORD code;
    bool ended;
};

// Slots are used in turn: handed over by the pass, begun by a writer, given
// back to the pass in the order they were handed over.
struct Writers {
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    WriteSlot slots[kWriterSlots];
    uint64_t handed;
    uint64_t begun;
    uint64_t taken;
    uint64_t bytes;  // data of the slots handed over and not given back
    unsigned busy;   // writers in the middle of a file
    bool started;
};

// Zero-initialized, as SRWLOCK_INIT and CONDITION_VARIABLE_INIT are.
static Writers g_writers;

// Creates the file only where nothing is, and removes it again when it
// could not be written whole: what a writer leaves is complete or absent.
static void write_slot(WriteSlot* slot) {
    slot->outcome = kWriteNotCreated;
    // Without memory for the path the file is given back unwritten, and the
    // pass writes it itself.
    if (slot->path == nullptr) {
        slot->code = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    HANDLE file = CreateFileW(slot->path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        slot->code = GetLastError();
        return;
    }
    DWORD written = 0;
    DWORD code = 0;
    if (slot->size > 0 && !WriteFile(file, slot->data, (DWORD)slot->size, &written, nullptr)) code = GetLastError();
    // A full disk can make a write come back short with no error at all.
    else if (written != slot->size) code = ERROR_DISK_FULL;
    if (!CloseHandle(file) && code == 0) code = GetLastError();
    if (code != 0) DeleteFileW(slot->path);
    slot->code = code;
    slot->outcome = code == 0 ? kWriteDone : kWriteFailed;
}

static DWORD WINAPI run_writer(void*) {
    Writers* w = &g_writers;
    AcquireSRWLockExclusive(&w->lock);
    for (;;) {
        while (w->begun == w->handed) SleepConditionVariableSRW(&w->changed, &w->lock, INFINITE, 0);
        WriteSlot* slot = &w->slots[w->begun % kWriterSlots];
        w->begun++;
        w->busy++;
        ReleaseSRWLockExclusive(&w->lock);
        write_slot(slot);
        AcquireSRWLockExclusive(&w->lock);
        slot->ended = true;
        w->busy--;
        WakeAllConditionVariable(&w->changed);
    }
}

bool start_file_writers() {
    Writers* w = &g_writers;
    if (w->started) return true;
    for (unsigned i = 0; i < kWriterThreads; i++) {
        HANDLE thread = CreateThread(nullptr, 0, run_writer, nullptr, 0, nullptr);
        if (thread == nullptr) break;
        CloseHandle(thread);
        w->started = true;
    }
    return w->started;
}

bool writers_have_room(uint64_t size) {
    Writers* w = &g_writers;
    AcquireSRWLockExclusive(&w->lock);
    uint64_t outstanding = w->handed - w->taken;
    bool room = outstanding < kWriterSlots && (outstanding == 0 || w->bytes + size <= kWriterBytesInFlight);
    ReleaseSRWLockExclusive(&w->lock);
    return room;
}

void hand_over_file(const wunit* path, unsigned char* data, uint64_t size, size_t tag) {
    Writers* w = &g_writers;
    size_t bytes = (wide_length(path) + 1) * sizeof(wunit);
    wunit* copy = static_cast<wunit*>(malloc(bytes));
    if (copy != nullptr) memcpy(copy, path, bytes);
    AcquireSRWLockExclusive(&w->lock);
    WriteSlot* slot = &w->slots[w->handed % kWriterSlots];
    *slot = WriteSlot{copy, data, size, tag, kWriteNotCreated, 0, false};
    w->handed++;
    w->bytes += size;
    WakeAllConditionVariable(&w->changed);
    ReleaseSRWLockExclusive(&w->lock);
}

bool take_finished_write(bool wait, FinishedWrite* finished) {
    Writers* w = &g_writers;
    AcquireSRWLockExclusive(&w->lock);
    bool found = false;
    while (w->taken < w->handed) {
        WriteSlot* slot = &w->slots[w->taken % kWriterSlots];
        if (!slot->ended) {
            if (!wait) break;
            SleepConditionVariableSRW(&w->changed, &w->lock, INFINITE, 0);
            continue;
        }
        *finished = FinishedWrite{slot->tag, slot->outcome, slot->code, slot->data, slot->size};
        free(slot->path);
        slot->path = nullptr;
        w->bytes -= slot->size;
        w->taken++;
        found = true;
        WakeAllConditionVariable(&w->changed);
        break;
    }
    ReleaseSRWLockExclusive(&w->lock);
    return found;
}

void finish_handed_writes() {
    Writers* w = &g_writers;
    AcquireSRWLockExclusive(&w->lock);
    while (w->begun < w->handed || w->busy > 0) SleepConditionVariableSRW(&w->changed, &w->lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&w->lock);
}
