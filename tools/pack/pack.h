// Shared by the packer's commands: one file per command behind main.cpp,
// which parses the command name and dispatches.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

extern const char kUsage[];

int command_create(int argc, char** argv);
int command_build(int argc, char** argv);
int command_list(int argc, char** argv);
int command_verify(int argc, char** argv);
int command_extract(int argc, char** argv);

// One line "Error, <message>" on standard error; removes the partial
// output, if any; exit status 1.
[[noreturn]] void fail(const std::string& message);

// Registers a path to remove if the run fails, and takes it back.
void remove_on_failure(const std::filesystem::path& path);
void keep_on_failure(const std::filesystem::path& path);

// Appends the file's bytes; false when it cannot be read.
bool read_whole_file(const std::filesystem::path& path, std::vector<unsigned char>* bytes);

// Path as UTF-8 for messages, and a UTF-8 command-line argument as a path.
std::string display(const std::filesystem::path& path);
std::filesystem::path path_arg(const char* utf8);

FILE* open_file(const std::filesystem::path& path, const char* mode);

// A whole number option within [low, high], or a failure naming the option.
int parse_count(const char* option, const char* text, int low, int high);

// What `create` takes, and `build` with it: the folder, its main program,
// the output and the compression settings.
struct PayloadOptions {
    const char* app_dir = nullptr;
    const char* main_name = nullptr;
    const char* output = nullptr;
    int level = 19;
    int threads = 1;
};
void set_default_payload_options(PayloadOptions* options);

// Takes argv[*i] (and its value) when it is one of those; false otherwise.
bool parse_payload_option(int argc, char** argv, int* i, PayloadOptions* options);

// Writes the payload of app_dir (main program first) to output.
void create_payload(const std::filesystem::path& app_dir, const char* main_name,
                    const std::filesystem::path& output, int level, int threads);

// The payload inside a payload file or a built executable (resource RCDATA
// 27), located in bytes. A file that holds none gets the launcher's report
// "Error, couldn't find attached data header." and status 2.
struct PayloadView {
    std::vector<unsigned char> bytes;
    const unsigned char* payload;
    size_t length;
};
void load_payload(const char* file_arg, PayloadView* view);

// The first entry's name, which names the application.
std::u16string first_entry_name(const std::filesystem::path& payload_file);

// Writes the single-file executable at output from the prebuilt launcher
// (the console one when console is set), with the template and the payload
// file (none when payload is empty) as RCDATA 27. It shows the icon of
// icon_file, or else of main_program, and carries main_program's version
// information and requested execution level (either path may be empty).
// An empty template_text gives the default template.
void make_executable(const std::filesystem::path& payload, const std::u16string& template_text, bool console,
                     const std::filesystem::path& main_program, const std::filesystem::path& icon_file,
                     const std::filesystem::path& output);

// Puts the application's face on the launcher's resources: icons from
// icon_file or main_program, main_program's version information and
// execution level. Damaged or absent resources in main_program leave the
// launcher's own, with a note; a malformed icon_file ends the run.
struct Resource;
void apply_application_face(std::vector<Resource>* resources, const std::filesystem::path& main_program,
                            const std::filesystem::path& icon_file, std::vector<Resource>* program_resources);

// The application's folder in the default template, from the main
// program's resources: "<CompanyName>\<ProductName>" of its version
// information, or the product name alone, each made safe for a path; else
// fallback made safe (the output's name), else "application".
std::u16string application_folder_name(const std::vector<Resource>& program_resources,
                                       const std::u16string& fallback);

// Walks a whole payload as the launcher reads it, and more strictly: the
// frame's window, every entry's name (as the launcher judges it, and no two
// naming one file), size and CRC-32, the terminator, the trailer's recorded
// length. The first fault ends the process with the launcher's own report
// (status 2). on_entry, when given, sees each entry and its data in chunks
// (data nullptr at the entry's end); it may stop the walk by failing.
struct PayloadSummary {
    uint64_t entries;
    uint64_t bytes;
};
typedef void (*EntryDataFunction)(void* context, const std::u16string& name, const unsigned char* data,
                                  size_t count);
PayloadSummary check_payload(const unsigned char* payload, size_t length, EntryDataFunction on_data,
                             void* context);
