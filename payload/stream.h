// Decompressing reader over the attached payload.
//
// The payload's frame is decoded on demand, straight from the resource as it
// lies in memory, through one 131,072-byte buffer: neither the compressed nor
// the decompressed payload is ever held whole. Readers ask for exact byte
// counts; any failure ends the process with "Error, couldn't decode attached
// data." (or the allocation message), so every call that returns succeeded.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/wide.h"

struct ZSTD_DCtx_s;
struct PayloadStream;
struct ReadAhead;

// Hands the stream its next decoded bytes from elsewhere (a decoding thread)
// by pointing pending at them: true with pending_filled bytes (possibly 0),
// false when no more can be had, which is the decode error.
typedef bool (*PayloadRefill)(PayloadStream* stream);

enum : size_t { kPendingBytes = 131072 };

struct PayloadStream {
    ZSTD_DCtx_s* decoder;
    // The decoder's input, exactly zstd's ZSTD_inBuffer: the bytes after the
    // magic, not owned.
    const unsigned char* input_start;
    uint64_t input_length;
    uint64_t input_consumed;
    // Decompressed bytes not yet handed out.
    unsigned char* pending;
    uint64_t pending_filled;
    uint64_t pending_read;
    // The last decoder run filled the whole buffer, so it may hold more.
    bool last_run_full;
    // When set, decoded bytes come through it instead of from the decoder
    // on the reading thread; ahead is its state.
    PayloadRefill refill;
    ReadAhead* ahead;
};

// Opens the stream on a resource whose magic the caller has checked.
void payload_stream_open(PayloadStream* stream, const unsigned char* resource, uint64_t length);

// Copies exactly count decompressed bytes to destination; a null
// destination drops them (data of files that are already right).
void payload_read(PayloadStream* stream, void* destination, uint64_t count);

void payload_stream_close(PayloadStream* stream);

#ifdef _WIN32
// Moves the decoding onto a thread of its own that runs ahead of the reader
// through a few buffers handed over in order, so that writing and
// checksumming on the reading thread overlap with decoding. The reader sees
// the same bytes and the same failure at the same point. Without a thread
// (none could be started) the stream simply stays as it was.
void payload_stream_read_ahead(PayloadStream* stream);

// Stops the decoding thread and gives the stream its own buffer back; run
// by payload_stream_close.
void payload_stream_stop_read_ahead(PayloadStream* stream);
#endif

// Reads the next entry's name, size and checksum. Returns false at the
// terminator. name has kNameCapacityUnits units; a longer name is malformed.
bool payload_read_entry_header(PayloadStream* stream, wunit* name, uint64_t* size,
                               uint32_t* checksum);
