#include "tools/pack/io/messages.h"
#include "tools/pack/io/files.h"

#include <stdio.h>

#include <system_error>

namespace fs = std::filesystem;

static bool g_quiet = false;
static bool g_json = false;

void set_json_output(bool json) { g_json = json; }
bool json_output() { return g_json; }

std::string json_string(const std::string& utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

void set_quiet(bool quiet) { g_quiet = quiet; }
bool is_quiet() { return g_quiet; }

void note(const std::string& text) {
    if (!g_quiet) fprintf(stderr, "note: %s\n", text.c_str());
}

void warn(const std::string& text) { fprintf(stderr, "warning: %s\n", text.c_str()); }

void print_payload_build_summary(const fs::path& payload, const fs::path& output, double seconds) {
    if (g_quiet) return;
    std::error_code ec;
    uint64_t payload_bytes = fs::file_size(payload, ec);
    uint64_t written = fs::file_size(output, ec);
    printf("built an executable of %llu bytes from the payload %s (%llu bytes) in %.1f s: %s\n",
           (unsigned long long)written, display(payload).c_str(), (unsigned long long)payload_bytes, seconds,
           display(output).c_str());
}

void print_summary(uint64_t files, uint64_t input_bytes, uint64_t payload_bytes, const fs::path& output,
                   double seconds) {
    if (g_quiet) return;
    std::error_code ec;
    uint64_t written = fs::file_size(output, ec);
    double percent = input_bytes > 0 ? 100.0 * (double)payload_bytes / (double)input_bytes : 0.0;
    // The executable carries the launcher too, so for a small folder it is
    // larger than the input: the ratio is the payload's, named as such.
    bool executable = payload_bytes != written;
    printf("packed %llu files, %llu bytes into %s of %llu bytes (payload %.1f%% of the input) in %.1f s: %s\n",
           (unsigned long long)files, (unsigned long long)input_bytes,
           executable ? "an executable" : "a payload", (unsigned long long)written, percent, seconds,
           display(output).c_str());
}
