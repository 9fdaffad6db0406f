#include "tools/pack/payload/pack_folder.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "payload/checksum.h"
#include "payload/format.h"
#include "tools/pack/io/files.h"
#include "tools/pack/io/messages.h"
#include "tools/pack/io/output.h"
#include "tools/pack/payload/collect.h"
#include "tools/pack/payload/payload_writer.h"
#include "tools/pack/pe/pe_reader.h"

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

// The entry's checksum comes before its data, so each file of the chunk's
// size or more is read twice: once for the checksum, once to compress it,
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
// as they are read.
static void warn_if_packer_output(const SourceFile& file, const unsigned char* head, size_t length) {
    if (is_packer_output_head(head, length < kHeaderReadBytes ? length : (size_t)kHeaderReadBytes))
        warn("packed " + display(file.path) + ", which is an output of vortel-pack; move it out of the folder "
             "if it is not part of the application");
}

// A file of the chunk's size or more (smaller ones are read ahead, once).
static void add_large_file(PayloadWriter* writer, const SourceFile& file, std::vector<unsigned char>* chunk,
                           const fs::path& out_path) {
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

// Small files read ahead of the packing, on threads: opening and closing a
// file is a round trip to the system for each (under Wine, requests to its
// server), which readers overlap. Two: under Wine a handle's first use and
// its closing are requests made in turn, one at a time in a process (its
// file descriptor comes from the server under one lock), so that more
// readers only wait longer (6,742 files: 1.5 s with two, 1.7 s with four or
// eight, 2.0 s with none). The packing takes the files in order. A reader
// never reports: what failed is said by the packing, at that file, as if it
// had read it itself.
enum : size_t { kReaders = 2, kMostFilesAhead = 256 };
enum : uint64_t { kMostBytesAhead = 64u << 20 };

struct SmallRead {
    bool done = false;
    bool large = false;       // left to the packing (two passes, in chunks)
    bool opened = false;
    int error = 0;            // errno of a failed open
    bool read_error = false;
    std::vector<unsigned char> data;
};

// Shared by the readers and the packing under lock: next, taken, the bytes
// ahead, stop, and which reads are done. A read belongs to the reader that
// took it until it is done, then to the packing.
struct FileReadAhead {
    const std::vector<SourceFile>* files;
    size_t chunk;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<SmallRead> reads;
    size_t next = 0;
    size_t taken = 0;
    uint64_t bytes_ahead = 0;
    bool stop = false;
    std::vector<std::thread> readers;
};

// One byte more than the file's size is asked for, so that a file grown
// since its size was taken shows.
static void read_small_file(const SourceFile& file, SmallRead* read) {
    FILE* in = open_file(file.path, "rb");
    if (in == nullptr) {
        read->error = errno;
        return;
    }
    read->opened = true;
    read->data.resize((size_t)file.size + 1);
    size_t seen = 0, n;
    while (seen < read->data.size() && (n = fread(read->data.data() + seen, 1, read->data.size() - seen, in)) > 0)
        seen += n;
    read->read_error = ferror(in) != 0;
    fclose(in);
    read->data.resize(seen);
}

static void read_ahead_in_turn(FileReadAhead* ahead) {
    const std::vector<SourceFile>& files = *ahead->files;
    for (;;) {
        size_t i;
        {
            std::unique_lock<std::mutex> hold(ahead->lock);
            ahead->changed.wait(hold, [&] {
                return ahead->stop || ahead->next >= files.size() ||
                       (ahead->next - ahead->taken < kMostFilesAhead && ahead->bytes_ahead < kMostBytesAhead);
            });
            if (ahead->stop || ahead->next >= files.size()) return;
            i = ahead->next++;
            if (files[i].size >= ahead->chunk) {
                ahead->reads[i].large = true;
                ahead->reads[i].done = true;
                ahead->changed.notify_all();
                continue;
            }
        }
        SmallRead read;
        read_small_file(files[i], &read);
        std::lock_guard<std::mutex> hold(ahead->lock);
        ahead->bytes_ahead += read.data.size();
        ahead->reads[i] = std::move(read);
        ahead->reads[i].done = true;
        ahead->changed.notify_all();
    }
}

static void start_reading_ahead(FileReadAhead* ahead, const std::vector<SourceFile>* files, size_t chunk) {
    ahead->files = files;
    ahead->chunk = chunk;
    ahead->reads.resize(files->size());
    for (size_t t = 0; t < kReaders; t++) ahead->readers.emplace_back(read_ahead_in_turn, ahead);
}

// File i's read, once done; the packing's from now on.
static SmallRead take_read(FileReadAhead* ahead, size_t i) {
    std::unique_lock<std::mutex> hold(ahead->lock);
    ahead->changed.wait(hold, [&] { return ahead->reads[i].done; });
    SmallRead read = std::move(ahead->reads[i]);
    ahead->bytes_ahead -= read.data.size();
    ahead->taken = i + 1;
    ahead->changed.notify_all();
    return read;
}

static void stop_reading_ahead(FileReadAhead* ahead) {
    {
        std::lock_guard<std::mutex> hold(ahead->lock);
        ahead->stop = true;
        ahead->changed.notify_all();
    }
    for (std::thread& reader : ahead->readers) reader.join();
}

// A small file as read ahead: checked as add_large_file checks what it reads.
static void add_read_file(PayloadWriter* writer, const SourceFile& file, const SmallRead& read,
                          const fs::path& out_path) {
    if (!read.opened) fail("cannot open " + display(file.path) + ": " + strerror(read.error));
    if (read.read_error) fail("cannot read " + display(file.path));
    if (read.data.size() != file.size) fail("file changed while packing: " + display(file.path));
    warn_if_packer_output(file, read.data.data(), read.data.size());
    uint32_t crc = crc32_update(0, read.data.data(), read.data.size());
    if (!payload_writer_entry_header(writer, file.name, file.size, checksum_from_crc(crc)) ||
        !payload_writer_raw(writer, read.data.data(), read.data.size()))
        fail_writer(*writer, out_path);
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
    FileReadAhead ahead;
    start_reading_ahead(&ahead, &files, chunk.size());
    for (size_t i = 0; i < files.size(); i++) {
        SmallRead read = take_read(&ahead, i);
        if (read.large) add_large_file(&writer, files[i], &chunk, out_path);
        else add_read_file(&writer, files[i], read, out_path);
    }
    stop_reading_ahead(&ahead);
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

PackSummary pack_folder_beside(const PayloadOptions& options, const fs::path& output, fs::path* temporary) {
    FILE* out = create_temporary(output, temporary);
    PackSummary summary = write_payload(path_arg(options.app_dir), options.main_name, out, *temporary, options, output);
    if (fclose(out) != 0) fail_write(*temporary);
    summary.payload_bytes = fs::file_size(*temporary);
    return summary;
}
