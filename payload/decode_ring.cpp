#include "payload/decode_ring.h"

#include <stdlib.h>

bool ring_begin(DecodeRing* ring, size_t count, size_t bytes) {
    InitializeSRWLock(&ring->lock);
    InitializeConditionVariable(&ring->changed);
    ring->stop = false;
    ring->slot_count = count < kMostRingSlots ? count : (size_t)kMostRingSlots;
    for (size_t i = 0; i < ring->slot_count; i++) {
        ring->slots[i] = static_cast<unsigned char*>(malloc(bytes));
        if (ring->slots[i] == nullptr) {
            ring_free(ring);
            return false;
        }
    }
    return true;
}

void ring_take_over(DecodeRing* ring, PayloadStream* stream) {
    ring->own_pending = stream->pending;
    stream->pending_filled = stream->pending_read = 0;
}

void ring_hand_to_reader(const DecodeRing* ring, PayloadStream* stream, uint64_t n, uint64_t bytes) {
    stream->pending = ring_slot(ring, n);
    stream->pending_filled = bytes;
    stream->pending_read = 0;
}

void ring_stop(DecodeRing* ring, PayloadStream* stream, const HANDLE* threads, size_t count) {
    AcquireSRWLockExclusive(&ring->lock);
    ring->stop = true;
    WakeAllConditionVariable(&ring->changed);
    ReleaseSRWLockExclusive(&ring->lock);
    for (size_t i = 0; i < count; i++) {
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
    }
    stream->pending = ring->own_pending;
    stream->pending_filled = stream->pending_read = 0;
}

void ring_free(DecodeRing* ring) {
    for (size_t i = 0; i < kMostRingSlots; i++) {
        free(ring->slots[i]);
        ring->slots[i] = nullptr;
    }
}
