// vortel-pack create: the payload of an application folder, main program
// first, then every other regular file sorted by UTF-16 name.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "common/wide.h"
#include "payload/checksum.h"
#include "payload/names.h"
#include "tools/pack/pack.h"
#include "tools/pack/payload_writer.h"
#include "tools/pack/utf.h"

namespace fs = std::filesystem;

// The payload name of a path relative to the application folder: UTF-16,
// components joined by backslashes.
static bool payload_name(const fs::path& relative, std::u16string* name) {
    name->clear();
    for (const fs::path& part : relative) {
        if (!name->empty()) name->push_back(u'\\');
#ifdef _WIN32
        const std::wstring& w = part.native();
        name->append(w.begin(), w.end());
#else
        std::u16string unit16;
        if (!utf8_to_utf16(part.native(), &unit16)) return false;
        name->append(unit16);
#endif
    }
    return true;
}

// Windows refuses these in file names; a payload carrying them could never
// be unpacked.
static bool name_is_windows_legal(const std::u16string& name) {
    for (char16_t c : name) {
        if (c < 32 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return false;
    }
    std::u16string terminated = name;
    terminated.push_back(0);
    return entry_name_is_safe(reinterpret_cast<const wunit*>(terminated.c_str()));
}

struct SourceFile {
    fs::path path;
    std::u16string name;
    uint64_t size;
};

static SourceFile source_file(const fs::path& app_dir, const fs::path& relative) {
    SourceFile file;
    file.path = app_dir / relative;
    if (!payload_name(relative, &file.name)) fail("file name is not valid UTF-8: " + display(file.path));
    if (file.name.size() > kNameCapacityUnits - 1)
        fail("file name longer than 1023 UTF-16 units: " + display(file.path));
    if (!name_is_windows_legal(file.name))
        fail("file name cannot be used on Windows: " + display(file.path));
    std::error_code ec;
    file.size = fs::file_size(file.path, ec);
    if (ec) fail("cannot read " + display(file.path) + ": " + ec.message());
    return file;
}

// Windows keeps one file where the names differ only in case, and a file
// cannot also be a folder: such pairs would overwrite each other on every
// start, so the folder is refused, naming both.
static void refuse_colliding_names(const std::vector<SourceFile>& files) {
    std::map<std::u16string, const SourceFile*> by_name;    // folded file names
    std::map<std::u16string, const SourceFile*> by_folder;  // folded folders, a file under each
    auto collide = [](const SourceFile* a, const SourceFile* b) {
        fail("two files would be one on Windows: " + display(a->path) + " and " + display(b->path));
    };
    for (const SourceFile& file : files) {
        std::u16string folded = fold_case(file.name);
        auto same = by_name.find(folded);
        if (same != by_name.end()) collide(same->second, &file);
        auto folder = by_folder.find(folded);
        if (folder != by_folder.end()) collide(folder->second, &file);
        by_name[folded] = &file;
        for (size_t cut = folded.find(u'\\'); cut != std::u16string::npos; cut = folded.find(u'\\', cut + 1)) {
            std::u16string prefix = folded.substr(0, cut);
            auto as_file = by_name.find(prefix);
            if (as_file != by_name.end()) collide(as_file->second, &file);
            by_folder.emplace(prefix, &file);
        }
    }
}

static std::vector<SourceFile> collect_files(const fs::path& app_dir, const std::string& main_name) {
    std::error_code ec;
    if (!fs::is_directory(app_dir, ec)) fail("not a folder: " + display(app_dir));
    fs::path main_relative = path_arg(main_name.c_str()).lexically_normal();
    if (main_name.empty() || main_relative.is_absolute() || main_relative.has_root_path() ||
        *main_relative.begin() == "..")
        fail("--main must name a file inside the folder: " + main_name);
    if (!fs::is_regular_file(app_dir / main_relative, ec))
        fail("main program is missing or not a regular file: " + display(app_dir / main_relative));

    std::vector<SourceFile> files;
    files.push_back(source_file(app_dir, main_relative));
    std::vector<SourceFile> others;
    fs::recursive_directory_iterator it(app_dir, ec), end;
    if (ec) fail("cannot read " + display(app_dir) + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) fail("cannot read " + display(app_dir) + ": " + ec.message());
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        fs::path relative = it->path().lexically_relative(app_dir);
        SourceFile file = source_file(app_dir, relative);
        if (file.name != files[0].name) others.push_back(file);
    }
    if (ec) fail("cannot read " + display(app_dir) + ": " + ec.message());
    std::sort(others.begin(), others.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });
    files.insert(files.end(), others.begin(), others.end());
    refuse_colliding_names(files);
    return files;
}

static bool file_sink(void* context, const void* data, size_t count) {
    return fwrite(data, 1, count, static_cast<FILE*>(context)) == count;
}

struct Progress {
    bool shown;
    uint64_t done;
    uint64_t total;
};

static void show_progress(Progress* progress, uint64_t more) {
    progress->done += more;
    if (progress->shown)
        fprintf(stderr, "\rpacked %llu of %llu bytes", (unsigned long long)progress->done,
                (unsigned long long)progress->total);
}

static void add_file(PayloadWriter* writer, const SourceFile& file, std::vector<unsigned char>* chunk,
                     Progress* progress) {
    // Read twice: the checksum comes before the data in the entry.
    uint32_t crc = 0;
    for (int pass = 0; pass < 2; pass++) {
        FILE* in = open_file(file.path, "rb");
        if (in == nullptr) fail("cannot open " + display(file.path) + ": " + strerror(errno));
        uint64_t seen = 0;
        for (;;) {
            size_t n = fread(chunk->data(), 1, chunk->size(), in);
            if (n == 0) break;
            seen += n;
            if (pass == 0) {
                crc = crc32_update(crc, chunk->data(), n);
            } else {
                if (!payload_writer_raw(writer, chunk->data(), n)) fail(writer->error);
                show_progress(progress, n);
            }
        }
        bool read_error = ferror(in) != 0;
        fclose(in);
        if (read_error) fail("cannot read " + display(file.path));
        if (seen != file.size) fail("file changed while packing: " + display(file.path));
        if (pass == 0 && !payload_writer_entry_header(writer, file.name, file.size, checksum_from_crc(crc)))
            fail(writer->error);
    }
}

// Writes the payload of app_dir to output.
void create_payload(const fs::path& app_dir, const char* main_name, const fs::path& output, int level,
                           int threads) {
    std::vector<SourceFile> files = collect_files(app_dir, main_name);
    Progress progress = {isatty(fileno(stderr)) != 0, 0, 0};
    for (const SourceFile& f : files) progress.total += f.size;

    // Written beside the target and renamed into place, so that a failed run
    // never leaves a partial payload under the requested name.
    fs::path partial = output;
    partial += ".partial";
    FILE* out = open_file(partial, "wb");
    if (out == nullptr) fail("cannot create " + display(partial) + ": " + strerror(errno));
    remove_on_failure(partial);

    PayloadWriter writer;
    std::vector<unsigned char> chunk(1 << 20);
    if (!payload_writer_begin(&writer, level, threads, file_sink, out)) fail(writer.error);
    for (const SourceFile& f : files) add_file(&writer, f, &chunk, &progress);
    if (!payload_writer_finish(&writer)) fail(writer.error);
    payload_writer_free(&writer);
    if (fclose(out) != 0) fail("cannot write " + display(partial));
    std::error_code ec;
    fs::rename(partial, output, ec);
    if (ec) fail("cannot write " + display(output) + ": " + ec.message());
    keep_on_failure(partial);
    if (progress.shown) fputc('\n', stderr);
}

int command_create(int argc, char** argv) {
    PayloadOptions o;
    set_default_payload_options(&o);
    for (int i = 2; i < argc; i++) {
        if (!parse_payload_option(argc, argv, &i, &o)) fail(std::string("unexpected argument '") + argv[i] + "'\n" + kUsage);
    }
    if (o.app_dir == nullptr || o.main_name == nullptr || o.output == nullptr)
        fail(std::string("missing arguments\n") + kUsage);
    create_payload(path_arg(o.app_dir), o.main_name, path_arg(o.output), o.level, o.threads);
    return 0;
}
