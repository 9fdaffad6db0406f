// --stamp: a run that would make the same output from the same inputs is
// skipped, and an output that comes out the same is left in place. Build
// systems run the packer whenever something before it ran (a staging step
// that may or may not have changed the folder); the stamp makes that cost
// a look at the inputs' sizes and times, not a compression.
//
// The stamp is a text file of lines "<key> <fields>": "vortel-pack-stamp 2",
// "packer <identity>", then "arg <hex>" per argument, then "output",
// "depfile" and "input" lines of "<present> <size> <mtime> <hex path>". Hex
// keeps any byte of an argument or a path out of the line's own syntax.
#include "tools/pack/run/stamp.h"

#include <stdio.h>
#include <string.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "tools/pack/io/files.h"
#include "tools/pack/pe/identity.h"
#include "tools/pack/run/inputs.h"
#include "tools/pack/io/output.h"

namespace fs = std::filesystem;

static const char kStampHeader[] = "vortel-pack-stamp 2";

static std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

static std::string input_line(const char* key, const InputFile& input) {
    char fields[80];
    snprintf(fields, sizeof fields, " %d %llu %lld ", input.present ? 1 : 0, (unsigned long long)input.size,
             (long long)input.mtime);
    return key + std::string(fields) + hex_of(display(input.path)) + "\n";
}

// The packer's own executable: a new packer may pack differently.
static fs::path own_executable() {
#ifdef _WIN32
    wchar_t path[4096];
    DWORD units = GetModuleFileNameW(nullptr, path, 4096);
    return units > 0 && units < 4096 ? fs::path(path) : fs::path();
#else
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
#endif
}

// What the stamp must hold now for the run to be skipped: everything but
// the inputs' lines, which name the files to look at again. Another packer
// (a new version, or new launcher stubs) makes other bytes; the outputs
// must still be as the run left them, the depfile too.
static std::string head_of(int argc, char** argv, const fs::path& output, const fs::path& depfile) {
    std::string text = std::string(kStampHeader) + "\npacker " + packer_identity() + "\n";
    for (int i = 1; i < argc; i++) text += "arg " + hex_of(argv[i]) + "\n";
    text += input_line("output", input_as_now(output));
    if (!depfile.empty()) text += input_line("depfile", input_as_now(depfile));
    return text;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// False for text that is not an even number of lower-case hex digits.
static bool unhex(const std::string& hex, std::string* out) {
    out->clear();
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out->push_back((char)(high * 16 + low));
    }
    return true;
}

bool stamp_is_current(const fs::path& stamp, int argc, char** argv, const fs::path& output,
                      const fs::path& depfile) {
    std::vector<unsigned char> bytes;
    if (!read_whole_file(stamp, &bytes)) return false;
    std::string text(bytes.begin(), bytes.end());
    std::string head = head_of(argc, argv, output, depfile);
    if (text.compare(0, head.size(), head) != 0) return false;
    if (!input_as_now(output).present || (!depfile.empty() && !input_as_now(depfile).present)) return false;
    // Every input line again, from the file system as it is now.
    size_t at = head.size();
    bool has_inputs = false;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        std::string line = text.substr(at, end - at + 1);
        size_t path_at = line.rfind(' ');
        if (line.compare(0, 6, "input ") != 0 || path_at == std::string::npos) return false;
        std::string path;
        if (!unhex(line.substr(path_at + 1, line.size() - path_at - 2), &path)) return false;
        if (input_line("input", input_as_now(path_arg(path.c_str()))) != line) return false;
        has_inputs = true;
        at = end + 1;
    }
    return has_inputs;
}

void write_stamp(const fs::path& stamp, int argc, char** argv, const fs::path& output, const fs::path& depfile,
                 const std::vector<InputFile>& inputs) {
    std::string text = head_of(argc, argv, output, depfile);
    for (const InputFile& input : inputs) text += input_line("input", input);
    fs::path self = own_executable();
    if (!self.empty()) text += input_line("input", input_as_now(self));
    write_text_file(stamp, text, kReplace);
}
