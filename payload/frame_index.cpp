#include "payload/frame_index.h"

#include <stdlib.h>
#include <string.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include "payload/checksum.h"
#include "payload/folder_list.h"
#include "payload/format.h"

static const unsigned char kIndexTag[4] = {'Z', 'U', 'L', 'F'};

size_t frame_index_bytes(size_t count) {
    return kIndexHeadBytes + count * kIndexFrameBytes + kIndexTailBytes;
}

void write_frame_index(unsigned char* out, const FrameInfo* frames, size_t count) {
    size_t whole = frame_index_bytes(count);
    write_little_endian(out, kIndexFrameMagic, 4);
    write_little_endian(out + 4, whole - 8, 4);
    memcpy(out + 8, kIndexTag, sizeof kIndexTag);
    write_little_endian(out + 12, count, 4);
    unsigned char* at = out + kIndexHeadBytes;
    for (size_t i = 0; i < count; i++, at += kIndexFrameBytes) {
        write_little_endian(at, frames[i].compressed, 4);
        write_little_endian(at + 4, frames[i].content, 4);
        at[8] = frames[i].flags;
    }
    write_little_endian(at, crc32_of(out + 8, (uint64_t)(at - (out + 8))), 4);
    write_little_endian(at + 4, whole, 4);
}

void free_frame_index(FrameIndex* index) {
    free(index->frames);
    *index = FrameIndex{};
}

// The index's flags: known bits only, and a continuation only after a
// frame of an entry's data.
static bool flags_hold(unsigned char flags, unsigned char before) {
    if ((flags & ~(kFrameEntryData | kFrameContinues)) != 0) return false;
    if ((flags & kFrameContinues) == 0) return true;
    return (flags & kFrameEntryData) != 0 && (before & kFrameEntryData) != 0;
}

FrameIndexState read_frame_index(const unsigned char* payload, uint64_t length, FrameIndex* index) {
    *index = FrameIndex{};
    if (length < kMagicBytes + kTrailerBytes + frame_index_bytes(0)) return kNoFrameIndex;
    uint64_t end = length - kTrailerBytes;
    uint64_t whole = read_little_endian(payload + end - 4, 4);
    if (whole < frame_index_bytes(0) || whole > end - kMagicBytes) return kNoFrameIndex;
    const unsigned char* head = payload + end - whole;
    if (read_little_endian(head, 4) != kIndexFrameMagic || memcmp(head + 8, kIndexTag, sizeof kIndexTag) != 0)
        return kNoFrameIndex;
    // From here on it is an index: whatever does not hold is damage. The
    // frames end where the folder list begins, when there is one.
    bool list_damaged = false;
    uint64_t frames_end = end - whole - folder_list_bytes_before(payload, end - whole, &list_damaged);
    if (list_damaged) return kFrameIndexDamaged;
    uint64_t count = read_little_endian(head + 12, 4);
    if (read_little_endian(head + 4, 4) != whole - 8 || count == 0 ||
        (whole - kIndexHeadBytes - kIndexTailBytes) / kIndexFrameBytes != count ||
        frame_index_bytes((size_t)count) != whole)
        return kFrameIndexDamaged;
    const unsigned char* tail = head + whole - kIndexTailBytes;
    if (read_little_endian(tail, 4) != crc32_of(head + 8, (uint64_t)(tail - (head + 8)))) return kFrameIndexDamaged;
    FrameInfo* frames = static_cast<FrameInfo*>(calloc((size_t)count, sizeof(FrameInfo)));
    if (frames == nullptr) return kNoFrameIndex;
    // The frames must tile the bytes from the magic to the index exactly.
    uint64_t offset = kMagicBytes, content_offset = 0, largest = 0;
    const unsigned char* at = head + kIndexHeadBytes;
    for (size_t i = 0; i < count; i++, at += kIndexFrameBytes) {
        FrameInfo* frame = &frames[i];
        frame->offset = offset;
        frame->compressed = read_little_endian(at, 4);
        frame->content_offset = content_offset;
        frame->content = read_little_endian(at + 4, 4);
        frame->flags = at[8];
        if (frame->compressed == 0 || frame->compressed > frames_end - offset ||
            frame->content > kFrameContentBytes || !flags_hold(frame->flags, i > 0 ? frames[i - 1].flags : 0)) {
            free(frames);
            return kFrameIndexDamaged;
        }
        offset += frame->compressed;
        content_offset += frame->content;
        if (frame->content > largest) largest = frame->content;
    }
    if (offset != frames_end) {
        free(frames);
        return kFrameIndexDamaged;
    }
    index->frames = frames;
    index->count = (size_t)count;
    index->largest_content = largest;
    return kFrameIndexRead;
}

bool frame_header_fits(const unsigned char* payload, const FrameInfo* frame) {
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, payload + frame->offset, (size_t)frame->compressed) != 0) return false;
    return header.frameType == ZSTD_frame && header.frameContentSize == frame->content &&
           header.windowSize <= (1ull << kFrameWindowLog);
}
