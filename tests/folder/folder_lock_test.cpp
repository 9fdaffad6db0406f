// The target folder's lock against the real named mutexes of the system.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "folder/folder_lock.h"
#include "tests/common/report_capture.h"

static std::wstring fresh_folder(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + name + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// A thread that takes the folder's lock and ends without letting go, as a
// start killed inside its pass does: the mutex is left abandoned.
static void abandon_lock_of(const std::wstring& folder) {
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* path) -> DWORD { return try_lock_directory(static_cast<const wchar_t*>(path)) != nullptr ? 0 : 1; },
        const_cast<wchar_t*>(folder.c_str()), 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD taken = 9;
    GetExitCodeThread(thread, &taken);
    CloseHandle(thread);
    ASSERT_EQ(taken, 0u);
}

// The next start takes an abandoned lock over and repairs, it does not
// fail; so does the clean-up of another version's folder, which only tries.
TEST(FolderLock, AnAbandonedLockIsTakenOver) {
    std::wstring folder = fresh_folder(L"vortel-abandoned-");
    abandon_lock_of(folder);
    CapturedReport report = CAPTURE_REPORT(lock_target_directory(folder.c_str()););
    EXPECT_FALSE(report.reported) << report.text;
    unlock_target_directory();
    abandon_lock_of(folder);
    void* lock = try_lock_directory(folder.c_str());
    EXPECT_NE(lock, nullptr);
    if (lock != nullptr) unlock_directory(lock);
    RemoveDirectoryW(folder.c_str());
}

// Spellings Windows takes for one folder meet at one mutex; another folder
// has its own.
TEST(FolderLock, OneNamePerFolderHoweverSpelled) {
    std::wstring folder = fresh_folder(L"vortel-Spelled-");
    std::wstring other = fresh_folder(L"vortel-other-");
    std::wstring upper = folder;
    for (wchar_t& c : upper) c = (wchar_t)towupper(c);
    wchar_t short_form[MAX_PATH];
    ASSERT_NE(GetShortPathNameW(folder.c_str(), short_form, MAX_PATH), 0u);
    wunit a[kLockNameCapacityUnits], b[kLockNameCapacityUnits], c[kLockNameCapacityUnits],
        d[kLockNameCapacityUnits], e[kLockNameCapacityUnits];
    target_lock_name(a, folder.c_str());
    target_lock_name(b, upper.c_str());
    target_lock_name(c, short_form);
    target_lock_name(d, (folder + L"\\").c_str());
    target_lock_name(e, other.c_str());
    EXPECT_EQ(std::wstring(a), std::wstring(b));
    EXPECT_EQ(std::wstring(a), std::wstring(c));
    EXPECT_EQ(std::wstring(a), std::wstring(d));
    EXPECT_NE(std::wstring(a), std::wstring(e));
    RemoveDirectoryW(folder.c_str());
    RemoveDirectoryW(other.c_str());
}

// try_lock_directory never waits: while another holds the folder's lock it
// gives nothing at once, and the lock once it is free.
TEST(FolderLock, TryLockGivesNothingWhileAnotherHoldsIt) {
    std::wstring folder = fresh_folder(L"vortel-try-");
    struct Holder {
        const wchar_t* folder;
        HANDLE taken;
        HANDLE release;
    } holder = {folder.c_str(), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* context) -> DWORD {
            Holder* h = static_cast<Holder*>(context);
            void* lock = try_lock_directory(h->folder);
            SetEvent(h->taken);
            WaitForSingleObject(h->release, INFINITE);
            if (lock != nullptr) unlock_directory(lock);
            return lock != nullptr ? 0 : 1;
        },
        &holder, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(holder.taken, INFINITE);
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(try_lock_directory(folder.c_str()), nullptr);
    EXPECT_LT(GetTickCount64() - start, 1000u);
    SetEvent(holder.release);
    WaitForSingleObject(thread, INFINITE);
    DWORD held = 9;
    GetExitCodeThread(thread, &held);
    EXPECT_EQ(held, 0u);
    void* lock = try_lock_directory(folder.c_str());
    EXPECT_NE(lock, nullptr);
    if (lock != nullptr) unlock_directory(lock);
    CloseHandle(thread);
    CloseHandle(holder.taken);
    CloseHandle(holder.release);
    RemoveDirectoryW(folder.c_str());
}
