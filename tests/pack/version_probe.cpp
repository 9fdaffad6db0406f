// Test program: a file's version information as Windows itself reads it
// (GetFileVersionInfoW, VerQueryValueW), one item a line:
//   fixed <file version a.b.c.d> <product version a.b.c.d>
//   <Key>=<value as UTF-8>   for each standard key present
//   none                     when the file has no version information
#include <windows.h>
#include <stdio.h>

#include <vector>

// The output lists keys in the order of this array, so a reader that compares whole outputs
// depends on it.
static const wchar_t* const kKeys[] = {L"CompanyName",    L"FileDescription", L"FileVersion",      L"InternalName",
                                       L"LegalCopyright", L"LegalTrademarks", L"OriginalFilename", L"ProductName",
                                       L"ProductVersion", L"Comments",        L"PrivateBuild",     L"SpecialBuild"};

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(argv[1], &handle);
    if (size == 0) {
        printf("none\n");
        return 0;
    }
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(argv[1], 0, size, data.data())) return 120;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed != nullptr)
        printf("fixed %u.%u.%u.%u %u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
               HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS), HIWORD(fixed->dwProductVersionMS),
               LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
    WORD* translation = nullptr;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
        length < 4)
        return 0;
    for (const wchar_t* key : kKeys) {
        wchar_t query[128];
        swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation[0], translation[1], key);
        wchar_t* value = nullptr;
        if (!VerQueryValueW(data.data(), query, reinterpret_cast<void**>(&value), &length) || value == nullptr) continue;
        char utf8[4096];
        WideCharToMultiByte(CP_UTF8, 0, value, -1, utf8, sizeof utf8, nullptr, nullptr);
        char name[64];
        WideCharToMultiByte(CP_UTF8, 0, key, -1, name, sizeof name, nullptr, nullptr);
        printf("%s=%s\n", name, utf8);
    }
    return 0;
}
