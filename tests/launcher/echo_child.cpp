// A child program for tests: a windowless GUI-subsystem program, like the
// applications the launcher starts, that reports what it received.
//
// Standard output, one item a line:
//   arg <hex of the UTF-16 units>        for each argument, as the C runtime split them
//   env NAME=<value as UTF-8>            for each variable listed in ECHO_SHOW_ENV (";"-separated)
//   self <own path as UTF-8>
//   parent <process id of the process that started it>
//   stdin <bytes read>                   when ECHO_READ_STDIN is set
//   show <wShowWindow> | show default    the show state it was started with
//   handles <in> <out> <err>             "none" or "some" for each standard handle
//   verify ok | verify bad <name>        when ECHO_VERIFY names a list file
// With ECHO_REPORT_FILE set the report goes to that file instead.
// ECHO_VERIFY: a UTF-8 file of lines "<crc32 hex> <size> <name>", names
// relative to the child's own folder; each file is read whole and checked,
// and a bad one makes the exit code 9.
// stderr gets "echo child on stderr". ECHO_EXIT_CODE sets the exit code,
// ECHO_SLEEP_MS makes it wait first.
// A running program for update tests: ECHO_LOAD_DLL names a DLL beside it to
// load, ECHO_HOLD_FILE a file beside it to keep open (with delete sharing,
// as programs that allow updates do), ECHO_WAIT_FILE a file whose appearance
// it waits for before it ends; it then reads the held file through its
// handle and writes "held <crc32 hex> <size>" as a last line.
// ECHO_WRITE_FILE names a file beside it that it creates, as applications
// create settings or logs in their own folder. ECHO_FIND_FILES names files
// beside it (";"-separated) it looks for as it starts, as a program loading
// every plugin it finds would: "found <name>" or "missing <name>" for each.
// ECHO_OPEN_FOR_WRITING names files beside it (";"-separated) that it opens
// for writing again and again while it waits for ECHO_WAIT_FILE, as a
// program saving its settings would, and then writes "write opens <tried>
// <failed>".
// ECHO_HAND_OFF=<file>: hands off as single-instance programs and
// relaunchers do: starts itself again (same command line, handles and
// environment, with ECHO_WAIT_FILE=<file> instead), writes "handed off
// <pid>" and ends at once; the second process reports and waits.
#include <windows.h>
#include <winternl.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "payload/checksum.h"

static std::string utf8(const wchar_t* s) {
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, &out[0], n, nullptr, nullptr);
    return out;
}

static std::wstring wide(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &out[0], n);
    return out;
}

// Reads every listed file beside the program; "" when all match, else the
// first name that does not.
static std::string verify_files(const wchar_t* list_path, const std::wstring& folder) {
    FILE* list = _wfopen(list_path, L"rb");
    if (list == nullptr) return "(no list)";
    char line[4096];
    std::string bad;
    while (bad.empty() && fgets(line, sizeof line, list) != nullptr) {
        unsigned long crc = 0;
        unsigned long long size = 0;
        int used = 0;
        if (sscanf(line, "%lx %llu %n", &crc, &size, &used) < 2) continue;
        std::string name = line + used;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        // Exclusive of writers: a file someone is still writing fails here.
        HANDLE h = CreateFileW((folder + L"\\" + wide(name)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            bad = name;
            break;
        }
        uint32_t got = 0;
        unsigned long long total = 0;
        static unsigned char buffer[1 << 16];
        DWORD n = 0;
        while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            got = crc32_update(got, buffer, n);
            total += n;
        }
        CloseHandle(h);
        if (total != size || got != crc) bad = name;
    }
    fclose(list);
    return bad;
}

static int hand_off(const wchar_t* wait_file) {
    std::wstring wait = wait_file;
    SetEnvironmentVariableW(L"ECHO_HAND_OFF", nullptr);
    SetEnvironmentVariableW(L"ECHO_WAIT_FILE", wait.c_str());
    wchar_t self[4096];
    DWORD n = GetModuleFileNameW(nullptr, self, 4096);
    if (n == 0 || n >= 4096) return 8;
    std::wstring command = GetCommandLineW();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION second = {};
    if (!CreateProcessW(self, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &second)) return 8;
    printf("handed off %lu\n", (unsigned long)second.dwProcessId);
    fflush(stdout);
    CloseHandle(second.hThread);
    CloseHandle(second.hProcess);
    return 0;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (const wchar_t* wait = _wgetenv(L"ECHO_HAND_OFF")) return hand_off(wait);
    std::string out;
    int verify_failed = 0;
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
    std::wstring own_folder = self;
    own_folder.resize(own_folder.rfind(L'\\'));
    if (const wchar_t* dll = _wgetenv(L"ECHO_LOAD_DLL")) {
        if (LoadLibraryW((own_folder + L"\\" + dll).c_str()) == nullptr) out += "load failed\n";
    }
    // By name alone, through the process's DLL search order.
    if (const wchar_t* dll = _wgetenv(L"ECHO_LOAD_DLL_BY_NAME")) {
        HMODULE module = LoadLibraryW(dll);
        wchar_t found[4096] = L"";
        if (module != nullptr && GetModuleFileNameW(module, found, 4096) - 1 >= 4095) found[0] = 0;
        out += module == nullptr ? std::string("load by name failed\n") : "loaded by name " + utf8(found) + "\n";
    }
    if (const wchar_t* names = _wgetenv(L"ECHO_FIND_FILES")) {
        std::wstring list = names;
        for (size_t start = 0; start <= list.size();) {
            size_t end = list.find(L';', start);
            if (end == std::wstring::npos) end = list.size();
            std::wstring name = list.substr(start, end - start);
            if (!name.empty()) {
                bool found = GetFileAttributesW((own_folder + L"\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
                out += (found ? "found " : "missing ") + utf8(name.c_str()) + "\n";
            }
            start = end + 1;
        }
    }
    if (const wchar_t* name = _wgetenv(L"ECHO_WRITE_FILE")) {
        FILE* made = _wfopen((own_folder + L"\\" + name).c_str(), L"wb");
        if (made != nullptr) {
            fputs("made by the application", made);
            fclose(made);
        }
    }
    HANDLE held = INVALID_HANDLE_VALUE;
    if (const wchar_t* name = _wgetenv(L"ECHO_HOLD_FILE")) {
        held = CreateFileW((own_folder + L"\\" + name).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (held == INVALID_HANDLE_VALUE) out += "hold failed\n";
    }
    if (const wchar_t* list = _wgetenv(L"ECHO_VERIFY")) {
        std::wstring folder = self;
        folder.resize(folder.rfind(L'\\'));
        std::string bad = verify_files(list, folder);
        out += bad.empty() ? "verify ok\n" : "verify bad " + bad + "\n";
        verify_failed = !bad.empty();
    }
    PROCESS_BASIC_INFORMATION basic = {};
    if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic, nullptr) == 0)
        out += "parent " + std::to_string((unsigned long long)basic.InheritedFromUniqueProcessId) + "\n";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    out += (startup.dwFlags & STARTF_USESHOWWINDOW) ? "show " + std::to_string(startup.wShowWindow) + "\n"
                                                     : std::string("show default\n");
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
    if (const wchar_t* wait = _wgetenv(L"ECHO_WAIT_FILE")) {
        const wchar_t* writing = _wgetenv(L"ECHO_OPEN_FOR_WRITING");
        unsigned long tried = 0, failed = 0;
        for (int i = 0; i < 6000 && GetFileAttributesW(wait) == INVALID_FILE_ATTRIBUTES; i++) {
            for (std::wstring names = writing ? writing : L"", name; !names.empty();) {
                size_t end = names.find(L';');
                name = names.substr(0, end);
                names = end == std::wstring::npos ? L"" : names.substr(end + 1);
                HANDLE file = CreateFileW((own_folder + L"\\" + name).c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
                tried++;
                if (file == INVALID_HANDLE_VALUE) failed++;
                else CloseHandle(file);
            }
            Sleep(writing ? 2 : 20);
        }
        if (writing != nullptr) {
            char line[64];
            snprintf(line, sizeof line, "write opens %lu %lu\n", tried, failed);
            fputs(line, stdout);
            fflush(stdout);
        }
    }
    if (held != INVALID_HANDLE_VALUE) {
        static unsigned char buffer[1 << 16];
        uint32_t crc = 0;
        unsigned long long total = 0;
        DWORD got = 0;
        while (ReadFile(held, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            crc = crc32_update(crc, buffer, got);
            total += got;
        }
        char line[64];
        snprintf(line, sizeof line, "held %08x %llu\n", (unsigned)crc, total);
        fputs(line, stdout);
        fflush(stdout);
    }
    if (verify_failed) return 9;
    const wchar_t* code = _wgetenv(L"ECHO_EXIT_CODE");
    return code ? (int)wcstoul(code, nullptr, 10) : 0;
}
