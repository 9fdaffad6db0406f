// Shared by the packer's commands: one file per command behind main.cpp,
// which parses the command name and dispatches.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/wide.h"

extern const char kUsage[];

int command_create(int argc, char** argv);
int command_build(int argc, char** argv);
int command_list(int argc, char** argv);
int command_verify(int argc, char** argv);
int command_extract(int argc, char** argv);

// One line "Error, <message>" on standard error; removes this run's
// temporary files; exit status 1.
[[noreturn]] void fail(const std::string& message);

// The packer writes every file under a temporary name and moves it into
// place when it is complete, so that a name holds its old content or the
// whole new file. A temporary is created fresh beside `beside`, with a name
// no user file has ("<beside>.~vortel-pack-<pid>-<n>.tmp", created
// exclusively), and only such files are ever removed: on failure, or by
// discard_temporary.
FILE* create_temporary(const std::filesystem::path& beside, std::filesystem::path* created);
void commit_temporary(const std::filesystem::path& temporary, const std::filesystem::path& final_path);
void discard_temporary(const std::filesystem::path& temporary);
bool is_own_temporary(const std::filesystem::path& path);

// Refuses, before any work, a file the run would write (output, depfile,
// stamp) that is a folder, one of its inputs (the main program, the payload
// being built from, the icon) or another of its writes; an output that is a
// file of the folder being packed (but an earlier output of this packer
// there, which is left out of the payload) or read-only (unless force); a
// depfile or stamp that lies in the folder. Creates the output's folder
// when it is missing.
struct OutputChecks {
    std::filesystem::path app_dir;
    std::filesystem::path main_program;
    std::filesystem::path payload;
    std::filesystem::path icon;
    std::filesystem::path depfile;
    std::filesystem::path stamp;
    bool force = false;
};
void check_output(const std::filesystem::path& output, const OutputChecks& checks);

// The folder to pack and its main program, judged before any other work:
// a folder that is not there is named as such; ends the run otherwise.
std::filesystem::path check_app_dir(const std::filesystem::path& app_dir, const std::string& main_name);

// True for a file this packer wrote: a built executable (it has the
// launcher's template section) or a payload. Such files in the folder
// being packed are earlier outputs, never part of the application.
bool is_packer_output(const std::filesystem::path& path);

// True for a name of a temporary file of some run of this packer.
bool is_temporary_name(const std::filesystem::path& path);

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
    int level = 9;  // see the level table in the README
    int threads = 1;
    bool level_given = false;
    bool threads_given = false;
    bool force = false;         // replace a read-only output
    bool verify = true;         // check what was written before it is kept
    bool skip_special = false;  // leave FIFOs, sockets, devices, dangling links out
    const char* depfile = nullptr;
    const char* stamp = nullptr;
};
void set_default_payload_options(PayloadOptions* options);

// Takes argv[*i] (and its value) when it is one of those; false otherwise.
bool parse_payload_option(int argc, char** argv, int* i, PayloadOptions* options);

// A single-valued option met a second time is a mistake (which value was
// meant?): ends the run. Returns value otherwise.
const char* take_once(const char* option, const char* current, const char* value);

// A file or folder a run read, as it was before the run read it: a later
// run that finds it so again knows it is unchanged.
struct InputFile {
    std::filesystem::path path;
    bool present = false;
    uint64_t size = 0;   // 0 for a folder
    int64_t mtime = 0;   // last write: 100 ns ticks on Windows, ns on Linux
};
InputFile input_as_now(const std::filesystem::path& path);

// What a packing run read.
struct PackSummary {
    uint64_t files = 0;
    uint64_t input_bytes = 0;
    uint64_t payload_bytes = 0;  // the compressed payload, as embedded
    std::vector<InputFile> inputs;  // every folder read and file packed
};

// --depfile: a Make-style list of what output was made from, so that a
// build system rebuilds it when any of those files changes.
void write_depfile(const std::filesystem::path& depfile, const std::filesystem::path& output,
                   const std::vector<InputFile>& inputs);

// --stamp: what a run that did the work read, to skip the next run when
// nothing changed. stamp_is_current is true when the stamp file holds the
// same arguments (argv from the command on), the output as that run left
// it, and every file and folder it read unchanged (present or not, size,
// last write), by a packer of the same identity, with the depfile (empty
// for none) as that run left it. write_stamp records them after a run that
// succeeded; the packer executable itself counts as read.
bool stamp_is_current(const std::filesystem::path& stamp, int argc, char** argv, const std::filesystem::path& output,
                      const std::filesystem::path& depfile);
void write_stamp(const std::filesystem::path& stamp, int argc, char** argv, const std::filesystem::path& output,
                 const std::filesystem::path& depfile, const std::vector<InputFile>& inputs);

// With --stamp, an output that comes out byte for byte as the one in place
// is not replaced: its time stays, so that what depends on it is not
// rebuilt either. commit_output moves the temporary into place, or
// discards it when it is such an output.
void set_keep_identical_outputs(bool keep);
void commit_output(const std::filesystem::path& temporary, const std::filesystem::path& final_path);

// Writes the payload of app_dir (main program first) to out (at
// out_path, for messages), leaving out the file left_out when the folder
// holds it (the output being built).
PackSummary write_payload(const std::filesystem::path& app_dir, const char* main_name, FILE* out,
                   const std::filesystem::path& out_path, const PayloadOptions& options,
                   const std::filesystem::path& left_out);

// Checks a whole payload file as verify does; a fault ends the run with its
// report (status 2).
void verify_payload_file(const std::filesystem::path& path);

// --quiet: nothing but errors. note() prints "note: <text>" on standard
// error otherwise; print_summary one line on standard output: files, input
// bytes, the output's bytes, the payload's share of the input, seconds, the
// output's path.
void set_quiet(bool quiet);

// --json of list and verify: results as JSON on standard output, a
// damaged payload as {"ok": false, "error": "<report>"} (status 2 still).
void set_json_output(bool json);
bool json_output();
std::string json_string(const std::string& utf8);
bool is_quiet();
void note(const std::string& text);
// A line on standard error that --quiet does not hide: something the user
// should look at although the run succeeds.
void warn(const std::string& text);
void print_summary(const PackSummary& summary, const std::filesystem::path& output, double seconds);
void print_payload_build_summary(const std::filesystem::path& payload, const std::filesystem::path& output,
                                 double seconds);

// An argument no option of the command takes: an option that needs a value
// given last says so, anything else is unexpected. Ends the run.
[[noreturn]] void fail_unexpected(const std::string& arg);

// The memory the system can give now, in bytes; 0 when unknown.
uint64_t available_memory_bytes();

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

// Tells the loaded file's mapping that the bytes before up_to (the
// decoder's input position) are done with.
void release_read_bytes(const unsigned char* up_to);

// The first entry of a payload file (the main program), written to a
// temporary file beside `beside` whose path goes to program. False for a
// file that is not a payload, or one without entries.
bool extract_first_entry(const std::filesystem::path& payload_file, const std::filesystem::path& beside,
                         std::filesystem::path* program);

// What kind of program a file is, from its headers; false when it is not a
// Windows executable image at all.
struct ProgramKind {
    bool is_dll = false;
    bool console = false;
};
bool read_program_kind(const std::filesystem::path& program, ProgramKind* kind);

// Ends the run when the file is not a usable .ico file.
void check_icon_file(const std::filesystem::path& icon_file);

// Writes the single-file executable at output from the prebuilt launcher
// (the console one when console is set), with the template and the payload
// file (none when payload is empty) as RCDATA 27. It shows the icon of
// icon_file, or else of main_program, and carries main_program's version
// information and requested execution level (either path may be empty).
// An empty template_text gives the default template.
void make_executable(const std::filesystem::path& payload, const std::u16string& template_text, bool console,
                     unsigned launch_options, const std::filesystem::path& main_program, const std::string& main_label,
                     const std::filesystem::path& icon_file, const std::filesystem::path& output);

// Puts the application's face on the launcher's resources: icons from
// icon_file or main_program, main_program's version information and
// execution level. Damaged or absent resources in main_program leave the
// launcher's own, with a note naming it main_label; a malformed icon_file
// ends the run.
struct Resource;
// The execution level a program's manifest asks for ("requireAdministrator",
// "highestAvailable", "asInvoker"), or empty for none.
std::string requested_level(const std::vector<Resource>& program_resources);
void apply_application_face(std::vector<Resource>* resources, const std::filesystem::path& main_program,
                            const std::string& main_label, const std::filesystem::path& icon_file,
                            std::vector<Resource>* program_resources);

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
// The names of one payload's entries so far, as Windows compares them, and
// the folders they make. judge_entry_name ends the run with the launcher's
// report for a name the launcher refuses, or one that names a file already
// named or a folder another entry makes (or the reverse).
struct EntryNames {
    std::set<std::u16string> seen;
    std::set<std::u16string> folders;
};
void judge_entry_name(EntryNames* names, const wunit* name);

struct PayloadSummary {
    uint64_t entries;
    uint64_t bytes;
};
typedef void (*EntryDataFunction)(void* context, const std::u16string& name, const unsigned char* data,
                                  size_t count);
PayloadSummary check_payload(const unsigned char* payload, size_t length, EntryDataFunction on_data,
                             void* context);

// Everything verify checks of a loaded payload or executable: the payload
// whole (check_payload) and, for an executable, the payload id its starts
// trust. Ends the run with the launcher's report on the first fault.
PayloadSummary check_loaded_payload(const PayloadView& view);
