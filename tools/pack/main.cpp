// vortel-pack: builds payloads and single-file executables, and lists,
// verifies and extracts them. This file parses the command name and holds
// what every command shares; each command has a file of its own.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/pack/pack.h"
#include "tools/pack/utf.h"

namespace fs = std::filesystem;

const char kUsage[] =
    "usage: vortel-pack create APP_DIR --main NAME --output FILE [--level N] [--threads N]\n"
    "       vortel-pack build (APP_DIR --main NAME | --payload FILE) [--template T] --output OUT.exe\n"
    "                         [--console] [--icon FILE.ico] [--level N] [--threads N]\n"
    "       vortel-pack list FILE      (a payload or a built executable)\n"
    "       vortel-pack verify FILE\n"
    "       vortel-pack extract FILE DIR [--force]\n";

// Files being written that must not survive a failure.
static std::vector<fs::path> g_remove_on_failure;

void remove_on_failure(const fs::path& path) { g_remove_on_failure.push_back(path); }

void keep_on_failure(const fs::path& path) {
    g_remove_on_failure.erase(std::remove(g_remove_on_failure.begin(), g_remove_on_failure.end(), path),
                              g_remove_on_failure.end());
}

[[noreturn]] void fail(const std::string& message) {
    for (const fs::path& path : g_remove_on_failure) {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fprintf(stderr, "Error, %s\n", message.c_str());
    exit(1);
}

std::string display(const fs::path& path) {
#ifdef _WIN32
    const std::wstring& w = path.native();
    return utf16_to_utf8(std::u16string(w.begin(), w.end()));
#else
    return path.native();
#endif
}

// A path given on the command line, as UTF-8 on every system.
fs::path path_arg(const char* utf8) {
#ifdef _WIN32
    return fs::u8path(utf8);
#else
    return fs::path(utf8);
#endif
}

FILE* open_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
    std::wstring wmode(mode, mode + strlen(mode));
    return _wfopen(path.c_str(), wmode.c_str());
#else
    return fopen(path.c_str(), mode);
#endif
}

bool read_whole_file(const fs::path& path, std::vector<unsigned char>* bytes) {
    FILE* in = open_file(path, "rb");
    if (in == nullptr) return false;
    unsigned char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
    bool ok = ferror(in) == 0;
    fclose(in);
    return ok;
}


void set_default_payload_options(PayloadOptions* options) {
    *options = PayloadOptions();
    options->threads = (int)std::max(1u, std::thread::hardware_concurrency());
}

bool parse_payload_option(int argc, char** argv, int* i, PayloadOptions* o) {
    std::string arg = argv[*i];
    bool has_value = *i + 1 < argc;
    if (arg == "--main" && has_value) o->main_name = argv[++*i];
    else if (arg == "--output" && has_value) o->output = argv[++*i];
    else if (arg == "--level" && has_value) o->level = parse_count("--level", argv[++*i], 1, 22);
    else if (arg == "--threads" && has_value) o->threads = parse_count("--threads", argv[++*i], 1, 256);
    else if (o->app_dir == nullptr && arg.rfind("--", 0) != 0) o->app_dir = argv[*i];
    else return false;
    return true;
}

int parse_count(const char* option, const char* text, int low, int high) {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*text == 0 || *end != 0 || value < low || value > high)
        fail(std::string(option) + " takes a whole number from " + std::to_string(low) + " to " +
             std::to_string(high));
    return (int)value;
}

static int run(int argc, char** argv) {
    static const struct { const char* name; int (*command)(int, char**); } commands[] = {
        {"build", command_build}, {"create", command_create}, {"list", command_list},
        {"verify", command_verify}, {"extract", command_extract},
    };
    for (const auto& c : commands) {
        if (argc >= 2 && strcmp(argv[1], c.name) == 0) return c.command(argc, argv);
    }
    fputs(kUsage, stderr);
    return 1;
}

#ifdef _WIN32
// Arguments arrive as UTF-16 and are handled as UTF-8, like on Linux.
int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; i++) {
        const wchar_t* w = wargv[i];
        args.push_back(utf16_to_utf8(std::u16string(w, w + wcslen(w))));
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return run(argc, argv.data());
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
