// Shared by the packer's commands.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// One line "Error, <message>" on standard error; removes the partial
// output, if any; exit status 1.
[[noreturn]] void fail(const std::string& message);

// Registers a path to remove if the run fails, and takes it back.
void remove_on_failure(const std::filesystem::path& path);
void keep_on_failure(const std::filesystem::path& path);

// Appends the file's bytes; false when it cannot be read.
bool read_whole_file(const std::filesystem::path& path, std::vector<unsigned char>* bytes);

// Path as UTF-8 for messages.
std::string display(const std::filesystem::path& path);

// Builds the single-file executable at output from the launcher kit (the
// launcher's static libraries, manifest, icon and resource script), with
// the payload file embedded as RCDATA 27 (none when payload is empty) and
// the target-directory template compiled in.
void link_launcher(const std::filesystem::path& kit, const std::filesystem::path& payload,
                   const std::u16string& template_text, const std::filesystem::path& output);
