// Starting real Windows processes from tests and collecting what they write.
#pragma once

#include <string>

struct ProcessResult {
    unsigned long exit_code = 0;
    std::string out;  // standard output, CR LF folded to LF
    std::string err;  // standard error
};

// Text-mode output ends lines with CR LF; tests compare with LF.
std::string fold_line_ends(const std::string& s);

// Runs application with the exact command line; standard input gets
// input_bytes, then end of file. Fails the calling test on a system error.
ProcessResult run_process(const std::wstring& application, const std::wstring& command_line,
                          const std::string& input_bytes = "");

// Folder of the running test program, without trailing backslash.
std::wstring test_program_dir();

// UTF-16 to UTF-8 for messages.
std::string narrow(const std::wstring& s);
