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
struct FrameDecode;

// Hands the stream its next decoded bytes from elsewhere (a decoding thread)
// by pointing pending at them: true with pending_filled bytes (possibly 0),
// false when no more can be had, which is the decode error.
typedef bool (*PayloadRefill)(PayloadStream* stream);
// Passes over whole frames of the next count bytes without decoding them,
// once pending is used up; returns how many bytes of count are left to
// read and drop.
typedef uint64_t (*PayloadSkipFrames)(PayloadStream* stream, uint64_t count);

enum : size_t { kPendingBytes = 131072 };

// Who owns which field: the reading thread (the pass) owns the stream, but
// for the decoder's fields while a read-ahead thread decodes (ReadAhead),
// and input_progress, which any thread may read.
struct PayloadStream {
    // The decoder and its input position: the reading thread's, or the
    // read-ahead thread's while one runs.
    ZSTD_DCtx_s* decoder;
    // The decoder's input, exactly zstd's ZSTD_inBuffer: the bytes after the
    // magic, not owned.
    const unsigned char* input_start;
    uint64_t input_length;
    uint64_t input_consumed;
    bool last_run_full;  // the last decoder run filled its buffer, so it may hold more
    // input_consumed as last published by the thread that decodes, for a
    // progress display on another thread (payload_progress).
    uint64_t input_progress;
    // The entry stream's bytes handed to the reader (read or passed over),
    // published by the reading thread, and all there are when the frame
    // index tells (0: not known): how far the pass itself has got.
    uint64_t content_taken;
    uint64_t content_total;
    // The reading thread's: decompressed bytes not yet handed out.
    unsigned char* pending;
    uint64_t pending_filled;
    uint64_t pending_read;
    // When set, decoded bytes come through it instead of from the decoder
    // on the reading thread; ahead is its state.
    PayloadRefill refill;
    ReadAhead* ahead;
    // Set while independent frames are decoded on threads of their own.
    PayloadSkipFrames skip_frames;
    FrameDecode* frames;
};

// How far the stream has got, from any thread, as done of total: the
// entry stream's bytes the pass has taken where their number is known (so
// that a display moves with the files written, not with the decoding that
// runs ahead of them), else the compressed bytes decoded. The threads
// publish their positions with atomic stores.
inline void payload_progress(const PayloadStream* stream, uint64_t* done, uint64_t* total) {
    if (stream->content_total != 0) {
        *done = __atomic_load_n(&stream->content_taken, __ATOMIC_RELAXED);
        *total = stream->content_total;
    } else {
        *done = __atomic_load_n(&stream->input_progress, __ATOMIC_RELAXED);
        *total = stream->input_length;
    }
}

// Opens the stream on a resource whose magic the caller has checked.
void payload_stream_open(PayloadStream* stream, const unsigned char* resource, uint64_t length);

// Copies exactly count decompressed bytes to destination; a null
// destination drops them (data of files that are already right).
void payload_read(PayloadStream* stream, void* destination, uint64_t count);

// Drops the next count bytes, as payload_read with a null destination
// does, but without decoding the frames they fill whole where the payload
// has independent frames: the data of an entry whose file is already right.
void payload_skip(PayloadStream* stream, uint64_t count);

void payload_stream_close(PayloadStream* stream);

#ifdef _WIN32
// Moves the decoding off the reading thread, so that writing and
// checksumming there overlap with decoding. A payload with a frame index
// (payload/frame_index.h) has its frames decoded on one thread per
// processor (up to four), each frame straight into a buffer of its own;
// with may_skip, a frame holding only an entry's data waits until the
// reader either asks for its bytes or passes over it (payload_skip), so
// that nothing is decoded for files the pass keeps or takes. Any other
// payload is decoded on one thread running ahead through a few buffers.
// The reader sees the same bytes and the same failure at the same point.
// Without threads (none could be started) the stream stays as it was.
void payload_stream_read_ahead(PayloadStream* stream, bool may_skip);

// Stops the decoding threads, whichever decode, and gives the stream its
// own buffer back; run by payload_stream_close. (The two decoders behind
// these two calls are payload/decoders.h's.)
void payload_stream_stop_read_ahead(PayloadStream* stream);

// How many frames this process's decoding threads have decoded so far:
// what a start passed over shows in it (for tests and benchmarks).
uint64_t payload_frames_decoded();
#endif

// Reads the next entry's name, size and checksum. Returns false at the
// terminator. name has kNameCapacityUnits units; a longer name is malformed.
bool payload_read_entry_header(PayloadStream* stream, wunit* name, uint64_t* size,
                               uint32_t* checksum);
