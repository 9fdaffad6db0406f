#include "tools/pack/payload/payload_writer.h"

#include <errno.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <zstd.h>

#include <string.h>

#include "payload/checksum.h"
#include "payload/folder_list.h"
#include "payload/format.h"

// A frame waiting for, under or done with compression.
struct FrameJob {
    std::string content;
    std::string output;
    std::string error;
    uint64_t content_bytes = 0;
    unsigned char flags = 0;
    enum { kWaiting, kRunning, kDone } state = kWaiting;
};

// Workers taking frames in the order they were handed over; the writer
// emits them in that same order as each one is done.
struct FrameCompressor {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::unique_ptr<FrameJob>> jobs;
    std::vector<std::thread> threads;
    size_t most_held;  // frames in memory at once: content and output
    bool stop = false;
};

// Each frame on its own, with the content size in its header: a decoder
// then needs no window beyond the frame, and decodes it straight into a
// buffer of that size.
static bool compress_frame(ZSTD_CCtx* encoder, int level, FrameJob* job) {
    ZSTD_CCtx_reset(encoder, ZSTD_reset_session_and_parameters);
    size_t set[] = {ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, level),
                    ZSTD_CCtx_setParameter(encoder, ZSTD_c_checksumFlag, 0),
                    ZSTD_CCtx_setParameter(encoder, ZSTD_c_dictIDFlag, 0),
                    ZSTD_CCtx_setParameter(encoder, ZSTD_c_contentSizeFlag, 1)};
    for (size_t r : set) {
        if (ZSTD_isError(r)) {
            job->error = std::string("zstd rejects a parameter: ") + ZSTD_getErrorName(r);
            return false;
        }
    }
    job->output.resize(ZSTD_compressBound(job->content.size()));
    size_t written = ZSTD_compress2(encoder, &job->output[0], job->output.size(), job->content.data(),
                                    job->content.size());
    if (ZSTD_isError(written)) {
        job->error = std::string("compression failed: ") + ZSTD_getErrorName(written);
        return false;
    }
    // Held until its turn to be written: only what it takes, not the bound.
    job->output.resize(written);
    job->output.shrink_to_fit();
    std::string().swap(job->content);
    return true;
}

static void compress_frames(FrameCompressor* compressor, int level) {
    ZSTD_CCtx* encoder = ZSTD_createCCtx();
    std::unique_lock<std::mutex> hold(compressor->lock);
    for (;;) {
        FrameJob* job = nullptr;
        for (auto& waiting : compressor->jobs) {
            if (waiting->state == FrameJob::kWaiting) {
                job = waiting.get();
                break;
            }
        }
        if (job == nullptr) {
            if (compressor->stop) break;
            compressor->changed.wait(hold);
            continue;
        }
        job->state = FrameJob::kRunning;
        hold.unlock();
        if (encoder == nullptr) job->error = "out of memory";
        else compress_frame(encoder, level, job);
        hold.lock();
        job->state = FrameJob::kDone;
        compressor->changed.notify_all();
    }
    hold.unlock();
    ZSTD_freeCCtx(encoder);
}

static bool emit(PayloadWriter* writer, const void* data, size_t count) {
    if (count == 0) return true;
    if (!writer->sink(writer->sink_context, data, count)) {
        writer->sink_errno = errno;
        writer->error = "cannot write the output";
        return false;
    }
    writer->bytes_written += count;
    return true;
}

static bool emit_frame(PayloadWriter* writer, FrameJob* job) {
    uint64_t content = job->content_bytes;
    if (!job->error.empty()) {
        writer->error = job->error;
        return false;
    }
    FrameInfo info = {writer->bytes_written, job->output.size(), writer->compressed_input, content, job->flags};
    if (!emit(writer, job->output.data(), job->output.size())) return false;
    writer->frames.push_back(info);
    writer->compressed_input += content;
    if (writer->on_progress != nullptr) writer->on_progress(writer->progress_context, writer->compressed_input);
    return true;
}

// Emits the frames at the front that are done; with all, waits for every
// frame handed over.
static bool emit_done_frames(PayloadWriter* writer, bool all) {
    FrameCompressor* compressor = writer->compressor;
    std::unique_lock<std::mutex> hold(compressor->lock);
    while (!compressor->jobs.empty()) {
        FrameJob* front = compressor->jobs.front().get();
        bool must_wait = all || compressor->jobs.size() > compressor->most_held;
        if (front->state != FrameJob::kDone) {
            if (!must_wait) break;
            compressor->changed.wait(hold);
            continue;
        }
        std::unique_ptr<FrameJob> done = std::move(compressor->jobs.front());
        compressor->jobs.pop_front();
        hold.unlock();
        if (!emit_frame(writer, done.get())) return false;
        hold.lock();
    }
    return true;
}

// Hands the frame being filled over for compression (or compresses it at
// once without workers), and starts the next one empty.
static bool close_frame(PayloadWriter* writer) {
    if (writer->frame.empty()) return true;
    std::unique_ptr<FrameJob> job(new FrameJob);
    job->content.swap(writer->frame);
    job->content_bytes = job->content.size();
    job->flags = writer->frame_flags;
    writer->frame.reserve(kFrameContentBytes);
    if (writer->compressor == nullptr) {
        ZSTD_CCtx* encoder = ZSTD_createCCtx();
        if (encoder == nullptr) job->error = "out of memory";
        else compress_frame(encoder, writer->level, job.get());
        ZSTD_freeCCtx(encoder);
        return emit_frame(writer, job.get());
    }
    {
        std::lock_guard<std::mutex> hold(writer->compressor->lock);
        writer->compressor->jobs.push_back(std::move(job));
    }
    writer->compressor->changed.notify_all();
    return emit_done_frames(writer, false);
}

bool payload_writer_begin(PayloadWriter* writer, int level, int threads, ByteSink sink, void* sink_context) {
    writer->sink = sink;
    writer->sink_context = sink_context;
    writer->bytes_written = 0;
    writer->level = level;
    writer->frame.clear();
    writer->frame.reserve(kFrameContentBytes);
    writer->frame_flags = 0;
    writer->entry_data_left = 0;
    writer->frames.clear();
    writer->compressed_input = 0;
    writer->compressor = nullptr;
    if (threads > 0) {
        FrameCompressor* compressor = new FrameCompressor;
        // A frame for every worker and the one the writer waits for: memory
        // grows with the workers, never with the folder.
        compressor->most_held = (size_t)threads + 1;
        for (int i = 0; i < threads; i++) compressor->threads.emplace_back(compress_frames, compressor, level);
        writer->compressor = compressor;
    }
    return emit(writer, kPayloadMagic, kMagicBytes);
}

// An entry's data in frames of its own ends with its last byte; content
// written past it (a malformed test payload) goes to an ordinary frame.
static bool end_entry_frames(PayloadWriter* writer) {
    if (writer->entry_data_left == 0) return true;
    writer->entry_data_left = 0;
    if (!close_frame(writer)) return false;
    writer->frame_flags = 0;
    return true;
}

bool payload_writer_raw(PayloadWriter* writer, const void* data, size_t count) {
    const char* bytes = static_cast<const char*>(data);
    while (count > 0) {
        size_t n = count;
        uint64_t left = writer->entry_data_left;
        if (left > 0) {
            uint64_t room = kFrameContentBytes - writer->frame.size();
            if (n > left) n = (size_t)left;
            if (n > room) n = (size_t)room;
        }
        writer->frame.append(bytes, n);
        bytes += n;
        count -= n;
        if (left == 0) continue;
        writer->entry_data_left -= n;
        if (writer->entry_data_left == 0 || writer->frame.size() == kFrameContentBytes) {
            if (!close_frame(writer)) return false;
            writer->frame_flags = writer->entry_data_left > 0 ? (kFrameEntryData | kFrameContinues) : 0;
        }
    }
    return true;
}

bool payload_writer_entry_header(PayloadWriter* writer, const std::u16string& name, uint64_t size,
                                 uint32_t checksum) {
    if (!end_entry_frames(writer)) return false;
    std::string bytes;
    for (char16_t unit : name) {
        bytes.push_back((char)(unit & 0xff));
        bytes.push_back((char)(unit >> 8));
    }
    bytes.append(2, '\0');
    unsigned char fields[kEntrySizeFieldBytes + kEntryChecksumFieldBytes];
    write_little_endian(fields, size, kEntrySizeFieldBytes);
    write_little_endian(fields + kEntrySizeFieldBytes, checksum, kEntryChecksumFieldBytes);
    bytes.append(reinterpret_cast<const char*>(fields), sizeof fields);
    // A frame holds at most kFrameContentBytes (readers refuse more): it
    // ends before the entry whose header and data would not fit. A large
    // entry's header only is added here.
    uint64_t adds = bytes.size() + (size < kOwnFrameMinBytes ? size : 0);
    if (writer->frame.size() + adds > kFrameContentBytes && !close_frame(writer)) return false;
    writer->frame += bytes;
    // A large entry's data starts a frame: a start that needs none of it
    // passes over its frames without decoding them.
    if (size < kOwnFrameMinBytes) return true;
    if (!close_frame(writer)) return false;
    writer->frame_flags = kFrameEntryData;
    writer->entry_data_left = size;
    return true;
}

bool payload_writer_end_frame(PayloadWriter* writer) {
    writer->entry_data_left = 0;
    if (!close_frame(writer)) return false;
    writer->frame_flags = 0;
    return writer->compressor == nullptr || emit_done_frames(writer, true);
}

// The list of empty folders (payload/folder_list.h) for names.
static std::vector<unsigned char> folder_list_frame(const std::vector<std::u16string>& names) {
    std::vector<unsigned char> out(kFolderListHeadBytes);
    write_little_endian(&out[0], kFolderListMagic, 4);
    memcpy(&out[8], kFolderListTag, 4);
    write_little_endian(&out[12], names.size(), 4);
    for (const std::u16string& name : names) {
        unsigned char units[2];
        write_little_endian(units, name.size(), 2);
        out.insert(out.end(), units, units + 2);
        for (char16_t c : name) {
            out.push_back((unsigned char)(c & 0xFF));
            out.push_back((unsigned char)(c >> 8));
        }
    }
    size_t whole = out.size() + kFolderListTailBytes;
    write_little_endian(&out[4], whole - 8, 4);
    unsigned char tail[kFolderListTailBytes];
    write_little_endian(tail, crc32_of(&out[8], out.size() - 8), 4);
    write_little_endian(tail + 4, whole, 4);
    out.insert(out.end(), tail, tail + kFolderListTailBytes);
    return out;
}

bool payload_writer_finish(PayloadWriter* writer) {
    static const unsigned char terminator[kTerminatorBytes] = {0, 0};
    if (!end_entry_frames(writer) || !payload_writer_raw(writer, terminator, kTerminatorBytes) ||
        !payload_writer_end_frame(writer))
        return false;
    if (!writer->empty_folders.empty()) {
        std::vector<unsigned char> list = folder_list_frame(writer->empty_folders);
        if (!emit(writer, list.data(), list.size())) return false;
    }
    std::vector<unsigned char> index(frame_index_bytes(writer->frames.size()));
    write_frame_index(index.data(), writer->frames.data(), writer->frames.size());
    if (!emit(writer, index.data(), index.size())) return false;
    unsigned char trailer[kTrailerBytes] = {0};
    uint64_t total = writer->bytes_written + kTrailerBytes;
    write_little_endian(trailer + 7, total - 8, 8);
    return emit(writer, trailer, sizeof trailer);
}

void payload_writer_free(PayloadWriter* writer) {
    FrameCompressor* compressor = writer->compressor;
    if (compressor == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(compressor->lock);
        compressor->stop = true;
        // Frames not emitted (a failed write) are not compressed any more.
        for (auto& job : compressor->jobs)
            if (job->state == FrameJob::kWaiting) job->state = FrameJob::kDone;
    }
    compressor->changed.notify_all();
    for (std::thread& thread : compressor->threads) thread.join();
    delete compressor;
    writer->compressor = nullptr;
}
