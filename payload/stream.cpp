// The payload reader: zstd's streaming decoder behind exact-size reads.
#include "payload/stream.h"

#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "payload/format.h"

void payload_stream_open(PayloadStream* stream, const unsigned char* resource, uint64_t length) {
    memset(stream, 0, sizeof *stream);
    stream->pending = static_cast<unsigned char*>(malloc(kPendingBytes));
    if (stream->pending == nullptr) report_error(kMessageNoMemory);
    // Default parameters: the decoder admits windows up to log 27, which the
    // payload's frame uses; no smaller limit may be set.
    stream->decoder = ZSTD_createDCtx();
    if (stream->decoder == nullptr) report_error(kMessageNoMemory);
    stream->input_start = resource + kMagicBytes;
    stream->input_length = length - kMagicBytes;
}

// One decoder run into the emptied pending buffer. A run may produce nothing
// while input remains; the caller simply runs again.
static void run_decoder(PayloadStream* stream) {
    ZSTD_outBuffer output = {stream->pending, kPendingBytes, 0};
    ZSTD_inBuffer input = {stream->input_start, (size_t)stream->input_length,
                           (size_t)stream->input_consumed};
    size_t result = ZSTD_decompressStream(stream->decoder, &output, &input);
    if (ZSTD_isError(result)) report_error(kMessageDecode);
    stream->input_consumed = input.pos;
    __atomic_store_n(&stream->input_progress, stream->input_consumed, __ATOMIC_RELAXED);
    stream->last_run_full = output.pos == kPendingBytes;
    stream->pending_filled = output.pos;
    stream->pending_read = 0;
}

void payload_read(PayloadStream* stream, void* destination, uint64_t count) {
    unsigned char* out = static_cast<unsigned char*>(destination);
    __atomic_store_n(&stream->content_taken, stream->content_taken + count, __ATOMIC_RELAXED);
    while (count > 0) {
        uint64_t held = stream->pending_filled - stream->pending_read;
        if (held > 0) {
            uint64_t n = count < held ? count : held;
            if (out != nullptr) {
                memcpy(out, stream->pending + stream->pending_read, (size_t)n);
                out += n;
            }
            stream->pending_read += n;
            count -= n;
        } else if (stream->refill != nullptr) {
            if (!stream->refill(stream)) report_error(kMessageDecode);
        } else if (stream->input_consumed < stream->input_length || stream->last_run_full) {
            // After the end of the frame the decoder takes the trailing bytes
            // for a new frame and fails on them: reading past the terminator's
            // frame ends here, like a frame that is cut short.
            run_decoder(stream);
        } else {
            report_error(kMessageDecode);
        }
    }
}

void payload_skip(PayloadStream* stream, uint64_t count) {
    // What payload_read below takes of it counts there.
    uint64_t held = stream->pending_filled - stream->pending_read;
    uint64_t n = count < held ? count : held;
    stream->pending_read += n;
    count -= n;
    uint64_t left = count;
    if (count > 0 && stream->skip_frames != nullptr) count = stream->skip_frames(stream, count);
    __atomic_store_n(&stream->content_taken, stream->content_taken + n + (left - count), __ATOMIC_RELAXED);
    payload_read(stream, nullptr, count);
}

void payload_stream_close(PayloadStream* stream) {
#ifdef _WIN32
    // The decoding threads use the decoder and the buffers: they stop first.
    if (stream->ahead != nullptr || stream->frames != nullptr) payload_stream_stop_read_ahead(stream);
#endif
    ZSTD_freeDCtx(stream->decoder);
    stream->decoder = nullptr;
    free(stream->pending);
    stream->pending = nullptr;
}

bool payload_read_entry_header(PayloadStream* stream, wunit* name, uint64_t* size,
                               uint32_t* checksum) {
    size_t units = 0;
    for (;;) {
        unsigned char pair[2];
        payload_read(stream, pair, 2);
        wunit unit = (wunit)read_little_endian(pair, 2);
        // The last slot is the terminator's: a name that has not ended by then
        // is malformed, and nothing is written past the buffer.
        if (units == kNameCapacityUnits - 1 && unit != 0) report_error(kMessageDecode);
        name[units++] = unit;
        if (unit == 0) break;
    }
    if (units == 1) return false;
    unsigned char fields[kEntrySizeFieldBytes + kEntryChecksumFieldBytes];
    payload_read(stream, fields, sizeof fields);
    *size = read_little_endian(fields, kEntrySizeFieldBytes);
    *checksum = (uint32_t)read_little_endian(fields + kEntrySizeFieldBytes, kEntryChecksumFieldBytes);
    return true;
}
