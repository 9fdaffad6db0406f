// vortel-pack extract: the files of a payload or built executable, back in
// a folder. The whole payload is checked first, so a damaged one writes
// nothing; then every entry is written under DIR with the launcher's name
// rules and its CRC-32 checked again as it is written.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <iterator>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "payload/checksum.h"
#include "tools/pack/commands/commands.h"
#include "tools/pack/io/files.h"
#include "tools/pack/run/options.h"
#include "tools/pack/io/output.h"
#include "tools/pack/payload/payload_file.h"
#include "tools/pack/io/utf.h"
#include "tools/pack/payload/payload_check.h"

namespace fs = std::filesystem;

struct Extraction {
    fs::path dir;
    bool force;
    FILE* out;
    fs::path current;
    fs::path temporary;
};

// DIR and the entry's name, "\" and "/" both separating folders. The name
// was judged safe: relative, no "." or ".." parts.
static fs::path entry_path(const fs::path& dir, const std::u16string& name) {
    fs::path path = dir;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); i++) {
        if (i == name.size() || name[i] == u'\\' || name[i] == u'/') {
#ifdef _WIN32
            std::u16string part = name.substr(start, i - start);
            path /= std::wstring(part.begin(), part.end());
#else
            path /= utf16_to_utf8(name.substr(start, i - start));
#endif
            start = i + 1;
        }
    }
    return path;
}

// A link or other reparse point at path (not what it leads to). Under Wine
// a Linux link to a file shows as a plain file; files are only ever
// replaced by renaming over their name, which replaces such a link too.
static bool is_link(const fs::path& path) {
#ifdef _WIN32
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
#endif
}

// Every folder between DIR and the entry must be a real folder (or not be
// there yet): extract never writes through a link, so nothing outside DIR
// changes, with --force or without.
static void check_folders_on_the_way(const fs::path& dir, const fs::path& path) {
    fs::path folder = dir;
    fs::path relative = path.lexically_relative(dir);
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        if (std::next(part) == relative.end()) break;
        folder /= *part;
        std::error_code ec;
        if (is_link(folder)) fail(display(folder) + " is a link; extract writes only inside " + display(dir));
        fs::file_status status = fs::symlink_status(folder, ec);
        if (fs::exists(status) && !fs::is_directory(status))
            fail(display(folder) + " is a file where the payload has a folder");
    }
}

static void look_before_writing(void* context, const std::u16string& name, const unsigned char* data, size_t) {
    Extraction* x = static_cast<Extraction*>(context);
    if (data != nullptr) return;
    fs::path path = entry_path(x->dir, name);
    check_folders_on_the_way(x->dir, path);
    std::error_code ec;
    fs::file_status status = fs::symlink_status(path, ec);
    if (fs::is_directory(status) && !is_link(path)) fail(display(path) + " is a folder where the payload has a file");
    if (fs::exists(status) && !x->force) fail(display(path) + " exists; give --force to overwrite it");
}

static void write_entry_data(void* context, const std::u16string& name, const unsigned char* data, size_t count) {
    Extraction* x = static_cast<Extraction*>(context);
    if (x->out == nullptr) {
        x->current = entry_path(x->dir, name);
        check_folders_on_the_way(x->dir, x->current);
        std::error_code ec;
        fs::create_directories(x->current.parent_path(), ec);
        if (ec) fail("cannot create " + display(x->current.parent_path()) + ": " + ec.message());
        // Written under a temporary name and renamed over the entry's name:
        // a link there is replaced, never written through.
        x->out = create_temporary(x->current, &x->temporary);
    }
    if (data != nullptr) {
        if (fwrite(data, 1, count, x->out) != count) fail_write(x->temporary);
        return;
    }
    if (fclose(x->out) != 0) fail_write(x->temporary);
    x->out = nullptr;
    commit_temporary(x->temporary, x->current, kReplace);
}

int command_extract(int argc, char** argv) {
    const char* file = nullptr;
    const char* dir = nullptr;
    bool force = false;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--force") force = true;
        else if (file == nullptr && arg.rfind("--", 0) != 0) file = argv[i];
        else if (dir == nullptr && arg.rfind("--", 0) != 0) dir = argv[i];
        else fail("unexpected argument '" + arg + "'\n" + kUsage);
    }
    if (file == nullptr || dir == nullptr) fail(std::string("extract takes a file and a folder\n") + kUsage);
    PayloadView view;
    load_payload(file, &view);
    Extraction x = {path_arg(dir), force, nullptr, fs::path(), fs::path()};
    // First the whole payload and every name, writing nothing; then the files.
    check_payload(view.payload, view.length, look_before_writing, &x);
    PayloadSummary summary = check_payload(view.payload, view.length, write_entry_data, &x);
    for (const std::u16string& folder : summary.empty_folders) {
        fs::path path = entry_path(x.dir, folder);
        check_folders_on_the_way(x.dir, path / "_");
        std::error_code ec;
        fs::create_directories(path, ec);
        if (ec || !fs::is_directory(path)) fail("cannot create " + display(path) + (ec ? ": " + ec.message() : ""));
    }
    printf("extracted %llu entries, %llu bytes", (unsigned long long)summary.entries,
           (unsigned long long)summary.bytes);
    if (!summary.empty_folders.empty())
        printf(", %llu empty folders", (unsigned long long)summary.empty_folders.size());
    printf("\n");
    return 0;
}
