// Paths and files as every part of the packer handles them: UTF-8 text for
// messages and arguments on every system, and whole-file reading.
#pragma once

#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

// Path as UTF-8 for messages, and a UTF-8 command-line argument as a path.
std::string display(const std::filesystem::path& path);
std::filesystem::path path_arg(const char* utf8);

FILE* open_file(const std::filesystem::path& path, const char* mode);

// Appends the file's bytes; false when it cannot be read.
bool read_whole_file(const std::filesystem::path& path, std::vector<unsigned char>* bytes);

// Up to bytes bytes from the start of the file into head; false when it
// cannot be opened (errno says why).
bool read_file_head(const std::filesystem::path& path, size_t bytes, std::vector<unsigned char>* head);

// Whether path lies in folder or below it, compared component by
// component once both are absolute with their links resolved ("app" does
// not hold "app.exe").
bool path_lies_in(const std::filesystem::path& path, const std::filesystem::path& folder);
