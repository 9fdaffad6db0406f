// The payload's frame index: where each of its zstd frames lies.
//
// The packer ends a frame at the entry boundary before it would hold more
// than kFrameContentBytes, and gives the data of every entry of
// kOwnFrameMinBytes or more frames of its own (the frame before ends with
// the entry's header), cut at kFrameContentBytes. Smaller files share
// frames, so that each is compressed with its neighbours (measured on 581
// MB of Wine's DLLs at level 9: 124 MB this way, 158 MB with frames of
// their own from 1 MiB and frames of 8 MiB, 137 MB as one frame in jobs of
// 16 MiB). Frames are independent, so they can be decoded in
// any order, on several threads, and frames that hold only data a start
// does not need are never decoded. The concatenated frames are the same
// entry stream as one frame would be: a reader that knows nothing of the
// index decodes them one after another.
//
// The index is a zstd skippable frame between the last frame and the
// trailer, so that decoders pass over it:
//
//     magic        4 bytes  kIndexFrameMagic
//     size         4 bytes  what follows, up to the end of the index
//     tag          4 bytes  "ZULF"
//     count        4 bytes  number of frames
//     per frame    9 bytes  compressed size (4), content size (4), flags (1)
//     checksum     4 bytes  CRC-32 of tag, count and the frames
//     whole size   4 bytes  the index frame's bytes, magic included
//
// The index's last field is read from the end of the payload (just before
// the trailer). A payload has an index when that field points back at the
// index's magic and tag; one without (earlier packers wrote a single frame)
// is decoded in order as one stream.
//
// An index is a shortcut through the entry stream, never a second source of
// it: a reader that follows it must read the same entries as one that
// decodes the frames in order (list, verify, extract). So an index that is
// there must hold, or the payload is damaged:
//  - its size, count and checksum agree, and its frames tile the bytes
//    from the magic to the index exactly;
//  - every frame holds at most kFrameContentBytes (what the packer writes,
//    and what bounds a reader's buffers);
//  - flags are kFrameEntryData, alone or with kFrameContinues after a frame
//    that has kFrameEntryData too;
//  - each frame's own header (frame_header_fits) says it is a zstd frame,
//    not a skippable one, of the index's content size, within the decoder's
//    window, and the frame ends where the index says: checked where a
//    reader decodes a frame or passes over it, since both trust its size.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : uint64_t {
    kFrameContentBytes = 16u << 20,
    kOwnFrameMinBytes = 4u << 20,
};

enum : uint32_t { kIndexFrameMagic = 0x184D2A5E };

enum : size_t {
    kIndexHeadBytes = 16,   // magic, size, tag, count
    kIndexFrameBytes = 9,   // each frame's record
    kIndexTailBytes = 8,    // checksum, whole size
};

enum : unsigned char {
    // The frame holds data of one entry only, and starts at a point of it
    // where a reader may skip it: either where the data begins
    // (kFrameEntryData alone) or where the frame before it of the same
    // entry ended (with kFrameContinues).
    kFrameEntryData = 1,
    kFrameContinues = 2,
};

struct FrameInfo {
    uint64_t offset;          // of its first byte, from the payload's first
    uint64_t compressed;      // its bytes in the payload
    uint64_t content_offset;  // of its first content byte in the entry stream
    uint64_t content;         // the content bytes it decodes to
    unsigned char flags;
};

struct FrameIndex {
    FrameInfo* frames;  // nullptr when the payload has no usable index
    size_t count;
    uint64_t largest_content;
};

enum FrameIndexState {
    kNoFrameIndex,       // none there (or no memory for it): decode in order
    kFrameIndexRead,     // read, and it holds as far as its own bytes tell
    kFrameIndexDamaged,  // there, and it does not hold: the payload is damaged
};

// Reads the index of a payload whose magic the caller has checked; index is
// empty unless the index was read. Out of memory counts as no index, since
// decoding in order still reads the same entries.
FrameIndexState read_frame_index(const unsigned char* payload, uint64_t length, FrameIndex* index);

// Whether the frame the index lists as frame says of itself what the index
// says (zstd's own header: a zstd frame, its content size, a window within
// kFrameWindowLog). A reader that passes over the frame, or decodes it in
// one call, also checks that it ends where the index says.
bool frame_header_fits(const unsigned char* payload, const FrameInfo* frame);
void free_frame_index(FrameIndex* index);

// The index frame for the frames listed: kIndexHeadBytes + count *
// kIndexFrameBytes + kIndexTailBytes bytes written to out.
size_t frame_index_bytes(size_t count);
void write_frame_index(unsigned char* out, const FrameInfo* frames, size_t count);
