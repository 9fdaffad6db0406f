#include "tools/pack/io/files.h"
#include "tools/pack/io/utf.h"

#include <string.h>

namespace fs = std::filesystem;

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

bool read_file_head(const fs::path& path, size_t bytes, std::vector<unsigned char>* head) {
    FILE* in = open_file(path, "rb");
    if (in == nullptr) return false;
    head->resize(bytes);
    head->resize(fread(head->data(), 1, head->size(), in));
    fclose(in);
    return true;
}

bool path_lies_in(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    fs::path inner = fs::weakly_canonical(path, ec);
    if (ec) return false;
    fs::path outer = fs::canonical(folder, ec);
    if (ec) return false;
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // the trailing separator of a root
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}
