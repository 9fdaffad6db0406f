// vortel-pack create: the payload of an application folder, main program
// first, then every other regular file sorted by UTF-16 name.
#include "tools/pack/commands/create.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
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
#include "payload/format.h"
#include "payload/names.h"
#include "tools/pack/run/checks.h"
#include "tools/pack/commands/commands.h"
#include "tools/pack/run/depfile.h"
#include "tools/pack/io/files.h"
#include "tools/pack/run/inputs.h"
#include "tools/pack/io/messages.h"
#include "tools/pack/run/options.h"
#include "tools/pack/io/output.h"
#include "tools/pack/payload/payload_writer.h"
#include "tools/pack/pe/pe_reader.h"
#include "tools/pack/run/stamp.h"
#include "tools/pack/io/utf.h"
#include "tools/pack/commands/verify.h"

namespace fs = std::filesystem;

// The memory the system can give now, in bytes; 0 when unknown.
static uint64_t available_memory_bytes() {
#ifdef _WIN32
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullAvailPhys : 0;
#else
    // MemAvailable counts the page cache the system would give up too.
    FILE* info = fopen("/proc/meminfo", "r");
    if (info == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, info) != nullptr) {
        if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
    }
    fclose(info);
    return (uint64_t)kib * 1024;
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

// Judged as the launcher judges entry names: a payload carrying any other
// could never be unpacked.
static bool name_is_windows_legal(const std::u16string& name) {
    std::u16string terminated = name;
    terminated.push_back(0);
    return entry_name_is_safe(reinterpret_cast<const wunit*>(terminated.c_str()));
}

struct SourceFile {
    fs::path path;
    std::u16string name;
    uint64_t size;
    InputFile before;  // as it was before it was read
};

static SourceFile source_file(const fs::path& app_dir, const fs::path& relative) {
    SourceFile file;
    file.path = app_dir / relative;
    if (!payload_name(relative, &file.name)) fail("file name is not valid UTF-8: " + display(file.path));
    if (file.name.size() > kNameCapacityUnits - 1)
        fail("file name longer than 1023 UTF-16 units: " + display(file.path));
    if (!name_is_windows_legal(file.name))
        fail("file name cannot be used on Windows: " + display(file.path));
    file.before = input_as_now(file.path);
    if (!file.before.present) fail("cannot read " + display(file.path));
    file.size = file.before.size;
    return file;
}

// Windows keeps one file where the names differ only in case, and a file
// cannot also be a folder: such pairs would overwrite each other on every
// start, so the folder is refused, naming both.
static void refuse_colliding_names(const std::vector<SourceFile>& files) {
    TakenNames taken = {};
    for (size_t i = 0; i < files.size(); i++) {
        std::u16string folded = fold_case(files[i].name);
        size_t other;
        if (take_entry_name(&taken, reinterpret_cast<const wunit*>(folded.c_str()), i, &other) != kNoClash)
            fail("two files would be one on Windows: " + display(files[other].path) + " and " +
                 display(files[i].path));
    }
    free_taken_names(&taken);
}

// What a name that is neither a regular file nor a folder is, for messages.
static std::string special_kind(const fs::path& path) {
    std::error_code ec;
    fs::file_status link = fs::symlink_status(path, ec);
    if (fs::is_symlink(link)) return "a link that leads nowhere";
    fs::file_status target = fs::status(path, ec);
    if (fs::is_fifo(target)) return "a FIFO";
    if (fs::is_socket(target)) return "a socket";
    if (fs::is_block_file(target) || fs::is_character_file(target)) return "a device";
    return "not a regular file or folder";
}

// What path is, links followed. On Windows a name that is no reparse point
// is what its attributes say: asking the library would open it (to follow
// a link), and opening costs per file there.
static fs::file_status followed_status(const fs::path& path, std::error_code* ec) {
#ifdef _WIN32
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ec->clear();
        return fs::file_status(attributes & FILE_ATTRIBUTE_DIRECTORY ? fs::file_type::directory
                                                                     : fs::file_type::regular);
    }
#endif
    return fs::status(path, *ec);
}

struct Collection {
    fs::path app_dir;
    fs::path left_out;  // the output, when it lies in the folder
    fs::path depfile;
    fs::path stamp;
    bool skip_special;
    std::vector<SourceFile> files;
    std::vector<fs::path> chain;  // canonical folders from app_dir down to the one being read
    std::vector<InputFile>* folders;  // every folder read, for a depfile: a file added changes one
    std::vector<std::u16string> empty_folders;  // folders with nothing packed below them
};

// The folder as the user sees it: links to files and folders, inside the
// folder or outside it, are packed as what they lead to; a link back to a
// folder on the way down is a loop.
static void collect_folder(Collection* c, const fs::path& folder, const fs::path& relative) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) fail("cannot read " + display(folder) + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) fail("cannot read " + display(folder) + ": " + ec.message());
        fs::path path = it->path();
        fs::path inner = relative / path.filename();
        std::error_code status_ec;
        fs::file_status status = followed_status(path, &status_ec);
        if (fs::is_directory(status)) {
            fs::path canonical = fs::canonical(path, status_ec);
            if (status_ec) fail("cannot read " + display(path) + ": " + status_ec.message());
            for (const fs::path& above : c->chain) {
                if (above == canonical) fail("a link loop: " + display(path) + " leads back to " + display(above));
            }
            c->chain.push_back(canonical);
            c->folders->push_back(input_as_now(path));
            size_t files_before = c->files.size(), empty_before = c->empty_folders.size();
            collect_folder(c, path, inner);
            c->chain.pop_back();
            // An application may write into a folder it ships empty (logs\):
            // recorded, as the entries cannot hold it.
            if (c->files.size() == files_before && c->empty_folders.size() == empty_before) {
                std::u16string name;
                if (!payload_name(inner, &name)) fail("folder name is not valid UTF-8: " + display(path));
                if (name.size() > kNameCapacityUnits - 1 || !name_is_windows_legal(name))
                    fail("folder name cannot be used on Windows: " + display(path));
                c->empty_folders.push_back(name);
            }
        } else if (fs::is_regular_file(status)) {
            // This run's own files, when the output lies inside the folder.
            if (is_own_temporary(path)) continue;
            std::error_code same_ec;
            bool is_output = !c->left_out.empty() && one_existing_file(path, c->left_out);
            // What interrupted runs left is the packer's, never the
            // application's.
            if (is_temporary_name(path)) {
                note("left out " + display(path) + ": a temporary file of an interrupted vortel-pack run");
                continue;
            }
            // This build's own earlier output is replaced, not packed.
            // Reached through a link, or not an output at all, it would
            // replace a file of the application.
            if (is_output && is_packer_output(path)) {
                note("left out " + display(path) + ": this build's output");
                continue;
            }
            if (is_output) fail("--output is " + display(path) + ", a file of the folder being packed");
            const fs::path* writes[] = {&c->depfile, &c->stamp};
            for (const fs::path* written : writes) {
                if (!written->empty() && one_existing_file(path, *written))
                    fail(std::string(written == &c->depfile ? "--depfile" : "--stamp") + " is " + display(path) +
                         ", a file of the folder being packed");
            }
            c->files.push_back(source_file(c->app_dir, inner));
        } else if (c->skip_special) {
            note("left out " + display(path) + ": " + special_kind(path));
        } else {
            fail(display(path) + " is " + special_kind(path) + "; give --skip-special to leave such files out");
        }
    }
    if (ec) fail("cannot read " + display(folder) + ": " + ec.message());
}

static std::vector<SourceFile> collect_files(const fs::path& app_dir, const std::string& main_name,
                                             const fs::path& left_out, const PayloadOptions& options,
                                             std::vector<InputFile>* folders,
                                             std::vector<std::u16string>* empty_folders) {
    std::error_code ec;
    fs::path main_relative = check_app_dir(app_dir, main_name);

    Collection c;
    c.app_dir = app_dir;
    c.left_out = left_out;
    c.skip_special = options.skip_special;
    if (options.depfile != nullptr) c.depfile = path_arg(options.depfile);
    if (options.stamp != nullptr) c.stamp = path_arg(options.stamp);
    c.folders = folders;
    folders->push_back(input_as_now(app_dir));
    c.chain.push_back(fs::canonical(app_dir, ec));
    if (ec) fail("cannot read " + display(app_dir) + ": " + ec.message());
    collect_folder(&c, app_dir, fs::path());

    std::vector<SourceFile> files;
    files.push_back(source_file(app_dir, main_relative));
    std::vector<SourceFile> others;
    for (SourceFile& file : c.files) {
        if (file.name != files[0].name) others.push_back(file);
    }
    std::sort(others.begin(), others.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });
    files.insert(files.end(), others.begin(), others.end());
    refuse_colliding_names(files);
    std::sort(c.empty_folders.begin(), c.empty_folders.end());
    *empty_folders = c.empty_folders;
    return files;
}

static bool file_sink(void* context, const void* data, size_t count) {
    return fwrite(data, 1, count, static_cast<FILE*>(context)) == count;
}

struct Progress {
    bool shown;
    uint64_t total;  // the frame's whole content: entry headers and data
    std::chrono::steady_clock::time_point started, last_shown;
};

// The bytes the frame's content holds: each entry's name, its two fixed
// fields and its data, then the terminator. The compressor counts these, so
// the share and the estimate below reach 100 % and 0 s, never beyond.
static uint64_t frame_content_bytes(const std::vector<SourceFile>& files) {
    uint64_t bytes = kTerminatorBytes;
    for (const SourceFile& f : files)
        bytes += (f.name.size() + 1) * 2 + kEntrySizeFieldBytes + kEntryChecksumFieldBytes + f.size;
    return bytes;
}

static void draw_progress(const Progress* progress, uint64_t compressed, bool finished) {
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - progress->started).count();
    double rate = seconds > 0 ? (double)compressed / seconds : 0;
    uint64_t shown = std::min(compressed, progress->total);
    char tail[48] = "";
    if (finished) {
        snprintf(tail, sizeof tail, ", done in %.1f s", seconds);
    } else if (rate > 0) {
        snprintf(tail, sizeof tail, ", about %.0f s left", (double)(progress->total - shown) / rate);
    }
    fprintf(stderr, "\rcompressed %.1f of %.1f MB (%.0f%%), %.1f MB/s%s   ", (double)shown / 1e6,
            (double)progress->total / 1e6, 100.0 * (double)shown / (double)progress->total, rate / 1e6, tail);
}

// On a terminal, one line updated in place at most five times a second:
// what the compressor has really compressed (its workers lag behind the
// reading), the rate, and an estimate of the time left; the last state is
// drawn when the frame is complete, whenever the last update fell.
static void show_compressed(void* context, uint64_t compressed) {
    Progress* progress = static_cast<Progress*>(context);
    if (!progress->shown) return;
    auto now = std::chrono::steady_clock::now();
    if (now - progress->last_shown < std::chrono::milliseconds(200)) return;
    progress->last_shown = now;
    draw_progress(progress, compressed, false);
}

// The entry's checksum comes before its data, so each file larger than the
// chunk is read twice: once for the checksum, once to compress it,
// checksumming again. A file that changed in between (same size or not) is
// an error, never a payload whose checksum does not match its data.
// The writer's failure: the output's own when the sink failed.
[[noreturn]] static void fail_writer(const PayloadWriter& writer, const fs::path& out_path) {
    if (writer.sink_errno == 0) fail(writer.error);
    errno = writer.sink_errno;
    fail_write(out_path);
}

// Another executable or payload of this packer may be shipped on purpose
// (a helper built the same way), or be a stale build left in the folder:
// packed, and said so even with --quiet. Told by the file's first bytes,
// as add_file reads them.
static void warn_if_packer_output(const SourceFile& file, const unsigned char* head, size_t length) {
    if (is_packer_output_head(head, length < kHeaderReadBytes ? length : (size_t)kHeaderReadBytes))
        warn("packed " + display(file.path) + ", which is an output of vortel-pack; move it out of the folder "
             "if it is not part of the application");
}

static void add_file(PayloadWriter* writer, const SourceFile& file, std::vector<unsigned char>* chunk,
                     const fs::path& out_path) {
    // A file that fits in the chunk is read once: its bytes are checksummed
    // and written from memory (opening a file is what costs, per file, on
    // Windows). One byte more is asked for, so that a file grown since its
    // size was taken shows.
    if (file.size < chunk->size()) {
        FILE* in = open_file(file.path, "rb");
        if (in == nullptr) fail("cannot open " + display(file.path) + ": " + strerror(errno));
        size_t seen = 0, n;
        while (seen < chunk->size() && (n = fread(chunk->data() + seen, 1, chunk->size() - seen, in)) > 0) seen += n;
        bool read_error = ferror(in) != 0;
        fclose(in);
        if (read_error) fail("cannot read " + display(file.path));
        if (seen != file.size) fail("file changed while packing: " + display(file.path));
        warn_if_packer_output(file, chunk->data(), seen);
        uint32_t crc = crc32_update(0, chunk->data(), seen);
        if (!payload_writer_entry_header(writer, file.name, file.size, checksum_from_crc(crc)) ||
            !payload_writer_raw(writer, chunk->data(), seen))
            fail_writer(*writer, out_path);
        return;
    }
    uint32_t crcs[2] = {0, 0};
    for (int pass = 0; pass < 2; pass++) {
        FILE* in = open_file(file.path, "rb");
        if (in == nullptr) fail("cannot open " + display(file.path) + ": " + strerror(errno));
        uint64_t seen = 0;
        for (;;) {
            size_t n = fread(chunk->data(), 1, chunk->size(), in);
            if (n == 0) break;
            if (pass == 0 && seen == 0) warn_if_packer_output(file, chunk->data(), n);
            seen += n;
            crcs[pass] = crc32_update(crcs[pass], chunk->data(), n);
            if (pass == 1 && !payload_writer_raw(writer, chunk->data(), n)) fail_writer(*writer, out_path);
        }
        bool read_error = ferror(in) != 0;
        fclose(in);
        if (read_error) fail("cannot read " + display(file.path));
        if (seen != file.size || crcs[pass] != crcs[0]) fail("file changed while packing: " + display(file.path));
        if (pass == 0 && !payload_writer_entry_header(writer, file.name, file.size, checksum_from_crc(crcs[0])))
            fail_writer(*writer, out_path);
    }
}

// Workers the machine's free memory can carry: more than fit fail with an
// allocation error, so the count is lowered, with a note, to what fits in
// three quarters of the memory available now, and never above 32. The
// figures (about 512 MiB a worker and 1.5 GiB besides) were measured at
// level 19 for one frame with a 128 MiB window; frames of 16 MiB need less,
// so they err on the side of fewer workers.
static int capped_threads(int wanted) {
    const uint64_t kBase = 3ull << 29, kPerWorker = 1ull << 29;
    const int kMost = 32;
    uint64_t available = available_memory_bytes();
    int fit = kMost;
    if (available != 0) {
        uint64_t usable = available / 4 * 3;
        fit = usable > kBase + kPerWorker ? (int)std::min<uint64_t>(kMost, (usable - kBase) / kPerWorker) : 1;
    }
    if (wanted <= fit) return wanted;
    note("using " + std::to_string(fit) + " compression threads, not " + std::to_string(wanted) +
         ": that is what the free memory holds");
    return fit;
}

PackSummary write_payload(const fs::path& app_dir, const char* main_name, FILE* out, const fs::path& out_path,
                          const PayloadOptions& options, const fs::path& left_out) {
    PackSummary summary;
    std::vector<std::u16string> empty_folders;
    std::vector<SourceFile> files =
        collect_files(app_dir, main_name, left_out, options, &summary.inputs, &empty_folders);
    Progress progress = {isatty(fileno(stderr)) != 0 && !is_quiet(), frame_content_bytes(files),
                         std::chrono::steady_clock::now(), {}};
    PayloadWriter writer;
    writer.on_progress = show_compressed;
    writer.progress_context = &progress;
    std::vector<unsigned char> chunk(1 << 20);
    if (!payload_writer_begin(&writer, options.level, capped_threads(options.threads), file_sink, out))
        fail(writer.error);
    for (const SourceFile& f : files) add_file(&writer, f, &chunk, out_path);
    writer.empty_folders = empty_folders;
    if (!payload_writer_finish(&writer)) fail_writer(writer, out_path);
    payload_writer_free(&writer);
    if (fflush(out) != 0 || ferror(out)) fail_write(out_path);
    if (progress.shown) {
        draw_progress(&progress, progress.total, true);
        fputc('\n', stderr);
    }
    summary.files = files.size();
    for (const SourceFile& f : files) summary.input_bytes += f.size;
    for (const SourceFile& f : files) summary.inputs.push_back(f.before);
    if (!files.empty()) summary.main_name = files[0].name;
    return summary;
}

int command_create(int argc, char** argv) {
    PayloadOptions o;
    set_default_payload_options(&o);
    for (int i = 2; i < argc; i++) {
        if (!parse_payload_option(argc, argv, &i, &o)) fail_unexpected(argv[i]);
    }
    if (o.app_dir == nullptr || o.main_name == nullptr || o.output == nullptr)
        fail(std::string("missing arguments\n") + kUsage);
    fs::path output = path_arg(o.output);
    OutputChecks checks;
    checks.app_dir = path_arg(o.app_dir);
    checks.main_program = checks.app_dir / check_app_dir(checks.app_dir, o.main_name);
    if (o.depfile != nullptr) checks.depfile = path_arg(o.depfile);
    if (o.stamp != nullptr) checks.stamp = path_arg(o.stamp);
    checks.force = o.force;
    check_output(output, checks);
    if (o.stamp != nullptr && stamp_is_current(path_arg(o.stamp), argc, argv, output, checks.depfile)) {
        if (!is_quiet()) printf("up to date: %s\n", display(output).c_str());
        return 0;
    }
    // Written under a temporary name and moved into place, so that a failed
    // run never leaves a partial payload under the requested name.
    auto started = std::chrono::steady_clock::now();
    fs::path temporary;
    FILE* out = create_temporary(output, &temporary);
    PackSummary summary = write_payload(path_arg(o.app_dir), o.main_name, out, temporary, o, output);
    if (fclose(out) != 0) fail_write(temporary);
    summary.payload_bytes = fs::file_size(temporary);
    if (o.verify) verify_payload_file(temporary);
    // With a stamp, an output that comes out the same keeps its time.
    CommitMode mode = o.stamp != nullptr ? kKeepIdentical : kReplace;
    commit_temporary(temporary, output, mode);
    if (o.depfile != nullptr) write_depfile(path_arg(o.depfile), output, summary.inputs, mode);
    if (o.stamp != nullptr) write_stamp(path_arg(o.stamp), argc, argv, output, checks.depfile, summary.inputs);
    print_summary(summary.files, summary.input_bytes, summary.payload_bytes, output,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return 0;
}
