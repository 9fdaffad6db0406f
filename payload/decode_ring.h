// What both decoders ahead of the pass share (payload/decoders.h): the
// ring of buffers decoded bytes wait in for the reader, the lock and
// condition their threads and the reader meet at, and the stop.
//
// Who owns what: lock, changed and stop are set up before the decoding
// threads start, stop is read and written under lock; a slot's bytes
// belong to the thread decoding into it until the decoder says (under
// lock) they are ready, then to the reader until it takes the next
// buffer; the slots and own_pending are set up before the threads and
// freed after them.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "payload/stream.h"

enum : size_t { kMostRingSlots = 8 };

struct DecodeRing {
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    bool stop;  // the reader is closing the stream
    unsigned char* slots[kMostRingSlots];
    size_t slot_count;
    unsigned char* own_pending;  // the stream's own buffer, given back at the stop
};

// count slots (at most kMostRingSlots) of bytes each, and the lock; false
// when memory lacks, with nothing held.
bool ring_begin(DecodeRing* ring, size_t count, size_t bytes);

// Buffer number n of the ring, in the order buffers are handed out.
inline unsigned char* ring_slot(const DecodeRing* ring, uint64_t n) {
    return ring->slots[n % ring->slot_count];
}

// The stream's decoded bytes come from the ring from now on: its own
// buffer is kept for the stop.
void ring_take_over(DecodeRing* ring, PayloadStream* stream);

// The reader gets the first bytes of buffer n as its pending bytes.
void ring_hand_to_reader(const DecodeRing* ring, PayloadStream* stream, uint64_t n, uint64_t bytes);

// Tells the decoding threads to stop, waits for them (count handles,
// closed), and gives the stream its own buffer back.
void ring_stop(DecodeRing* ring, PayloadStream* stream, const HANDLE* threads, size_t count);

// Frees the slots (after the threads ended, or when none started).
void ring_free(DecodeRing* ring);
