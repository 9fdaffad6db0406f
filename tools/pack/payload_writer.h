// Writes payloads: the magic, one zstd frame holding the entries, the trailer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct ZSTD_CCtx_s;

// Receives the payload's bytes in order; false stops the writer.
typedef bool (*ByteSink)(void* context, const void* data, size_t count);

struct PayloadWriter {
    ZSTD_CCtx_s* encoder;
    ByteSink sink;
    void* sink_context;
    uint64_t bytes_written;  // everything handed to the sink so far
    std::string out_buffer;
    std::string error;       // set when a call returns false
    // Told, as compression goes on, how many input bytes the compressor has
    // actually compressed (not only taken in); nullptr for none.
    void (*on_progress)(void* context, uint64_t compressed_input) = nullptr;
    void* progress_context = nullptr;
};

// threads 0 compresses on the calling thread; any other count gives the same
// bytes for the same input, whatever the count.
bool payload_writer_begin(PayloadWriter* writer, int level, int threads, ByteSink sink,
                          void* sink_context);

// Adds raw decompressed content to the frame.
bool payload_writer_raw(PayloadWriter* writer, const void* data, size_t count);

// Adds one entry header: name (UTF-16, without terminator), size, checksum.
bool payload_writer_entry_header(PayloadWriter* writer, const std::u16string& name, uint64_t size,
                                 uint32_t checksum);

// Adds the terminator, ends the frame and writes the trailer.
bool payload_writer_finish(PayloadWriter* writer);

// Ends the frame without terminator or trailer (for malformed test payloads).
bool payload_writer_end_frame(PayloadWriter* writer);

void payload_writer_free(PayloadWriter* writer);
