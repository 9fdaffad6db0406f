#include "launcher/start_child.h"

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "paths/brief_locks.h"

enum : DWORD { kInternalErrorPauseMs = 100 };

// The child created ahead. The main thread sets path, command_line and job
// before the thread starts and reads the rest only after joining it; the
// thread writes child and guard, nothing else.
struct ChildAhead {
    const wunit* path;
    wunit* command_line;
    HANDLE job;
    HANDLE thread;
    PROCESS_INFORMATION child;  // hProcess nullptr when there is none
    HANDLE guard;               // the launcher's own job, ending the child with the launcher
};

static ChildAhead g_ahead = {};

static bool create_suspended(const wunit* path, wunit* command_line, PROCESS_INFORMATION* child) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // The show state the launcher was started with ("start /min", a
    // shortcut's "Run: Minimized") is the application's to honour.
    STARTUPINFOW own = {};
    own.cb = sizeof own;
    GetStartupInfoW(&own);
    if (own.dwFlags & STARTF_USESHOWWINDOW) {
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = own.wShowWindow;
    }
    *child = PROCESS_INFORMATION{};
    return CreateProcessW(path, command_line, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED,
                          nullptr, nullptr, &startup, child) != 0;
}

static void end_suspended(PROCESS_INFORMATION* child) {
    TerminateProcess(child->hProcess, 1);
    WaitForSingleObject(child->hProcess, INFINITE);
    CloseHandle(child->hThread);
    CloseHandle(child->hProcess);
    *child = PROCESS_INFORMATION{};
}

static HANDLE job_ending_with_launcher() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) return job;
    CloseHandle(job);
    return nullptr;
}

static DWORD WINAPI create_child_ahead(void* context) {
    ChildAhead* ahead = static_cast<ChildAhead*>(context);
    HANDLE guard = job_ending_with_launcher();
    if (guard == nullptr) return 0;
    PROCESS_INFORMATION child;
    if (!create_suspended(ahead->path, ahead->command_line, &child)) {
        CloseHandle(guard);
        return 0;
    }
    // The folder's job first: a process already in a job may join only an
    // empty one, which the launcher's own is and the folder's, shared with
    // other starts, need not be. The launcher's then nests inside it. A
    // system that nests no jobs keeps no child ahead.
    if (ahead->job != nullptr) AssignProcessToJobObject(ahead->job, child.hProcess);
    if (!AssignProcessToJobObject(guard, child.hProcess)) {
        end_suspended(&child);
        CloseHandle(guard);
        return 0;
    }
    ahead->child = child;
    ahead->guard = guard;
    return 0;
}

void begin_child_ahead(const wunit* path, wunit* command_line, void* job) {
    g_ahead = ChildAhead{path, command_line, static_cast<HANDLE>(job), nullptr, {}, nullptr};
    g_ahead.thread = CreateThread(nullptr, 64 * 1024, create_child_ahead, &g_ahead, 0, nullptr);
}

// The child ahead once its thread is done, or false for none.
static bool join_child_ahead(PROCESS_INFORMATION* child) {
    if (g_ahead.thread == nullptr) return false;
    WaitForSingleObject(g_ahead.thread, INFINITE);
    CloseHandle(g_ahead.thread);
    g_ahead.thread = nullptr;
    *child = g_ahead.child;
    return child->hProcess != nullptr;
}

void give_up_child_ahead() {
    PROCESS_INFORMATION child;
    if (!join_child_ahead(&child)) return;
    end_suspended(&child);
    CloseHandle(g_ahead.guard);
    g_ahead = ChildAhead{};
}

// The child ahead, let go by the launcher's own job: from now on it
// outlives a launcher that is ended, as a child created now would. False
// (and the child ended) when the job keeps its hold.
static bool let_go_of_child_ahead(PROCESS_INFORMATION* child) {
    if (!join_child_ahead(child)) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    bool let_go = SetInformationJobObject(g_ahead.guard, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    if (!let_go) end_suspended(child);
    CloseHandle(g_ahead.guard);
    g_ahead = ChildAhead{};
    return let_go;
}

HANDLE start_child(const wunit* path, wunit* command_line, void* job) {
    PROCESS_INFORMATION child;
    if (!let_go_of_child_ahead(&child)) {
        // A scanner looking at the new program for a moment is waited out.
        // So is an "internal error", which Wine gives now and then under load.
        BriefLockWait wait = {};
        while (!create_suspended(path, command_line, &child)) {
            DWORD code = GetLastError();
            if (code == ERROR_INTERNAL_ERROR && wait.waited_ms < kBriefLockBudgetMs) {
                Sleep(kInternalErrorPauseMs);
                wait.waited_ms += kInternalErrorPauseMs;
                continue;
            }
            if (!wait_out_brief_lock(&wait, code)) report_system_error(kMessageLaunch, (long)code);
        }
        // Outside the job (a system that refuses it) the child still runs;
        // only its hand-offs then do not keep the folder in use.
        if (job != nullptr) AssignProcessToJobObject(job, child.hProcess);
    }
    // A child that cannot be resumed never ran: a failed launch, said so.
    if (ResumeThread(child.hThread) == (DWORD)-1) {
        DWORD code = GetLastError();
        TerminateProcess(child.hProcess, 1);
        report_system_error(kMessageLaunch, (long)code);
    }
    CloseHandle(child.hThread);
    return child.hProcess;
}
