#include "folder/in_use.h"

#include <windows.h>

#include "folder/entry_paths.h"
#include "folder/folder_lock.h"
#include "folder/plain_file.h"


void* hold_in_use_marker(const wunit* folder) {
    wunit path[kPathCapacityUnits];
    launcher_file_path(path, folder, kInUseName);
    // Starts of one version share it: each opens it with the same sharing.
    HANDLE marker = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_HIDDEN, nullptr);
    return marker == INVALID_HANDLE_VALUE ? nullptr : marker;
}

void let_go_of_in_use_marker(void* marker) {
    if (marker != nullptr) CloseHandle(marker);
}

bool take_unused_marker(PlainRoot* root, const wunit* folder) {
    wunit marker[kPathCapacityUnits];
    launcher_file_path(marker, folder, kInUseName);
    return GetFileAttributesW(marker) == INVALID_FILE_ATTRIBUTES || remove_plain_file(root, marker);
}

bool in_use_marker_is_free(const wunit* folder) {
    wunit marker[kPathCapacityUnits];
    launcher_file_path(marker, folder, kInUseName);
    // Starts hold it without delete sharing: opening it for deletion fails
    // while one does.
    HANDLE opened = CreateFileW(marker, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    CloseHandle(opened);
    return true;
}

// "Local\vortel-onefile-job-" and the key of the folder's lock name, so
// that every spelling of the folder meets at one job.
static void folder_job_name(wunit* name, const wunit* folder) {
    static const char kLockPrefix[] = "Local\\vortel-onefile-";
    wunit lock[kLockNameCapacityUnits];
    if (!locked_folder_name(folder, lock)) target_lock_name(lock, folder);
    name[0] = 0;
    wide_append_ascii(name, kLockNameCapacityUnits + 8, kLockPrefix, "the job name");
    wide_append_ascii(name, kLockNameCapacityUnits + 8, "job-", "the job name");
    wide_append(name, kLockNameCapacityUnits + 8, lock + sizeof kLockPrefix - 1, "the job name");
}

void* open_folder_job(const wunit* folder) {
    wunit name[kLockNameCapacityUnits + 8];
    folder_job_name(name, folder);
    HANDLE job = CreateJobObjectW(nullptr, name);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

bool folder_job_is_busy(const wunit* folder) {
    wunit name[kLockNameCapacityUnits + 8];
    folder_job_name(name, folder);
    // Gone with its last process and its last handle: nobody uses it.
    HANDLE job = OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, name);
    if (job == nullptr) return false;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    bool busy = !QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                           nullptr) ||
                accounting.ActiveProcesses > 0;
    CloseHandle(job);
    return busy;
}
