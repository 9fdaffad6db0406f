// Independent frames decoded on several threads, ahead of the unpacking pass.
//
// Workers take frames in payload order, each decoding one whole frame
// straight into a buffer of its own (a ring of a few, one more than the
// workers and one the reader holds); the reader takes the buffers in the
// same order. A frame that holds only an entry's data may be held back
// until the reader asks for it: the reader then either reads it or passes
// over it, and a frame passed over is never decoded. Workers never report:
// a frame that fails to decode is marked, and the reader reports the
// decode error when it asks for that frame's bytes, where a decoder on its
// own thread would have failed.
#include <windows.h>
#include <stdlib.h>
#include <zstd.h>

#include "common/processors.h"
#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "payload/format.h"
#include "payload/frame_index.h"
#include "payload/decode_ring.h"
#include "payload/decoders.h"
#include "payload/stream.h"

enum : size_t { kMostWorkers = kMostDecoders };
static_assert(kMostWorkers + 2 <= kMostRingSlots, "a slot for every worker, the reader's and one more");

enum : unsigned char { kFrameWaiting, kFrameDecoding, kFrameDecoded, kFrameFailed, kFramePassed };

struct FrameDecode;

struct FrameWorker {
    FrameDecode* decode;
    ZSTD_DCtx* decoder;
};

// Who owns which field: the payload, index and workers are set up before
// the workers start and read-only while they run; the per-frame states and
// the claim and take positions are under the ring's lock; frame k decodes
// into ring slot k, which is the worker's until the frame is kFrameDecoded,
// then the reader's until it takes the next frame (payload/decode_ring.h).
// Workers never report, and never end the process.
struct FrameDecode {
    DecodeRing ring;
    const unsigned char* payload;
    FrameIndex index;
    unsigned char* state;   // per frame: kFrameWaiting...
    unsigned char* passed;  // per frame: the reader passes over it
    unsigned char* wanted;  // per frame: the reader asked for its bytes
    size_t next_claim;  // the first frame no worker has taken
    size_t next_take;   // the first frame the reader has not taken
    bool holding;       // the reader reads the buffer of frame next_take - 1
    bool may_skip;      // entries' data frames wait for the reader
    size_t worker_count;
    FrameWorker workers[kMostWorkers];
    HANDLE threads[kMostWorkers];
};

// Frames the reader is done with: their buffers can take later frames.
static size_t released(const FrameDecode* d) {
    return d->next_take - (d->holding ? 1 : 0);
}

static bool held_back(const FrameDecode* d, size_t k) {
    return d->may_skip && (d->index.frames[k].flags & kFrameEntryData) != 0 && !d->wanted[k];
}

// The frame is what the index says: its header (payload/frame_index.h),
// and it ends where the index says, or the one-shot decoder would go on
// into the next, and a reader passing over it would land inside it.
static bool frame_fits_index(const FrameDecode* d, size_t k) {
    const FrameInfo* frame = &d->index.frames[k];
    return frame_header_fits(d->payload, frame) &&
           ZSTD_findFrameCompressedSize(d->payload + frame->offset, (size_t)frame->compressed) == frame->compressed;
}

// Read by tests and benchmarks only; written by every worker.
static volatile LONG64 g_frames_decoded = 0;

uint64_t payload_frames_decoded() {
    return (uint64_t)InterlockedCompareExchange64(&g_frames_decoded, 0, 0);
}

static bool decode_frame(FrameDecode* d, ZSTD_DCtx* decoder, size_t k) {
    const FrameInfo* frame = &d->index.frames[k];
    const unsigned char* source = d->payload + frame->offset;
    if (!frame_fits_index(d, k)) return false;
    size_t produced = ZSTD_decompressDCtx(decoder, ring_slot(&d->ring, k), (size_t)frame->content, source,
                                          (size_t)frame->compressed);
    return !ZSTD_isError(produced) && produced == frame->content;
}

static DWORD WINAPI decode_frames(void* context) {
    FrameWorker* worker = static_cast<FrameWorker*>(context);
    FrameDecode* d = worker->decode;
    AcquireSRWLockExclusive(&d->ring.lock);
    for (;;) {
        size_t k = d->next_claim;
        if (d->ring.stop || k >= d->index.count) break;
        bool ready = k < released(d) + d->ring.slot_count && (d->passed[k] || !held_back(d, k));
        if (!ready) {
            SleepConditionVariableSRW(&d->ring.changed, &d->ring.lock, INFINITE, 0);
            continue;
        }
        d->next_claim++;
        if (d->passed[k]) {
            d->state[k] = kFramePassed;
            WakeAllConditionVariable(&d->ring.changed);
            continue;
        }
        d->state[k] = kFrameDecoding;
        ReleaseSRWLockExclusive(&d->ring.lock);
        bool decoded = decode_frame(d, worker->decoder, k);
        InterlockedIncrement64(&g_frames_decoded);
        AcquireSRWLockExclusive(&d->ring.lock);
        d->state[k] = decoded ? kFrameDecoded : kFrameFailed;
        WakeAllConditionVariable(&d->ring.changed);
    }
    ReleaseSRWLockExclusive(&d->ring.lock);
    return 0;
}

// The reader asks for frame k: it and the frames continuing its entry's
// data are decoded now.
static void want_frames_from(FrameDecode* d, size_t k) {
    do {
        d->wanted[k++] = 1;
    } while (k < d->index.count && (d->index.frames[k].flags & kFrameContinues) != 0);
    WakeAllConditionVariable(&d->ring.changed);
}

static bool take_next_frame(PayloadStream* stream) {
    FrameDecode* d = stream->frames;
    AcquireSRWLockExclusive(&d->ring.lock);
    if (d->holding) {
        d->holding = false;
        WakeAllConditionVariable(&d->ring.changed);
    }
    bool got = false;
    while (d->next_take < d->index.count) {
        size_t k = d->next_take;
        if (d->passed[k] && k == d->next_claim) {
            // Nothing to wait for: the reader passes it on its own.
            d->next_claim++;
            d->state[k] = kFramePassed;
        }
        if (!d->passed[k] && held_back(d, k)) want_frames_from(d, k);
        while (d->state[k] == kFrameWaiting || d->state[k] == kFrameDecoding)
            SleepConditionVariableSRW(&d->ring.changed, &d->ring.lock, INFINITE, 0);
        const FrameInfo* frame = &d->index.frames[k];
        if (!d->passed[k] && d->state[k] == kFrameFailed) break;
        d->next_take++;
        stream->input_consumed = frame->offset + frame->compressed - kMagicBytes;
        __atomic_store_n(&stream->input_progress, stream->input_consumed, __ATOMIC_RELAXED);
        if (d->passed[k]) {
            WakeAllConditionVariable(&d->ring.changed);
            continue;
        }
        ring_hand_to_reader(&d->ring, stream, k, frame->content);
        d->holding = true;
        got = true;
        break;
    }
    ReleaseSRWLockExclusive(&d->ring.lock);
    return got;
}

// Called with pending used up, that is at the start of frame next_take:
// the frames of an entry's data that count bytes fill whole are passed
// over. Passing over trusts the index's sizes as decoding would, so a frame
// is passed only once its own header and extent agree with them; at the
// first that does not, the rest is read, and its decoding reports the
// damage where an in-order reader would have met it.
static uint64_t pass_over_frames(PayloadStream* stream, uint64_t count) {
    FrameDecode* d = stream->frames;
    AcquireSRWLockExclusive(&d->ring.lock);
    if (d->holding) d->holding = false;
    for (size_t k = d->next_take; k < d->index.count; k++) {
        const FrameInfo* frame = &d->index.frames[k];
        if (frame->content > count || (frame->flags & kFrameEntryData) == 0 || !frame_fits_index(d, k)) break;
        d->passed[k] = 1;
        count -= frame->content;
    }
    WakeAllConditionVariable(&d->ring.changed);
    ReleaseSRWLockExclusive(&d->ring.lock);
    return count;
}

static void free_frame_decode(FrameDecode* d) {
    for (size_t i = 0; i < kMostWorkers; i++) ZSTD_freeDCtx(d->workers[i].decoder);
    ring_free(&d->ring);
    free(d->state);
    free_frame_index(&d->index);
    free(d);
}

bool payload_stream_decode_frames(PayloadStream* stream, const unsigned char* resource, uint64_t length,
                                  bool may_skip) {
    FrameDecode* d = static_cast<FrameDecode*>(calloc(1, sizeof(FrameDecode)));
    if (d == nullptr) return false;
    FrameIndexState state = read_frame_index(resource, length, &d->index);
    if (state != kFrameIndexRead) {
        free(d);
        // An index that does not hold is damage, as verify says: decoding
        // in order would read what list shows, but no start runs what verify
        // refuses.
        if (state == kFrameIndexDamaged) report_error(kMessageDecode);
        return false;
    }
    d->payload = resource;
    d->may_skip = may_skip;
    size_t workers = threads_for(kDecoding);
    bool ok = ring_begin(&d->ring, workers + 2, (size_t)d->index.largest_content + 1) &&
              (d->state = static_cast<unsigned char*>(calloc(d->index.count, 3))) != nullptr;
    if (ok) {
        d->passed = d->state + d->index.count;
        d->wanted = d->passed + d->index.count;
    }
    for (size_t i = 0; ok && i < workers; i++) {
        d->workers[i].decode = d;
        ok = (d->workers[i].decoder = ZSTD_createDCtx()) != nullptr;
    }
    if (!ok) {
        free_frame_decode(d);
        return false;
    }
    for (size_t i = 0; i < workers; i++) {
        d->threads[i] = CreateThread(nullptr, 64 * 1024, decode_frames, &d->workers[i], 0, nullptr);
        if (d->threads[i] == nullptr) break;
        d->worker_count++;
    }
    if (d->worker_count == 0) {
        free_frame_decode(d);
        return false;
    }
    ring_take_over(&d->ring, stream);
    const FrameInfo* last = &d->index.frames[d->index.count - 1];
    stream->content_total = last->content_offset + last->content;
    stream->frames = d;
    stream->refill = take_next_frame;
    stream->skip_frames = pass_over_frames;
    return true;
}

void payload_stream_stop_frames(PayloadStream* stream) {
    FrameDecode* d = stream->frames;
    ring_stop(&d->ring, stream, d->threads, d->worker_count);
    stream->refill = nullptr;
    stream->skip_frames = nullptr;
    stream->frames = nullptr;
    free_frame_decode(d);
}
