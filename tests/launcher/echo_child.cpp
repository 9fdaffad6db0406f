// A child program for tests: a windowless GUI-subsystem program, like the
// applications the launcher starts, that reports what it received.
//
// Standard output, one item a line:
//   arg <hex of the UTF-16 units>        for each argument, as the C runtime split them
//   env NAME=<value as UTF-8>            for each variable listed in ECHO_SHOW_ENV (";"-separated)
//   self <own path as UTF-8>
//   parent <process id of the process that started it>
//   stdin <bytes read>                   when ECHO_READ_STDIN is set
//   handles <in> <out> <err>             "none" or "some" for each standard handle
// With ECHO_REPORT_FILE set the report goes to that file instead.
// stderr gets "echo child on stderr". ECHO_EXIT_CODE sets the exit code,
// ECHO_SLEEP_MS makes it wait first.
#include <windows.h>
#include <winternl.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

static std::string utf8(const wchar_t* s) {
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, &out[0], n, nullptr, nullptr);
    return out;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    std::string out;
    for (int i = 0; i < __argc; i++) {
        out += "arg ";
        char hex[8];
        for (const wchar_t* p = __wargv[i]; *p; p++) {
            snprintf(hex, sizeof hex, "%04x", (unsigned)*p);
            out += hex;
        }
        out += "\n";
    }
    if (const wchar_t* names = _wgetenv(L"ECHO_SHOW_ENV")) {
        std::wstring list = names;
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(L';', start);
            if (end == std::wstring::npos) end = list.size();
            std::wstring name = list.substr(start, end - start);
            if (!name.empty()) {
                const wchar_t* value = _wgetenv(name.c_str());
                out += "env " + utf8(name.c_str()) + "=" + (value ? utf8(value) : std::string("(unset)")) + "\n";
            }
            start = end + 1;
        }
    }
    wchar_t self[4096];
    DWORD n = GetModuleFileNameW(nullptr, self, 4096);
    self[n < 4096 ? n : 0] = 0;
    out += "self " + utf8(self) + "\n";
    PROCESS_BASIC_INFORMATION basic = {};
    if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic, nullptr) == 0)
        out += "parent " + std::to_string((unsigned long long)basic.InheritedFromUniqueProcessId) + "\n";
    out += "handles";
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = GetStdHandle(which);
        out += (h == nullptr || h == INVALID_HANDLE_VALUE) ? " none" : " some";
    }
    out += "\n";
    if (_wgetenv(L"ECHO_READ_STDIN")) {
        std::string in;
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, stdin)) > 0) in.append(buffer, got);
        out += "stdin " + in + "\n";
    }
    if (const wchar_t* report = _wgetenv(L"ECHO_REPORT_FILE")) {
        FILE* f = _wfopen(report, L"wb");
        if (f != nullptr) {
            fwrite(out.data(), 1, out.size(), f);
            fclose(f);
        }
    } else {
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
    }
    fputs("echo child on stderr\n", stderr);
    fflush(stderr);
    if (const wchar_t* ms = _wgetenv(L"ECHO_SLEEP_MS")) Sleep(_wtoi(ms));
    const wchar_t* code = _wgetenv(L"ECHO_EXIT_CODE");
    return code ? (int)wcstoul(code, nullptr, 10) : 0;
}
