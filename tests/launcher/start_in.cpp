// Test program: start_in DIR COMMAND_LINE makes DIR its current directory
// and starts COMMAND_LINE as it stands (no application name, so a relative
// program name is found from DIR), with its own standard handles; waits and
// ends with the child's exit code. With START_IN_STATUS_FILE set, it also
// writes that code there first, in decimal: the status as Windows gives it
// to a parent. (Wine's server kills a Unix process that is still ending
// half a second after it let go of the server, and its Linux parent then
// sees signal 9 where any Windows parent sees the exit code.) With
// START_IN_JOB=kill, the child runs in a job that kills its processes when
// closed and lets none break away, closed once the child has ended, as CI
// runners and test harnesses run their steps.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (__argc != 3) return 120;
    if (!SetCurrentDirectoryW(__wargv[1])) return 123;
    std::wstring line = __wargv[2];
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    wchar_t job_kind[16];
    DWORD job_units = GetEnvironmentVariableW(L"START_IN_JOB", job_kind, 16);
    HANDLE job = nullptr;
    if (job_units > 0 && job_units < 16 && lstrcmpW(job_kind, L"kill") == 0) {
        job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (job == nullptr ||
            !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
            return 125;
    }
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, job != nullptr ? CREATE_SUSPENDED : 0, nullptr,
                        nullptr, &si, &pi))
        return 121;
    if (job != nullptr) {
        if (!AssignProcessToJobObject(job, pi.hProcess)) return 126;
        ResumeThread(pi.hThread);
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 122;
    GetExitCodeProcess(pi.hProcess, &code);
    if (job != nullptr) CloseHandle(job);
    wchar_t status_file[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"START_IN_STATUS_FILE", status_file, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        char text[16];
        int n = wsprintfA(text, "%lu", code);
        HANDLE file = CreateFileW(status_file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        if (file == INVALID_HANDLE_VALUE || !WriteFile(file, text, (DWORD)n, &written, nullptr) || written != (DWORD)n)
            return 124;
        CloseHandle(file);
    }
    return (int)code;
}
