// Decoding ahead of the unpacking pass: the one entry and stop for both
// decoders (payload/decoders.h), and the decoder of a payload of one frame,
// on a thread of its own.
//
// One decoding thread fills a small ring of buffers in order; the reading
// thread takes them in the same order, writing and checksumming one buffer
// while the next is decoded. The decoding thread never reports: it stops at
// the end of what can be decoded, and the reader reports the decode error
// when it asks for bytes past that point, exactly where the decoder on its
// own thread would have failed.
#include <windows.h>
#include <stdlib.h>
#include <zstd.h>

#include "payload/decode_ring.h"
#include "payload/decoders.h"
#include "payload/format.h"
#include "payload/stream.h"

enum : size_t {
    kAheadSlots = 4,
    kAheadSlotBytes = 1 << 20,
};

// Who owns which field: those under the ring's lock are shared (read and
// written with it held); a slot's bytes belong to the decoding thread until
// counted in produced, then to the reader until counted in released; the
// rest is set before the thread starts and after it ended. While the thread
// runs, it owns the stream's decoder fields (PayloadStream).
struct ReadAhead {
    DecodeRing ring;
    // Under the ring's lock:
    uint64_t slot_bytes[kAheadSlots];
    uint64_t produced;  // slots filled so far
    uint64_t released;  // slots the reader has finished with
    bool holding;       // the reader is reading slot number `released`
    bool ended;         // nothing more will be produced
    // Set up before the thread, closed after it:
    HANDLE thread;
};

// Decodes into one slot until it is full or the frame can give no more.
// Returns false once decoding is over (the end, or an error: the bytes of
// the failing run are dropped, as the reader on its own would drop them).
static bool fill_slot(PayloadStream* stream, unsigned char* slot, uint64_t* filled) {
    ZSTD_outBuffer output = {slot, kAheadSlotBytes, 0};
    for (;;) {
        bool input_left = stream->input_consumed < stream->input_length;
        if (!input_left && !stream->last_run_full) break;
        size_t before = output.pos;
        ZSTD_inBuffer input = {stream->input_start, (size_t)stream->input_length, (size_t)stream->input_consumed};
        size_t result = ZSTD_decompressStream(stream->decoder, &output, &input);
        if (ZSTD_isError(result)) {
            output.pos = before;
            *filled = output.pos;
            return false;
        }
        stream->input_consumed = input.pos;
        __atomic_store_n(&stream->input_progress, stream->input_consumed, __ATOMIC_RELAXED);
        stream->last_run_full = output.pos == output.size;
        if (output.pos == output.size) {
            *filled = output.pos;
            return true;
        }
    }
    *filled = output.pos;
    return false;
}

static DWORD WINAPI decode_ahead(void* context) {
    PayloadStream* stream = static_cast<PayloadStream*>(context);
    ReadAhead* ahead = stream->ahead;
    for (;;) {
        AcquireSRWLockExclusive(&ahead->ring.lock);
        while (!ahead->ring.stop && ahead->produced - ahead->released >= kAheadSlots)
            SleepConditionVariableSRW(&ahead->ring.changed, &ahead->ring.lock, INFINITE, 0);
        bool stop = ahead->ring.stop;
        size_t slot = (size_t)(ahead->produced % kAheadSlots);
        ReleaseSRWLockExclusive(&ahead->ring.lock);
        if (stop) return 0;

        uint64_t filled = 0;
        bool more = fill_slot(stream, ring_slot(&ahead->ring, slot), &filled);

        AcquireSRWLockExclusive(&ahead->ring.lock);
        if (filled > 0) {
            ahead->slot_bytes[slot] = filled;
            ahead->produced++;
        }
        if (!more) ahead->ended = true;
        WakeAllConditionVariable(&ahead->ring.changed);
        ReleaseSRWLockExclusive(&ahead->ring.lock);
        if (!more) return 0;
    }
}

static bool take_next_slot(PayloadStream* stream) {
    ReadAhead* ahead = stream->ahead;
    AcquireSRWLockExclusive(&ahead->ring.lock);
    if (ahead->holding) {
        ahead->holding = false;
        ahead->released++;
        WakeAllConditionVariable(&ahead->ring.changed);
    }
    while (ahead->produced == ahead->released && !ahead->ended)
        SleepConditionVariableSRW(&ahead->ring.changed, &ahead->ring.lock, INFINITE, 0);
    bool got = ahead->produced != ahead->released;
    if (got) {
        size_t slot = (size_t)(ahead->released % kAheadSlots);
        ring_hand_to_reader(&ahead->ring, stream, slot, ahead->slot_bytes[slot]);
        ahead->holding = true;
    }
    ReleaseSRWLockExclusive(&ahead->ring.lock);
    return got;
}

void payload_stream_read_ahead(PayloadStream* stream, bool may_skip) {
    if (!payload_stream_decode_frames(stream, stream->input_start - kMagicBytes, stream->input_length + kMagicBytes,
                                      may_skip))
        payload_stream_start_single_ahead(stream);
}

void payload_stream_stop_read_ahead(PayloadStream* stream) {
    if (stream->ahead != nullptr) payload_stream_stop_single_ahead(stream);
    if (stream->frames != nullptr) payload_stream_stop_frames(stream);
}

void payload_stream_start_single_ahead(PayloadStream* stream) {
    ReadAhead* ahead = static_cast<ReadAhead*>(calloc(1, sizeof(ReadAhead)));
    if (ahead == nullptr) return;
    if (!ring_begin(&ahead->ring, kAheadSlots, kAheadSlotBytes)) {
        free(ahead);
        return;
    }
    stream->ahead = ahead;
    ahead->thread = CreateThread(nullptr, 64 * 1024, decode_ahead, stream, 0, nullptr);
    if (ahead->thread == nullptr) {
        // Decoding stays on the reading thread.
        ring_free(&ahead->ring);
        free(ahead);
        stream->ahead = nullptr;
        return;
    }
    ring_take_over(&ahead->ring, stream);
    stream->refill = take_next_slot;
}

void payload_stream_stop_single_ahead(PayloadStream* stream) {
    ReadAhead* ahead = stream->ahead;
    ring_stop(&ahead->ring, stream, &ahead->thread, 1);
    ring_free(&ahead->ring);
    stream->refill = nullptr;
    stream->ahead = nullptr;
    free(ahead);
}
