// The floor for listing an application's folders under Wine: a plain
// Windows program that lists every folder under ROOT the way an ordinary
// program would (FindFirstFileExW, basic information, large fetch),
// counting the files, and prints "list <seconds> files <n> folders <n>",
// the listing timed inside the program.
//
// usage: listing_floor ROOT
#include <windows.h>
#include <stdio.h>

#include <string>
#include <vector>

static double now() {
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return (double)counter.QuadPart / frequency.QuadPart;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: listing_floor ROOT\n");
        return 2;
    }
    double start = now();
    std::vector<std::wstring> folders = {argv[1]};
    unsigned long long files = 0, listed = 0;
    while (!folders.empty()) {
        std::wstring folder = folders.back();
        folders.pop_back();
        listed++;
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                       nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (find == INVALID_HANDLE_VALUE) continue;
        do {
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0)
                    folders.push_back(folder + L"\\" + found.cFileName);
            } else {
                files++;
            }
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    printf("list %.6f files %llu folders %llu\n", now() - start, files, listed);
    return 0;
}
