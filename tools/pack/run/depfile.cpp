#include "tools/pack/run/depfile.h"
#include "tools/pack/io/files.h"
#include "tools/pack/run/inputs.h"
#include "tools/pack/io/output.h"

#include <string>

namespace fs = std::filesystem;

// Make's syntax, which Ninja reads too: spaces, "#" and "$" escaped;
// backslashes of Windows paths written as "/" (both read those).
static std::string depfile_path(const fs::path& path) {
    std::string text = display(path);
    std::string out;
    for (char c : text) {
        if (c == '\\') c = '/';
        if (c == ' ' || c == '#') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

void write_depfile(const fs::path& depfile, const fs::path& output, const std::vector<InputFile>& inputs,
                   CommitMode mode) {
    // The output as given, which is how the build file that ran the packer
    // names it (Ninja and Make compare the text); the inputs absolute.
    std::string text = depfile_path(output) + ":";
    for (const InputFile& input : inputs) text += " \\\n  " + depfile_path(fs::absolute(input.path));
    text += "\n";
    write_text_file(depfile, text, mode);
}
