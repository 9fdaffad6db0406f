// Quillbeam: the sample application that the demo packs into one file.
//
// A windowless GUI-subsystem program, like the applications the launcher
// carries: it loads a library from beside itself, reads its data files, and
// writes what it received (its own path, arguments, the launcher's
// variables) to standard output so the mechanism can be watched.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

typedef const char* (*GreetingFunction)(void);

static void show_variable(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    wprintf(L"%ls=%ls\n", name, value != nullptr ? value : L"(unset)");
}

static void show_file(const wchar_t* folder, const wchar_t* relative) {
    wchar_t path[4096];
    _snwprintf(path, 4096, L"%ls\\%ls", folder, relative);
    path[4095] = 0;
    FILE* f = _wfopen(path, L"rb");
    if (f == nullptr) {
        wprintf(L"data %ls: missing\n", relative);
        return;
    }
    char line[256] = {0};
    if (fgets(line, sizeof line, f) == nullptr) line[0] = 0;
    fclose(f);
    for (char* p = line; *p; p++) if (*p == '\r' || *p == '\n') *p = 0;
    wprintf(L"data %ls: %hs\n", relative, line);
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t self[4096];
    DWORD n = GetModuleFileNameW(nullptr, self, 4096);
    if (n == 0 || n >= 4096) return 1;
    wprintf(L"Quillbeam running from %ls\n", self);
    for (int i = 0; i < __argc; i++) wprintf(L"argv[%d]=%ls\n", i, __wargv[i]);
    show_variable(L"VORTEL_ONEFILE_PARENT");
    show_variable(L"VORTEL_ONEFILE_DIRECTORY");
    show_variable(L"VORTEL_ORIGINAL_ARGV0");

    wchar_t* slash = wcsrchr(self, L'\\');
    if (slash != nullptr) *slash = 0;
    HMODULE core = LoadLibraryW(L"quillcore.dll");  // found beside the exe
    GreetingFunction greeting = core ? (GreetingFunction)(void*)GetProcAddress(core, "quillcore_greeting") : nullptr;
    wprintf(L"quillcore.dll: %hs\n", greeting ? greeting() : "not loaded");
    show_file(self, L"data\\greeting.txt");
    show_file(self, L"data\\locale\\en.txt");
    fflush(stdout);
    return 0;
}
