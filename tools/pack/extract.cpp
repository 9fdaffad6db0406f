// vortel-pack extract: the files of a payload or built executable, back in
// a folder. The whole payload is checked first, so a damaged one writes
// nothing; then every entry is written under DIR with the launcher's name
// rules and its CRC-32 checked again as it is written.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <system_error>

#include "payload/checksum.h"
#include "tools/pack/pack.h"
#include "tools/pack/utf.h"

namespace fs = std::filesystem;

struct Extraction {
    fs::path dir;
    bool force;
    FILE* out;
    fs::path current;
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

static void look_before_writing(void* context, const std::u16string& name, const unsigned char* data, size_t) {
    Extraction* x = static_cast<Extraction*>(context);
    if (data != nullptr || x->force) return;
    std::error_code ec;
    fs::path path = entry_path(x->dir, name);
    if (fs::exists(fs::symlink_status(path, ec)))
        fail(display(path) + " exists; give --force to overwrite it");
}

static void write_entry_data(void* context, const std::u16string& name, const unsigned char* data, size_t count) {
    Extraction* x = static_cast<Extraction*>(context);
    if (x->out == nullptr) {
        x->current = entry_path(x->dir, name);
        std::error_code ec;
        fs::create_directories(x->current.parent_path(), ec);
        if (ec) fail("cannot create " + display(x->current.parent_path()) + ": " + ec.message());
        // A link where the file goes is replaced, never written through.
        fs::remove(x->current, ec);
        x->out = open_file(x->current, "wb");
        if (x->out == nullptr) fail("cannot create " + display(x->current) + ": " + strerror(errno));
        remove_on_failure(x->current);
    }
    if (data != nullptr) {
        if (fwrite(data, 1, count, x->out) != count) fail("cannot write " + display(x->current));
        return;
    }
    if (fclose(x->out) != 0) fail("cannot write " + display(x->current));
    x->out = nullptr;
    keep_on_failure(x->current);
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
    Extraction x = {path_arg(dir), force, nullptr, fs::path()};
    // First the whole payload and every name, writing nothing; then the files.
    check_payload(view.payload, view.length, look_before_writing, &x);
    PayloadSummary summary = check_payload(view.payload, view.length, write_entry_data, &x);
    printf("extracted %llu entries, %llu bytes\n", (unsigned long long)summary.entries,
           (unsigned long long)summary.bytes);
    return 0;
}
