#include "tools/pack/payload_writer.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameProgression
#include <zstd.h>

#include "payload/format.h"

static bool emit(PayloadWriter* writer, const void* data, size_t count) {
    if (count == 0) return true;
    if (!writer->sink(writer->sink_context, data, count)) {
        writer->error = "cannot write the output";
        return false;
    }
    writer->bytes_written += count;
    return true;
}

enum : int {
    kJobBytes = 16 << 20,
    kJobOverlapLog = 6,
};

static bool set(PayloadWriter* writer, ZSTD_cParameter parameter, int value) {
    size_t r = ZSTD_CCtx_setParameter(writer->encoder, parameter, value);
    if (ZSTD_isError(r)) {
        writer->error = std::string("zstd rejects a parameter: ") + ZSTD_getErrorName(r);
        return false;
    }
    return true;
}

bool payload_writer_begin(PayloadWriter* writer, int level, int threads, ByteSink sink,
                          void* sink_context) {
    writer->encoder = ZSTD_createCCtx();
    writer->sink = sink;
    writer->sink_context = sink_context;
    writer->bytes_written = 0;
    writer->out_buffer.resize(ZSTD_CStreamOutSize());
    if (writer->encoder == nullptr) {
        writer->error = "out of memory";
        return false;
    }
    // The frame header must come out as descriptor 0x00, window 0x88: the
    // content size stays unknown because the input is streamed, and the
    // window is fixed at log 27 rather than derived from the level.
    // Jobs of 16 MiB, each seeing the 16 MiB before it (overlap log 6, an
    // eighth of the window): zstd's own jobs would be four windows long, so
    // a folder of a few hundred MB would be one job on one core. Measured on
    // 64 MB of Windows DLLs at level 19 and 2 workers: 18 s instead of 32 s,
    // 0.3 % larger. The output depends on the worker count only through
    // these fixed jobs, so it is the same for the same folder every time.
    return set(writer, ZSTD_c_compressionLevel, level) && set(writer, ZSTD_c_windowLog, kFrameWindowLog) &&
           set(writer, ZSTD_c_contentSizeFlag, 0) && set(writer, ZSTD_c_checksumFlag, 0) &&
           set(writer, ZSTD_c_dictIDFlag, 0) && set(writer, ZSTD_c_nbWorkers, threads) &&
           set(writer, ZSTD_c_jobSize, kJobBytes) && set(writer, ZSTD_c_overlapLog, kJobOverlapLog) &&
           emit(writer, kPayloadMagic, kMagicBytes);
}

static bool compress(PayloadWriter* writer, const void* data, size_t count, ZSTD_EndDirective mode) {
    ZSTD_inBuffer input = {data, count, 0};
    for (;;) {
        ZSTD_outBuffer output = {&writer->out_buffer[0], writer->out_buffer.size(), 0};
        size_t remaining = ZSTD_compressStream2(writer->encoder, &output, &input, mode);
        if (ZSTD_isError(remaining)) {
            writer->error = std::string("compression failed: ") + ZSTD_getErrorName(remaining);
            return false;
        }
        if (!emit(writer, output.dst, output.pos)) return false;
        if (writer->on_progress != nullptr)
            writer->on_progress(writer->progress_context, ZSTD_getFrameProgression(writer->encoder).consumed);
        bool done = mode == ZSTD_e_continue ? input.pos == input.size : remaining == 0;
        if (done) return true;
    }
}

bool payload_writer_raw(PayloadWriter* writer, const void* data, size_t count) {
    return compress(writer, data, count, ZSTD_e_continue);
}

bool payload_writer_entry_header(PayloadWriter* writer, const std::u16string& name, uint64_t size,
                                 uint32_t checksum) {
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
    return payload_writer_raw(writer, bytes.data(), bytes.size());
}

bool payload_writer_end_frame(PayloadWriter* writer) {
    return compress(writer, nullptr, 0, ZSTD_e_end);
}

bool payload_writer_finish(PayloadWriter* writer) {
    static const unsigned char terminator[kTerminatorBytes] = {0, 0};
    if (!payload_writer_raw(writer, terminator, kTerminatorBytes) || !payload_writer_end_frame(writer)) return false;
    unsigned char trailer[kTrailerBytes] = {0};
    uint64_t total = writer->bytes_written + kTrailerBytes;
    write_little_endian(trailer + 7, total - 8, 8);
    return emit(writer, trailer, sizeof trailer);
}

void payload_writer_free(PayloadWriter* writer) {
    ZSTD_freeCCtx(writer->encoder);
    writer->encoder = nullptr;
}
