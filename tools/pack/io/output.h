// Everything the packer writes goes through here: a new file is created
// under a temporary name beside its final one, written, then committed
// (moved into place) or discarded. A name therefore holds its old content
// or the whole new file, never part of one.
//
// Rules kept here and nowhere else:
// - a temporary is "<final>.~vortel-pack-<pid>-<n>.tmp" in the final file's
//   folder, created exclusively (never opening what a name already holds),
//   so that no user file can be one;
// - only this run's temporaries are ever removed: on a failure (fail(), or
//   the launcher's own report of a damaged payload), on Ctrl+C or a
//   termination request, and by discard_temporary;
// - committing may keep an identical output in place (kKeepIdentical), so
//   that its time stays;
// - Windows refuses to replace a read-only file: a commit clears the
//   attribute (a read-only output was refused without --force before).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <string>

// One line "Error, <message>" on standard error; removes this run's
// temporary files; exit status 1.
[[noreturn]] void fail(const std::string& message);

// "cannot write <file>: <the system's reason>" (errno, as the failed call
// left it), naming the output a temporary of this run becomes, as fail().
[[noreturn]] void fail_write(const std::filesystem::path& written);

// Makes the launcher's own reports (a damaged payload, status 2) and
// interrupts (status 128+N, 130 for Ctrl+C) remove this run's temporaries
// first, as fail() does. Called once, first thing.
void install_output_cleanup();

// A new temporary beside `beside`, open for reading and writing.
FILE* create_temporary(const std::filesystem::path& beside, std::filesystem::path* created);

enum CommitMode { kReplace, kKeepIdentical };

// Moves the (closed) temporary over final_path; with kKeepIdentical, an
// existing final file with the same bytes stays and the temporary goes.
void commit_temporary(const std::filesystem::path& temporary, const std::filesystem::path& final_path,
                      CommitMode mode);
void discard_temporary(const std::filesystem::path& temporary);

// The whole of text as the file at path, through a temporary.
void write_text_file(const std::filesystem::path& path, const std::string& text, CommitMode mode);

// Whether a and b name one existing file (links and case followed), as
// fs::equivalent says; false when either is missing or cannot be read.
bool one_existing_file(const std::filesystem::path& a, const std::filesystem::path& b);

// A file every name of a folder is compared with (the output, the depfile,
// the stamp): on Windows its attributes are asked once, as asking costs
// per name there.
struct FileToMeet {
    std::filesystem::path path;
    bool present = false;  // false for an empty path, and on Windows for a missing file
    bool link = false;     // a reparse point: compared by what it leads to
    uint64_t size = 0;
    int64_t mtime = 0;     // 100 ns ticks, as input_of_attributes keeps them
};
FileToMeet file_to_meet(const std::filesystem::path& path);

// Whether a names that file, as one_existing_file says. plain: a is no link
// and size and mtime are its own, as its attributes gave them (Windows);
// elsewhere the library is asked.
bool meets_file(const std::filesystem::path& a, bool plain, uint64_t size, int64_t mtime, const FileToMeet& b);

// Whether a temporary file of this run lies in folder (a run whose output
// is in the folder it packs).
bool own_temporary_lies_in(const std::filesystem::path& folder);

// True for a temporary of this run, however reached.
bool is_own_temporary(const std::filesystem::path& path);

// True for a name of a temporary file of some run of this packer.
bool is_temporary_name(const std::filesystem::path& path);
