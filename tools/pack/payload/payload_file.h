// Finding the payload in the files the packer is given: a payload file as
// `create` writes it, or a built executable carrying it as RCDATA 27.
#pragma once

#include <stddef.h>

#include <filesystem>

// The payload inside a payload file or a built executable (resource RCDATA
// 27), located in bytes. A file that holds none gets the launcher's report
// "Error, couldn't find attached data header." and status 2.
// The file is mapped, not read: list, verify and extract take no memory of
// their own in proportion to its size, and the system reads its pages as
// the decoder reaches them.
struct MappedFile {
    const unsigned char* data = nullptr;
    size_t size = 0;
#ifdef _WIN32
    void* mapping = nullptr;
#endif
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();
};
struct PayloadView {
    MappedFile file;
    const unsigned char* payload;
    size_t length;
};
void load_payload(const char* file_arg, PayloadView* view);
// The arguments of list and verify: one FILE and --json; loads FILE.
void load_payload_argument(int argc, char** argv, const char* command, PayloadView* view);
void load_payload_file(const std::filesystem::path& path, PayloadView* view);
// The same for a built executable, whose launch slot goes to slot; any
// other file ends the run with one line.
struct LaunchSlot;
void load_built_executable(const std::filesystem::path& path, PayloadView* view, LaunchSlot* slot);
// The arguments of info and clean: one FILE and the command's one flag
// (sets *flag_given); loads FILE as a built executable and returns its path.
std::filesystem::path load_executable_argument(int argc, char** argv, const char* command, const char* flag,
                                               bool* flag_given, PayloadView* view, LaunchSlot* slot);

// Tells the loaded file's mapping that the bytes before up_to (the
// decoder's input position) are done with.
void release_read_bytes(const unsigned char* up_to);

// The first entry of a payload file (the main program), written to a
// temporary file beside `beside` whose path goes to program, and its name
// in the payload. False for a file that is not a payload, or one without
// entries.
bool extract_first_entry(const std::filesystem::path& payload_file, const std::filesystem::path& beside,
                         std::filesystem::path* program, std::u16string* name);

