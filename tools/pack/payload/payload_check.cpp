// The payload walked as the launcher reads it, and more strictly: what
// verify checks, and what list, extract and build check with it.
#include "tools/pack/payload/payload_check.h"

#include <stdio.h>
#include <string.h>

#include <string>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "payload/checksum.h"
#include "payload/folder_list.h"
#include "payload/format.h"
#include "payload/frame_index.h"
#include "payload/names.h"
#include "payload/record.h"
#include "payload/stream.h"
#include "tools/pack/io/messages.h"
#include "tools/pack/payload/payload_file.h"
#include "tools/pack/pe/pe_reader.h"
#include "tools/pack/io/utf.h"

enum : uint64_t { kMaxWindowBytes = 1ull << kFrameWindowLog };
enum : size_t { kVerifyChunkBytes = 1 << 16, kMaxBlockBytes = 128 << 10, kNoFrame = (size_t)-1 };

// The frame's compressed size from its block headers (3 bytes each: last
// flag, type, size), dropping the file's pages behind as it goes. One call
// to zstd's own walk would touch every block of the mapped file at once, so
// that a payload of gigabytes would be resident before decoding started.
static size_t frame_compressed_size(const unsigned char* frame, size_t available, const ZSTD_frameHeader& header) {
    size_t at = header.headerSize;
    for (bool last = false; !last;) {
        if (available - at < 3) return kNoFrame;
        uint32_t block = (uint32_t)read_little_endian(frame + at, 3);
        unsigned type = (block >> 1) & 3;
        size_t size = block >> 3;
        last = (block & 1) != 0;
        if (type == 3 || size > kMaxBlockBytes) return kNoFrame;  // reserved type, oversized block
        size_t stored = type == 1 ? 1 : size;                      // an RLE block stores its one byte
        at += 3;
        if (available - at < stored) return kNoFrame;
        at += stored;
        release_read_bytes(frame + at);
    }
    if (header.checksumFlag) {
        if (available - at < 4) return kNoFrame;
        at += 4;
    }
    return at;
}

// The frames' windows and extents, the index after them describing exactly
// those frames by the rule the launcher follows (payload/frame_index.h; where
// there is one: payloads of earlier packers have a single frame and none),
// and the trailer: seven zeros and the payload's length minus 8.
static void check_frames_and_trailer(const unsigned char* payload, size_t length) {
    if (length < kMagicBytes + kTrailerBytes) report_error(kMessageDecode);
    FrameIndex index;
    FrameIndexState state = read_frame_index(payload, length, &index);
    if (state == kFrameIndexDamaged) report_error(kMessageDecode);
    bool indexed = state == kFrameIndexRead;
    size_t end = length - kTrailerBytes;
    if (indexed) end = (size_t)(index.frames[index.count - 1].offset + index.frames[index.count - 1].compressed);
    size_t at = kMagicBytes, count = 0;
    do {
        ZSTD_frameHeader header;
        size_t available = end - at;
        if (ZSTD_getFrameHeader(&header, payload + at, available) != 0 || header.frameType != ZSTD_frame ||
            header.windowSize > kMaxWindowBytes)
            report_error(kMessageDecode);
        size_t frame_bytes = frame_compressed_size(payload + at, available, header);
        if (frame_bytes == kNoFrame) report_error(kMessageDecode);
        if (indexed) {
            const FrameInfo* listed = count < index.count ? &index.frames[count] : nullptr;
            if (listed == nullptr || listed->compressed != frame_bytes || !frame_header_fits(payload, listed))
                report_error(kMessageDecode);
        }
        at += frame_bytes;
        count++;
    } while (at < end);
    if (indexed && count != index.count) report_error(kMessageDecode);
    free_frame_index(&index);
    const unsigned char* trailer = payload + length - kTrailerBytes;
    static const unsigned char zeros[7] = {0};
    if (memcmp(trailer, zeros, sizeof zeros) != 0 || read_little_endian(trailer + 7, 8) != length - 8)
        report_error(kMessageDecode);
}

void judge_entry_name(EntryNames* names, const wunit* name) {
    if (!entry_name_is_safe(name)) report_error(kMessageDecode);
    std::u16string folded(name, name + wide_length(name));
    for (char16_t& unit : folded) unit = unit == u'/' ? u'\\' : unit;
    folded = fold_case(folded);
    size_t other;
    if (take_entry_name(&names->taken, reinterpret_cast<const wunit*>(folded.c_str()), names->count++, &other) !=
        kNoClash)
        report_error(kMessageDecode);
}

void forget_entry_names(EntryNames* names) {
    free_taken_names(&names->taken);
}

struct FolderCheck {
    EntryNames* names;
    std::vector<std::u16string>* folders;
};

static void check_folder(void* context, const wunit* name) {
    FolderCheck* check = static_cast<FolderCheck*>(context);
    judge_entry_name(check->names, name);
    check->folders->push_back(std::u16string(name, name + wide_length(name)));
}

PayloadSummary check_payload(const unsigned char* payload, size_t length, EntryDataFunction on_data,
                             void* context) {
    if (!payload_has_magic(payload, length)) report_error(kMessageNoPayload);
    check_frames_and_trailer(payload, length);
    PayloadSummary summary = {0, 0, {}};
    PayloadStream stream;
    payload_stream_open(&stream, payload, length);
    EntryNames names = {};
    static wunit name[kNameCapacityUnits];
    static unsigned char chunk[kVerifyChunkBytes];
    uint64_t size;
    uint32_t stored;
    while (payload_read_entry_header(&stream, name, &size, &stored)) {
        std::u16string name16(name, name + wide_length(name));
        judge_entry_name(&names, name);
        uint32_t crc = 0;
        for (uint64_t left = size; left > 0;) {
            size_t n = left < kVerifyChunkBytes ? (size_t)left : kVerifyChunkBytes;
            payload_read(&stream, chunk, n);
            release_read_bytes(stream.input_start + stream.input_consumed);
            crc = crc32_update(crc, chunk, n);
            if (on_data != nullptr) on_data(context, name16, chunk, n);
            left -= n;
        }
        if (!data_matches_checksum(crc, stored)) report_error(kMessageDecode);
        if (on_data != nullptr) on_data(context, name16, nullptr, 0);
        summary.entries++;
        summary.bytes += size;
    }
    payload_stream_close(&stream);
    const unsigned char* list = nullptr;
    bool damaged = false;
    size_t list_bytes = find_folder_list(payload, length, &list, &damaged);
    FolderCheck check = {&names, &summary.empty_folders};
    if (damaged || (list_bytes != 0 && !for_each_listed_folder(list, list_bytes, check_folder, &check)))
        report_error(kMessageDecode);
    forget_entry_names(&names);
    return summary;
}

// A built executable carries its payload's id, which its starts trust
// instead of reading the payload: a payload changed after building (the id
// no longer its hash) is a damaged executable, and so is one whose
// template slot is gone.
static void check_stored_payload_id(const PayloadView& view) {
    uint64_t stored = 0;
    if (view.payload == view.file.data) return;  // a payload file: no slot
    if (!read_stored_payload_id(view.file.data, view.file.size, &stored))
        report_error("Error, the executable has no launcher template slot.");
    PayloadHashState* state = payload_hash_begin();
    for (size_t at = 0; at < view.length;) {
        size_t n = view.length - at < kVerifyChunkBytes ? view.length - at : kVerifyChunkBytes;
        payload_hash_update(state, view.payload + at, n);
        at += n;
        release_read_bytes(view.payload + at);
    }
    if (payload_hash_end(state) != stored) report_error(kMessageDecode);
}

PayloadSummary check_loaded_payload(const PayloadView& view) {
    PayloadSummary summary = check_payload(view.payload, view.length, nullptr, nullptr);
    check_stored_payload_id(view);
    return summary;
}

void verify_payload_file(const std::filesystem::path& path) {
    PayloadView view;
    load_payload_file(path, &view);
    check_payload(view.payload, view.length, nullptr, nullptr);
}
