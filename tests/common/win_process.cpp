/*
 * Runs a child process with its three standard streams on pipes and returns its output and exit
 * code. Two threads drain output and error while the calling thread writes the input, closes it
 * and waits, so a full output pipe cannot stall the child. Only after both readers have joined are
 * the texts folded to LF line ends. Two helpers give the test program's folder and UTF-8 text for
 * messages.
 */
#include "tests/common/win_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

static void read_all(HANDLE pipe, std::string* into) {
    char buffer[4096];
    DWORD n;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) into->append(buffer, n);
}

// Drops only a CR directly before an LF, so a lone CR stays: "a\r\r\nb" becomes "a\r\nb".
std::string fold_line_ends(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out += s[i];
    }
    return out;
}

ProcessResult run_process(const std::wstring& application, const std::wstring& command_line,
                          const std::string& input_bytes) {
    ProcessResult result;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0) || !CreatePipe(&out_read, &out_write, &inherit, 0) ||
        !CreatePipe(&err_read, &err_write, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        return result;
    }
    // All pipe ends were created inheritable. If the child inherited in_write, it would hold its
    // own input open and never see end of file.
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into its command line, so it gets a copy.
    std::wstring line = command_line;
    BOOL started = CreateProcessW(application.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &si, &pi);
    // Saved before the closes below, which could replace it.
    DWORD start_error = GetLastError();
    // The child has its own copies by now. If the parent kept a write end open, the readers would
    // never reach end of file.
    CloseHandle(in_read);
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (!started) {
        CloseHandle(in_write);
        CloseHandle(out_read);
        CloseHandle(err_read);
        ADD_FAILURE() << "CreateProcessW failed for " << narrow(application) << ": " << start_error;
        return result;
    }
    std::thread out_reader(read_all, out_read, &result.out);
    std::thread err_reader(read_all, err_read, &result.err);
    DWORD written;
    if (!input_bytes.empty()) WriteFile(in_write, input_bytes.data(), (DWORD)input_bytes.size(), &written, nullptr);
    // Gives the child end of file; one that reads to the end would otherwise not exit, and the
    // wait below would not return.
    CloseHandle(in_write);
    WaitForSingleObject(pi.hProcess, INFINITE);
    out_reader.join();
    err_reader.join();
    GetExitCodeProcess(pi.hProcess, &result.exit_code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(out_read);
    CloseHandle(err_read);
    result.out = fold_line_ends(result.out);
    result.err = fold_line_ends(result.err);
    return result;
}

std::wstring test_program_dir() {
    wchar_t path[4096];
    DWORD n = GetModuleFileNameW(nullptr, path, 4096);
    std::wstring s(path, n);
    return s.substr(0, s.rfind(L'\\'));
}

std::string narrow(const std::wstring& s) {
    // The first call only measures, the second fills. The length is passed explicitly, so no
    // terminator is counted; empty input measures 0 and stays empty.
    int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), (int)s.size(), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.c_str(), (int)s.size(), &out[0], n, nullptr, nullptr);
    return out;
}
