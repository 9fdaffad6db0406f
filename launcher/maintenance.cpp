#include "launcher/maintenance.h"

#include <windows.h>
#include <stdlib.h>

#include "folder/end_of_start.h"
#include "launcher/command_line.h"
#include "launcher/quote.h"
#include "paths/environment.h"

// The role's value: "<launcher's process id>:<its creation time, 16 hex
// digits>:<work>:<folder>". The creation time tells the launcher from a
// later process given its id.
enum : size_t { kRoleCapacityUnits = kPathCapacityUnits + 64, kCommandLineUnits = kPathCapacityUnits + 32 };

static uint64_t creation_time_of(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return ((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime;
}

bool start_maintenance(const wunit* folder, unsigned work) {
    static wunit role[kRoleCapacityUnits], command_line[kCommandLineUnits], system[MAX_PATH];
    role[0] = 0;
    wide_append_decimal(role, kRoleCapacityUnits, GetCurrentProcessId(), "the maintenance role");
    wide_append_unit(role, kRoleCapacityUnits, ':', "the maintenance role");
    wide_append_hex64(role, kRoleCapacityUnits, creation_time_of(GetCurrentProcess()), "the maintenance role");
    wide_append_unit(role, kRoleCapacityUnits, ':', "the maintenance role");
    wide_append_decimal(role, kRoleCapacityUnits, work, "the maintenance role");
    wide_append_unit(role, kRoleCapacityUnits, ':', "the maintenance role");
    wide_append(role, kRoleCapacityUnits, folder, "the maintenance role");
    // The word after the path only names the run for people (and tools)
    // looking at the processes: the role is the environment's.
    command_line[0] = 0;
    append_quoted_argument(command_line, kCommandLineUnits, own_path());
    wide_append_ascii(command_line, kCommandLineUnits, " maintenance", "the maintenance command line");
    UINT system_units = GetSystemDirectoryW(system, MAX_PATH);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // Set for this one start: the child started before never saw it, and
    // the launcher ends soon after.
    env_set(kEnvMaintain, role);
    // Only a run outside the caller's job is sure to outlive the launcher:
    // a CI runner's or a test harness's job kills what is left in it when
    // it closes, and a run killed there would leave its work half done at
    // every start. Where the job lets none break away (CreateProcessW
    // refuses; Wine starts the process inside the job all the same, and
    // cannot say whether the job kills on close), the launcher does the
    // work itself.
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | IDLE_PRIORITY_CLASS;
    bool started = CreateProcessW(own_path(), command_line, nullptr, nullptr, FALSE,
                                  flags | CREATE_BREAKAWAY_FROM_JOB | CREATE_SUSPENDED, nullptr,
                                  system_units > 0 && system_units < MAX_PATH ? system : nullptr, &startup, &process);
    BOOL in_job = FALSE;
    if (started && (!IsProcessInJob(process.hProcess, nullptr, &in_job) || in_job)) {
        TerminateProcess(process.hProcess, 0);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        started = false;
    }
    if (started) ResumeThread(process.hThread);
    env_set(kEnvMaintain, nullptr);
    if (!started) return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

// Reads decimal digits up to stop; false for anything else.
static bool read_decimal(const wunit** at, wunit stop, uint64_t* value) {
    *value = 0;
    const wunit* p = *at;
    if (*p == stop) return false;
    for (; *p != stop; p++) {
        if (*p < '0' || *p > '9') return false;
        *value = *value * 10 + (uint64_t)(*p - '0');
    }
    *at = p + 1;
    return true;
}

static bool read_hex(const wunit** at, wunit stop, uint64_t* value) {
    *value = 0;
    const wunit* p = *at;
    for (int digits = 0; *p != stop; p++, digits++) {
        int v = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : -1;
        if (v < 0 || digits == 16) return false;
        *value = *value << 4 | (uint64_t)v;
    }
    *at = p + 1;
    return true;
}

// The launcher that started the run: its id and creation time.
struct LauncherProcess {
    uint64_t id;
    uint64_t created;
};

// Waits for the launcher to end; at once when it has already.
static void wait_for_launcher(void* context) {
    const LauncherProcess* which = static_cast<const LauncherProcess*>(context);
    HANDLE launcher = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)which->id);
    if (launcher == nullptr) return;
    if (creation_time_of(launcher) == which->created) WaitForSingleObject(launcher, INFINITE);
    CloseHandle(launcher);
}

bool run_maintenance_if_asked(const wunit* sibling_template, const wunit* application) {
    wunit* role = env_get(kEnvMaintain);
    if (role == nullptr) return false;
    env_set(kEnvMaintain, nullptr);
    const wunit* at = role;
    uint64_t id, created, work;
    // A value of no maintenance run's form is no role: the launcher starts
    // its application as ever.
    if (!read_decimal(&at, ':', &id) || !read_hex(&at, ':', &created) || !read_decimal(&at, ':', &work) ||
        at[0] == 0) {
        free(role);
        return false;
    }
    // Its reads and writes wait behind everyone else's.
    SetPriorityClass(GetCurrentProcess(), PROCESS_MODE_BACKGROUND_BEGIN);
    // One run per folder at a time: a second waits for the first.
    LauncherProcess launcher = {id, created};
    run_maintenance_steps(at, (unsigned)work, sibling_template, application, wait_for_launcher, &launcher);
    free(role);
    return true;
}
