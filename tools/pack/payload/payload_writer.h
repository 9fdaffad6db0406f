// Writes payloads: the magic, the entries in independent zstd frames
// (payload/frame_index.h), the frames' index, the trailer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "payload/frame_index.h"

struct FrameCompressor;

// Receives the payload's bytes in order; false stops the writer.
typedef bool (*ByteSink)(void* context, const void* data, size_t count);

struct PayloadWriter {
    ByteSink sink;
    void* sink_context;
    uint64_t bytes_written;  // everything handed to the sink so far
    std::string error;       // set when a call returns false
    int sink_errno = 0;      // errno as the sink failed, when it did
    // Told, as compression goes on, how many content bytes are compressed
    // and written (not only taken in); nullptr for none.
    void (*on_progress)(void* context, uint64_t compressed_input) = nullptr;
    void* progress_context = nullptr;

    int level;
    std::string frame;           // content of the frame being filled
    unsigned char frame_flags;   // what it holds (kFrameEntryData...)
    uint64_t entry_data_left;    // data still to come of an entry with frames of its own
    std::vector<FrameInfo> frames;  // every frame handed to the sink, in order
    uint64_t compressed_input;
    FrameCompressor* compressor;  // the workers, or nullptr: the calling thread
    std::vector<std::u16string> empty_folders;  // written before the index by finish
};

// threads 0 compresses on the calling thread, any other count on that many
// workers: each frame is compressed on its own with the same parameters,
// so the bytes are the same for the same input, whatever the count.
bool payload_writer_begin(PayloadWriter* writer, int level, int threads, ByteSink sink,
                          void* sink_context);

// Adds raw decompressed content: an entry's data after its header.
bool payload_writer_raw(PayloadWriter* writer, const void* data, size_t count);

// Adds one entry header: name (UTF-16, without terminator), size, checksum.
bool payload_writer_entry_header(PayloadWriter* writer, const std::u16string& name, uint64_t size,
                                 uint32_t checksum);

// Adds the terminator, ends the last frame and writes the list of empty
// folders (when there are any), the index and the trailer.
bool payload_writer_finish(PayloadWriter* writer);

// Ends the frame without terminator, index or trailer (for malformed test
// payloads).
bool payload_writer_end_frame(PayloadWriter* writer);

void payload_writer_free(PayloadWriter* writer);
