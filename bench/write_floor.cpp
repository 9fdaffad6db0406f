// The floor for writing an application's files under Wine: a plain Windows
// program that writes the files of SOURCE into TARGET one by one, from
// memory, with nothing checked (CreateDirectoryW, CreateFileW, WriteFile,
// CloseHandle). The files are read into memory first, untimed; the writing
// is timed inside the program and printed as "write <seconds> files <n>".
// With THREADS above 1 the files are dealt out to that many threads, each
// creating and writing its share (the folders are made first), to measure
// whether Wine gains from writing on more than one thread.
//
// usage: write_floor SOURCE TARGET [THREADS]
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

struct File {
    std::wstring name;  // below SOURCE and TARGET
    std::vector<char> data;
};

static double now() {
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return (double)counter.QuadPart / frequency.QuadPart;
}

static void read_tree(const std::wstring& root, const std::wstring& below, std::vector<File>* files,
                      std::vector<std::wstring>* folders) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((root + below + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring path = below + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            folders->push_back(path);
            read_tree(root, path, files, folders);
            continue;
        }
        File file;
        file.name = path;
        HANDLE handle = CreateFileW((root + path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) exit(2);
        LARGE_INTEGER length;
        GetFileSizeEx(handle, &length);
        file.data.resize((size_t)length.QuadPart);
        DWORD got = 0;
        if (length.QuadPart > 0 && (!ReadFile(handle, file.data.data(), (DWORD)length.QuadPart, &got, nullptr) ||
                                    got != length.QuadPart))
            exit(2);
        CloseHandle(handle);
        files->push_back(std::move(file));
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

struct Share {
    const std::vector<File>* files;
    const std::wstring* target;
    size_t first, step;
    bool ok;
};

static DWORD WINAPI write_share(void* context) {
    Share* share = static_cast<Share*>(context);
    for (size_t i = share->first; i < share->files->size(); i += share->step) {
        const File& file = (*share->files)[i];
        HANDLE handle = CreateFileW((*share->target + file.name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        if (handle == INVALID_HANDLE_VALUE ||
            (!file.data.empty() &&
             !WriteFile(handle, file.data.data(), (DWORD)file.data.size(), &written, nullptr)) ||
            !CloseHandle(handle))
            share->ok = false;
    }
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 3 || argc > 4) return 1;
    std::wstring source = argv[1], target = argv[2];
    size_t threads = argc == 4 ? (size_t)_wtoi(argv[3]) : 1;
    if (threads < 1 || threads > 64) return 1;
    std::vector<File> files;
    std::vector<std::wstring> folders;
    read_tree(source, L"", &files, &folders);

    double start = now();
    if (!CreateDirectoryW(target.c_str(), nullptr)) return 3;
    std::vector<Share> shares(threads);
    for (size_t t = 0; t < threads; t++) shares[t] = Share{&files, &target, t, threads, true};
    if (threads == 1) {
        // One by one, each folder made as its first file needs it, as an
        // unpacker reading one stream does.
        std::wstring last;
        for (const File& file : files) {
            std::wstring folder = file.name.substr(0, file.name.rfind(L'\\'));
            if (!folder.empty() && folder != last) CreateDirectoryW((target + folder).c_str(), nullptr);
            last = folder;
            Share one = {&files, &target, (size_t)(&file - files.data()), files.size(), true};
            write_share(&one);
            if (!one.ok) return 4;
        }
    } else {
        for (const std::wstring& folder : folders) CreateDirectoryW((target + folder).c_str(), nullptr);
        std::vector<HANDLE> running;
        for (Share& share : shares) running.push_back(CreateThread(nullptr, 0, write_share, &share, 0, nullptr));
        WaitForMultipleObjects((DWORD)running.size(), running.data(), TRUE, INFINITE);
        for (const Share& share : shares) {
            if (!share.ok) return 4;
        }
    }
    printf("write %.3f files %u\n", now() - start, (unsigned)files.size());
    return 0;
}
