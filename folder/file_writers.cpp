#include "folder/file_writers.h"

#include <windows.h>
#include <stdlib.h>

#include "common/processors.h"
#include "diagnostics/messages.h"
#include "diagnostics/report.h"

// What may be handed over and not yet written: enough to keep every
// writer busy, bounded in memory.
enum : size_t { kMostHandedOver = 256 };
enum : uint64_t { kMostHandedOverBytes = 32u << 20 };

// Shared by the pass (which hands writes over and takes them back) and the
// writers, under lock: the queue, the finished list and the counts. The
// threads and the stamp are set before the writers start and read only
// then. A write belongs to whoever holds it: the queue's (under lock), one
// writer's while it writes, the finished list's, then the pass's again.
struct FileWriters {
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE work_ready;    // a write was queued, or the writers are to stop
    CONDITION_VARIABLE room_or_done;  // a write finished
    FileWrite* queue_head;
    FileWrite* queue_tail;
    FileWrite* finished;
    size_t in_flight;        // handed over, not yet finished
    uint64_t bytes_in_flight;
    bool stopping;
    uint64_t stamp;
    HANDLE threads[kMostWriters];
    size_t thread_count;
};

// CREATE_NEW never opens what is there already, a link included. A name
// that cannot be created goes back to the pass unwritten, which places the
// entry as a pass on one thread does; a failed write or close leaves no
// file.
static void write_one(const FileWriters* writers, FileWrite* write) {
    HANDLE file = CreateFileW(write->path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        write->result = kWriteNameTaken;
        write->code = GetLastError();
        return;
    }
    DWORD written = 0;
    bool ok = write->size == 0 || WriteFile(file, write->data, (DWORD)write->size, &written, nullptr);
    DWORD code = ok ? 0 : GetLastError();
    // A full disk can make a write come back short with no error at all.
    if (ok && write->size != 0 && written != write->size) ok = false, code = ERROR_DISK_FULL;
    if (ok) stamp_last_write(file, writers->stamp);
    if (!CloseHandle(file) && ok) ok = false, code = GetLastError();
    if (!ok) DeleteFileW(write->path);
    write->result = ok ? kWriteDone : kWriteFailed;
    write->code = code;
    free(write->data);
    write->data = nullptr;
}

static DWORD WINAPI write_in_turn(void* context) {
    FileWriters* writers = static_cast<FileWriters*>(context);
    for (;;) {
        EnterCriticalSection(&writers->lock);
        while (writers->queue_head == nullptr && !writers->stopping)
            SleepConditionVariableCS(&writers->work_ready, &writers->lock, INFINITE);
        FileWrite* write = writers->queue_head;
        if (write != nullptr) {
            writers->queue_head = write->next;
            if (writers->queue_head == nullptr) writers->queue_tail = nullptr;
        }
        LeaveCriticalSection(&writers->lock);
        if (write == nullptr) return 0;
        write_one(writers, write);
        EnterCriticalSection(&writers->lock);
        write->next = writers->finished;
        writers->finished = write;
        writers->in_flight--;
        writers->bytes_in_flight -= write->size;
        WakeAllConditionVariable(&writers->room_or_done);
        LeaveCriticalSection(&writers->lock);
    }
}

void stamp_last_write(void* file, uint64_t write_time) {
    if (write_time == 0) return;
    FILETIME time = {(DWORD)write_time, (DWORD)(write_time >> 32)};
    SetFileTime(file, nullptr, nullptr, &time);
}

FileWriters* start_file_writers(size_t threads, uint64_t write_time) {
    if (threads > kMostWriters) threads = kMostWriters;
    if (threads < 2) return nullptr;
    FileWriters* writers = static_cast<FileWriters*>(calloc(1, sizeof(FileWriters)));
    if (writers == nullptr) return nullptr;
    InitializeCriticalSection(&writers->lock);
    InitializeConditionVariable(&writers->work_ready);
    InitializeConditionVariable(&writers->room_or_done);
    writers->stamp = write_time;
    for (size_t i = 0; i < threads; i++) {
        HANDLE thread = CreateThread(nullptr, 64 * 1024, write_in_turn, writers, 0, nullptr);
        if (thread != nullptr) writers->threads[writers->thread_count++] = thread;
    }
    if (writers->thread_count < 2) {
        stop_file_writers(writers);
        return nullptr;
    }
    return writers;
}

FileWrite* new_file_write(size_t index, const wunit* path, uint64_t size) {
    FileWrite* write = static_cast<FileWrite*>(calloc(1, sizeof(FileWrite)));
    if (write == nullptr) report_error(kMessageNoMemory);
    write->path = static_cast<wunit*>(malloc(sizeof(wunit) * kPathCapacityUnits));
    write->data = static_cast<unsigned char*>(malloc(size > 0 ? (size_t)size : 1));
    if (write->path == nullptr || write->data == nullptr) report_error(kMessageNoMemory);
    wide_copy(write->path, kPathCapacityUnits, path, "the entry path");
    write->index = index;
    write->size = size;
    return write;
}

void free_file_write(FileWrite* write) {
    free(write->data);
    free(write->path);
    free(write);
}

void hand_over_write(FileWriters* writers, FileWrite* write) {
    write->next = nullptr;
    EnterCriticalSection(&writers->lock);
    while (writers->in_flight >= kMostHandedOver ||
           (writers->in_flight > 0 && writers->bytes_in_flight + write->size > kMostHandedOverBytes))
        SleepConditionVariableCS(&writers->room_or_done, &writers->lock, INFINITE);
    if (writers->queue_tail != nullptr) writers->queue_tail->next = write;
    else writers->queue_head = write;
    writers->queue_tail = write;
    writers->in_flight++;
    writers->bytes_in_flight += write->size;
    WakeConditionVariable(&writers->work_ready);
    LeaveCriticalSection(&writers->lock);
}

FileWrite* take_finished_writes(FileWriters* writers, bool all) {
    EnterCriticalSection(&writers->lock);
    while (all && writers->in_flight > 0)
        SleepConditionVariableCS(&writers->room_or_done, &writers->lock, INFINITE);
    FileWrite* finished = writers->finished;
    writers->finished = nullptr;
    LeaveCriticalSection(&writers->lock);
    return finished;
}

void stop_file_writers(FileWriters* writers) {
    EnterCriticalSection(&writers->lock);
    writers->stopping = true;
    WakeAllConditionVariable(&writers->work_ready);
    LeaveCriticalSection(&writers->lock);
    // The writers finish the queue before they end.
    if (writers->thread_count > 0) WaitForMultipleObjects((DWORD)writers->thread_count, writers->threads, TRUE, INFINITE);
    for (size_t i = 0; i < writers->thread_count; i++) CloseHandle(writers->threads[i]);
    for (FileWrite* write = writers->finished; write != nullptr;) {
        FileWrite* next = write->next;
        free_file_write(write);
        write = next;
    }
    DeleteCriticalSection(&writers->lock);
    free(writers);
}
