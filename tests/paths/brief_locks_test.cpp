/*
 * Feeds error codes to wait_out_brief_lock and checks its answer against the waited time it adds
 * up in BriefLockWait. That struct starts zeroed for each operation and carries the pause state
 * from one call to the next. The last test uses the loop a caller would write: try, read the
 * error, wait, try again, until the file opens or the wait is refused.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "paths/brief_locks.h"

// Which errors are another program's brief hold, and how long one
// operation waits for them.
TEST(BriefLocks, OnlyTheErrorsOfAHoldAreRetried) {
    struct Case { unsigned long code; bool retried; } cases[] = {
        {ERROR_SHARING_VIOLATION, true}, {ERROR_LOCK_VIOLATION, true},   {ERROR_ACCESS_DENIED, true},
        {ERROR_FILE_NOT_FOUND, false},   {ERROR_PATH_NOT_FOUND, false},  {ERROR_DISK_FULL, false},
        {ERROR_INTERNAL_ERROR, false},   {ERROR_ALREADY_EXISTS, false}, {ERROR_INVALID_NAME, false},
        {0, false},
    };
    for (const Case& c : cases) {
        // A fresh wait for each code, so waited_ms shows this call alone: one first pause for a
        // retried error, 0 for one refused without waiting.
        BriefLockWait wait = {};
        EXPECT_EQ(wait_out_brief_lock(&wait, c.code), c.retried) << "error " << c.code;
        EXPECT_EQ(wait.waited_ms, c.retried ? (unsigned long)kBriefLockFirstPauseMs : 0ul) << "error " << c.code;
    }
}

TEST(BriefLocks, PausesGrowToTheLongestAndStopAtTheBudget) {
    BriefLockWait wait = {};
    unsigned long expected_pause = kBriefLockFirstPauseMs, expected_total = 0;
    int tries = 0;
    while (wait_out_brief_lock(&wait, ERROR_SHARING_VIOLATION)) {
        expected_total += expected_pause;
        ASSERT_EQ(wait.waited_ms, expected_total) << "try " << tries;
        // Each pause doubles until the cap. With a first pause of 10 and a longest of 50, the
        // pauses would be 10, 20, 40, 50, 50.
        expected_pause = expected_pause * 2 < kBriefLockLongestPauseMs ? expected_pause * 2 : kBriefLockLongestPauseMs;
        tries++;
    }
    // The last pause may start just below the budget and is not shortened, so the total can pass
    // the budget, but by less than one longest pause.
    EXPECT_GE(wait.waited_ms, (unsigned long)kBriefLockBudgetMs);
    EXPECT_LT(wait.waited_ms, (unsigned long)(kBriefLockBudgetMs + kBriefLockLongestPauseMs));
}

// Takes over the handle it is given: after the thread has started, the test must not close it
// itself.
static DWORD WINAPI close_later(void* handle) {
    Sleep(300);
    CloseHandle(static_cast<HANDLE>(handle));
    return 0;
}

// The real thing: a file held open without sharing gives a sharing
// violation, which is waited out once the holder lets go.
TEST(BriefLocks, ASharingViolationIsWaitedOut) {
    wchar_t folder[MAX_PATH], path[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
    ASSERT_NE(GetTempFileNameW(folder, L"vbl", 0, path), 0u);
    HANDLE held = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    HANDLE opened = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Read at once, before the assertions, since any further system call could replace the error.
    DWORD code = GetLastError();
    ASSERT_EQ(opened, INVALID_HANDLE_VALUE);
    ASSERT_EQ(code, (DWORD)ERROR_SHARING_VIOLATION);
    HANDLE releaser = CreateThread(nullptr, 0, close_later, held, 0, nullptr);
    ASSERT_NE(releaser, nullptr);
    BriefLockWait wait = {};
    // The code is renewed after each try, so an error of another kind ends the loop instead of
    // using up the budget.
    while (opened == INVALID_HANDLE_VALUE && wait_out_brief_lock(&wait, code)) {
        opened = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        code = GetLastError();
    }
    EXPECT_NE(opened, INVALID_HANDLE_VALUE) << "error " << code;
    // Joins the thread before the file is deleted, so the unshared handle is surely closed by
    // then.
    WaitForSingleObject(releaser, INFINITE);
    CloseHandle(releaser);
    if (opened != INVALID_HANDLE_VALUE) CloseHandle(opened);
    DeleteFileW(path);
}
