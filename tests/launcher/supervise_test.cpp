// The console control handler with a real child process. Wine cannot send
// these events to a windowless launcher, so the handler is called directly.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "launcher/supervise.h"
#include "tests/common/win_process.h"

// Starts the echo child, which sleeps ms and then ends with exit_code.
static HANDLE start_sleeper(int ms, int exit_code) {
    SetEnvironmentVariableW(L"ECHO_SLEEP_MS", std::to_wstring(ms).c_str());
    SetEnvironmentVariableW(L"ECHO_EXIT_CODE", std::to_wstring(exit_code).c_str());
    std::wstring application = test_program_dir() + L"\\echo_child.exe";
    std::wstring line = L"echo_child";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    BOOL ok = CreateProcessW(application.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"ECHO_SLEEP_MS", nullptr);
    SetEnvironmentVariableW(L"ECHO_EXIT_CODE", nullptr);
    if (!ok) return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

static double seconds_since(ULONGLONG start) { return (GetTickCount64() - start) / 1000.0; }

static DWORD exit_code(HANDLE process) {
    WaitForSingleObject(process, 10000);
    DWORD code = 12345;
    GetExitCodeProcess(process, &code);
    return code;
}

// A console's Ctrl+C and Ctrl+Break reach the child too: the launcher ends
// only before there is a child, and afterwards keeps waiting for the child's
// own status, also while it ends itself.
TEST(Supervision, InterruptsAreTheChildsOnceItStarted) {
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT})
        EXPECT_EQ(console_control_handler(event), FALSE) << "before a child, event " << event;
    HANDLE child = start_sleeper(60000, 9);
    ASSERT_NE(child, nullptr);
    publish_child(child);
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
        ULONGLONG start = GetTickCount64();
        EXPECT_EQ(console_control_handler(event), TRUE) << "while the child runs, event " << event;
        EXPECT_LT(seconds_since(start), 1.0) << event;
    }
    EXPECT_EQ(WaitForSingleObject(child, 0), (DWORD)WAIT_TIMEOUT);  // never stopped
    withdraw_child();
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT})
        EXPECT_EQ(console_control_handler(event), TRUE) << "during the launcher's end, event " << event;
    TerminateProcess(child, 1);
    CloseHandle(child);
}

TEST(Supervision, ChildThatIgnoresTheEventIsStoppedAfterTheGracePeriod) {
    HANDLE child = start_sleeper(60000, 9);
    ASSERT_NE(child, nullptr);
    publish_child(child);
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(console_control_handler(CTRL_CLOSE_EVENT), FALSE);
    double waited = seconds_since(start);
    EXPECT_GE(waited, 4.5);
    EXPECT_EQ(exit_code(child), 0u);  // terminated with 0, not its own 9
    withdraw_child();
    CloseHandle(child);
}

TEST(Supervision, ChildThatEndsInTimeIsNotTerminated) {
    for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        HANDLE child = start_sleeper(300, 7);
        ASSERT_NE(child, nullptr);
        publish_child(child);
        ULONGLONG start = GetTickCount64();
        EXPECT_EQ(console_control_handler(event), FALSE);
        EXPECT_LT(seconds_since(start), 4.5) << event;
        EXPECT_EQ(exit_code(child), 7u) << event;
        withdraw_child();
        CloseHandle(child);
    }
}

TEST(Supervision, OtherEventsDoNothing) {
    HANDLE child = start_sleeper(60000, 9);
    ASSERT_NE(child, nullptr);
    publish_child(child);
    for (DWORD event : {3ul, 4ul, 7ul}) {
        ULONGLONG start = GetTickCount64();
        EXPECT_EQ(console_control_handler(event), FALSE);
        EXPECT_LT(seconds_since(start), 4.5) << event;
    }
    EXPECT_EQ(WaitForSingleObject(child, 0), (DWORD)WAIT_TIMEOUT);  // still running
    withdraw_child();
    TerminateProcess(child, 1);
    CloseHandle(child);
}

TEST(Supervision, WithdrawWaitsForAHandlerStillUsingTheHandle) {
    HANDLE child = start_sleeper(60000, 9);
    ASSERT_NE(child, nullptr);
    publish_child(child);
    ULONGLONG start = GetTickCount64();
    std::thread handler([] { console_control_handler(CTRL_CLOSE_EVENT); });
    Sleep(300);  // the handler now holds the lock and waits
    withdraw_child();
    double withdrawn_after = seconds_since(start);
    handler.join();
    EXPECT_GE(withdrawn_after, 4.5);
    EXPECT_EQ(exit_code(child), 0u);
    CloseHandle(child);  // safe: the handler is done with it
}
