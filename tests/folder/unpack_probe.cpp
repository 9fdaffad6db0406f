// Test program: unpack_probe PAYLOAD_FILE TARGET_DIR [prepare|content|stopped]
// Without a mode: runs the unpacking pass alone over a payload file and
// prints the child path as UTF-8 ("child <path>").
// "prepare": makes the target folder hold the payload's files as the
// launcher does (the folder's record, the lock, the warm check from
// listings, the full pass with decoding ahead, the record written once the
// files are flushed, once nobody uses the folder), and prints first whether the payload had to be
// decoded ("decoded yes" or "decoded no"). "content": the same with the warm
// check reading every file. "stopped": the same, but the process ends as a
// killed launcher would once the folder is ready, before the end of its
// child (when the record comes to vouch for the files' listings).
// unpack_probe PAYLOAD_FILE TARGET_DIR planted GO_FILE: makes the target
// folder as a start does, prints "made", and waits for GO_FILE to exist
// (meanwhile the test puts files there, as another program racing the
// start would), then runs the pass alone.
// unpack_probe PAYLOAD_FILE TARGET_DIR update TEMPLATE: "prepare" with the
// folders beside the target that TEMPLATE names as other versions (an
// update takes unchanged files from the most recent), then prints "frames
// decoded <count>".
// unpack_probe - TARGET_DIR others TEMPLATE: removes the unused folders of
// other versions beside the target, as a maintenance run does, and
// prints "done".
#include <windows.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "folder/journal.h"
#include "folder/other_folders.h"
#include "folder/prepare.h"
#include "folder/end_of_start.h"
#include "folder/unpack.h"
#include "paths/directories.h"
#include "payload/format.h"
#include "payload/record.h"
#include "payload/stream.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const wchar_t* mode = __argc >= 4 ? __wargv[3] : L"";
    if (__argc == 5 && wcscmp(mode, L"others") == 0) {
        remove_other_folders(__wargv[2], __wargv[4], L"unpack_probe", nullptr);
        printf("done\n");
        return 0;
    }
    bool planted = __argc == 5 && wcscmp(mode, L"planted") == 0;
    bool update = __argc == 5 && wcscmp(mode, L"update") == 0;
    bool content = wcscmp(mode, L"content") == 0, stopped = wcscmp(mode, L"stopped") == 0;
    bool prepare = content || stopped || update || wcscmp(mode, L"prepare") == 0;
    // Its own failures say so and end with 120 and up: a status 1 with no
    // output is a start Wine did not make (tests/harness.py).
    if ((__argc != 3 && !prepare && !planted) || (prepare && !update && __argc != 4)) {
        fputs("unpack_probe: wrong arguments\n", stderr);
        return 120;
    }
    FILE* f = _wfopen(__wargv[1], L"rb");
    if (f == nullptr) {
        fprintf(stderr, "unpack_probe: cannot open the payload file (errno %d)\n", errno);
        return 121;
    }
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    if (!payload_has_magic(bytes.data(), bytes.size())) report_error(kMessageNoPayload);
    static wunit child[kPathCapacityUnits];
    if (prepare) {
        StartFolder folder = {};
        folder.path = __wargv[2];
        folder.application = L"unpack_probe";
        folder.check_content = content;
        if (update) folder.sibling_template = __wargv[4];
        bool decoded = prepare_target_directory(&folder, bytes.data(), bytes.size(),
                                                payload_hash(bytes.data(), bytes.size()), child, nullptr);
        if (stopped) {
            printf("decoded %s\n", decoded ? "yes" : "no");
            fflush(stdout);
            TerminateProcess(GetCurrentProcess(), 9);
        }
        release_target_directory(&folder, false);
        printf("decoded %s\n", decoded ? "yes" : "no");
        if (update) printf("frames decoded %llu\n", (unsigned long long)payload_frames_decoded());
    } else {
        if (planted) {
            if (!create_directory_and_parents(__wargv[2])) {
                fputs("unpack_probe: cannot make the target folder\n", stderr);
                return 122;
            }
            printf("made\n");
            fflush(stdout);
            while (GetFileAttributesW(__wargv[4]) == INVALID_FILE_ATTRIBUTES) Sleep(10);
        }
        static PayloadStream stream;
        static EntryList entries;
        payload_stream_open(&stream, bytes.data(), bytes.size());
        unpack_payload(&stream, __wargv[2], child, &entries, nullptr, nullptr, nullptr);
        payload_stream_close(&stream);
        // The pass alone writes no record, after which a start drops the
        // pass's journal: dropped here as well.
        remove_journal(__wargv[2]);
    }
    static char utf8[4 * kPathCapacityUnits];
    WideCharToMultiByte(CP_UTF8, 0, child, -1, utf8, sizeof utf8, nullptr, nullptr);
    printf("child %s\n", utf8);
    return 0;
}
