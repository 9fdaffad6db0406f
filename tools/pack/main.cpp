// vortel-pack: builds payloads from an application folder and lists them.
#include <stdio.h>
#include <stdlib.h>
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

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "payload/checksum.h"
#include "payload/format.h"
#include "payload/names.h"
#include "payload/stream.h"
#include "tools/pack/pack.h"
#include "tools/pack/payload_writer.h"
#include "tools/pack/pe_resource.h"
#include "tools/pack/utf.h"

namespace fs = std::filesystem;

static const char kUsage[] =
    "usage: vortel-pack create APP_DIR --main NAME --output FILE [--level N] [--threads N]\n"
    "       vortel-pack build (APP_DIR --main NAME | --payload FILE) [--template T] --output OUT.exe\n"
    "                         [--level N] [--threads N] [--kit DIR]\n"
    "       vortel-pack list FILE (a payload or a built executable)\n";

#ifndef VORTEL_DEFAULT_KIT
#define VORTEL_DEFAULT_KIT ""
#endif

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
static fs::path path_arg(const char* utf8) {
#ifdef _WIN32
    return fs::u8path(utf8);
#else
    return fs::path(utf8);
#endif
}

static FILE* open_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
    std::wstring wmode(mode, mode + strlen(mode));
    return _wfopen(path.c_str(), wmode.c_str());
#else
    return fopen(path.c_str(), mode);
#endif
}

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

static int parse_count(const char* option, const char* text, int low, int high) {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*text == 0 || *end != 0 || value < low || value > high)
        fail(std::string(option) + " takes a whole number from " + std::to_string(low) + " to " +
             std::to_string(high));
    return (int)value;
}

// Writes the payload of app_dir to output.
static void create_payload(const fs::path& app_dir, const char* main_name, const fs::path& output, int level,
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

struct Options {
    const char* app_dir = nullptr;
    const char* main_name = nullptr;
    const char* output = nullptr;
    const char* payload = nullptr;
    const char* template_text = nullptr;
    const char* kit = nullptr;
    bool no_payload = false;
    int level = 19;
    int threads = (int)std::max(1u, std::thread::hardware_concurrency());
};

static Options parse_options(int argc, char** argv, bool for_build) {
    Options o;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--main" && has_value) o.main_name = argv[++i];
        else if (arg == "--output" && has_value) o.output = argv[++i];
        else if (arg == "--level" && has_value) o.level = parse_count("--level", argv[++i], 1, 22);
        else if (arg == "--threads" && has_value) o.threads = parse_count("--threads", argv[++i], 1, 256);
        else if (for_build && arg == "--payload" && has_value) o.payload = argv[++i];
        else if (for_build && arg == "--template" && has_value) o.template_text = argv[++i];
        else if (for_build && arg == "--kit" && has_value) o.kit = argv[++i];
        else if (for_build && arg == "--no-payload") o.no_payload = true;
        else if (o.app_dir == nullptr && arg.rfind("--", 0) != 0) o.app_dir = argv[i];
        else fail("unexpected argument '" + arg + "'\n" + kUsage);
    }
    return o;
}

static int command_create(int argc, char** argv) {
    Options o = parse_options(argc, argv, false);
    if (o.app_dir == nullptr || o.main_name == nullptr || o.output == nullptr)
        fail(std::string("missing arguments\n") + kUsage);
    create_payload(path_arg(o.app_dir), o.main_name, path_arg(o.output), o.level, o.threads);
    return 0;
}

// The first entry's name, which names the application.
static std::u16string first_entry_name(const fs::path& payload_file);

// "{CACHE_DIR}\<main program's name less .exe>\runtime".
static std::u16string default_template(const std::u16string& main_name) {
    size_t slash = main_name.find_last_of(u"\\/");
    std::u16string base = slash == std::u16string::npos ? main_name : main_name.substr(slash + 1);
    if (base.size() >= 4) {
        std::u16string tail = base.substr(base.size() - 4);
        for (char16_t& c : tail) c = (c >= 'A' && c <= 'Z') ? (char16_t)(c + 32) : c;
        if (tail == u".exe") base.resize(base.size() - 4);
    }
    return u"{CACHE_DIR}\\" + base + u"\\runtime";
}

static int command_build(int argc, char** argv) {
    Options o = parse_options(argc, argv, true);
    int sources = (o.app_dir != nullptr) + (o.payload != nullptr) + o.no_payload;
    if (o.output == nullptr || sources != 1 || (o.app_dir != nullptr) != (o.main_name != nullptr))
        fail(std::string("build takes an APP_DIR with --main, or --payload, and --output\n") + kUsage);
    const char* kit_env = getenv("VORTEL_LAUNCHER_KIT");
    fs::path kit = path_arg(o.kit ? o.kit : (kit_env && *kit_env ? kit_env : VORTEL_DEFAULT_KIT));
    if (kit.empty()) fail("no launcher kit; give --kit DIR");

    fs::path output = path_arg(o.output);
    fs::path payload;
    if (o.app_dir != nullptr) {
        payload = output;
        payload += ".payload";
        remove_on_failure(payload);
        create_payload(path_arg(o.app_dir), o.main_name, payload, o.level, o.threads);
    } else if (o.payload != nullptr) {
        payload = path_arg(o.payload);
        std::error_code ec;
        if (!fs::is_regular_file(payload, ec)) fail("payload file not found: " + display(payload));
    }

    std::u16string template_text;
    if (o.template_text != nullptr) {
        if (!utf8_to_utf16(o.template_text, &template_text)) fail("--template is not valid UTF-8");
    } else if (o.no_payload) {
        fail("--no-payload needs --template");
    } else {
        template_text = default_template(first_entry_name(payload));
    }
    if (template_text.size() >= kPathCapacityUnits) fail("--template is longer than a path can be");
    link_launcher(kit, payload, template_text, output);
    if (o.app_dir != nullptr) {
        std::error_code ec;
        fs::remove(payload, ec);
    }
    return 0;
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

static int command_list(int argc, char** argv) {
    if (argc != 3) fail(std::string("list takes one file\n") + kUsage);
    std::vector<unsigned char> bytes;
    if (!read_whole_file(path_arg(argv[2]), &bytes))
        fail(std::string("cannot read ") + argv[2] + ": " + strerror(errno));
    const unsigned char* payload = bytes.data();
    size_t length = bytes.size();
    if (is_pe_image(payload, length)) {
        // A built executable: its payload is resource RCDATA 27.
        size_t offset;
        if (!find_pe_resource(bytes.data(), bytes.size(), kPayloadResourceType, kPayloadResourceId, &offset, &length))
            report_error(kMessageNoPayload);
        payload += offset;
    }
    if (!payload_has_magic(payload, length)) report_error(kMessageNoPayload);

    PayloadStream stream;
    payload_stream_open(&stream, payload, length);
    wunit name[kNameCapacityUnits];
    uint64_t size;
    uint32_t checksum;
    static unsigned char chunk[32768];
    while (payload_read_entry_header(&stream, name, &size, &checksum)) {
        std::u16string name16(name, name + wide_length(name));
        for (uint64_t left = size; left > 0;) {
            uint64_t n = left < sizeof chunk ? left : sizeof chunk;
            payload_read(&stream, chunk, n);
            left -= n;
        }
        printf("%llu %08x %s\n", (unsigned long long)size, checksum, utf16_to_utf8(name16).c_str());
    }
    payload_stream_close(&stream);
    return 0;
}

static std::u16string first_entry_name(const fs::path& payload_file) {
    std::vector<unsigned char> bytes;
    if (!read_whole_file(payload_file, &bytes)) fail("cannot read " + display(payload_file));
    if (!payload_has_magic(bytes.data(), bytes.size()))
        fail("not a payload: " + display(payload_file) + "; give --template to embed it anyway");
    PayloadStream stream;
    payload_stream_open(&stream, bytes.data(), bytes.size());
    wunit name[kNameCapacityUnits];
    uint64_t size;
    uint32_t checksum;
    bool found = payload_read_entry_header(&stream, name, &size, &checksum);
    payload_stream_close(&stream);
    if (!found) fail("the payload has no entries; give --template to embed it anyway");
    return std::u16string(name, name + wide_length(name));
}

static int run(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "build") == 0) return command_build(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "create") == 0) return command_create(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "list") == 0) return command_list(argc, argv);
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
