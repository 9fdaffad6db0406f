#include "tests/common/payload_builder.h"

#include <zstd.h>

#include "payload/checksum.h"
#include "payload/format.h"
#include "tools/pack/payload/payload_writer.h"

// Appending and reporting success keeps the output in the order written; context must be a vector
// that outlives the writer.
static bool vector_sink(void* context, const void* data, size_t count) {
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    out->insert(out->end(), bytes, bytes + count);
    return true;
}

std::vector<unsigned char> build_payload(const std::vector<TestEntry>& entries, int level) {
    std::vector<unsigned char> out;
    PayloadWriter writer;
    payload_writer_begin(&writer, level, 1, vector_sink, &out);
    for (const TestEntry& e : entries) {
        payload_writer_entry_header(&writer, e.name, e.data.size(), entry_checksum(e.data.data(), e.data.size()));
        payload_writer_raw(&writer, e.data.data(), e.data.size());
    }
    payload_writer_finish(&writer);
    payload_writer_free(&writer);
    return out;
}

std::vector<unsigned char> build_raw_payload(const std::string& content, int level) {
    std::vector<unsigned char> out;
    PayloadWriter writer;
    payload_writer_begin(&writer, level, 1, vector_sink, &out);
    payload_writer_raw(&writer, content.data(), content.size());
    payload_writer_end_frame(&writer);
    payload_writer_free(&writer);
    return out;
}

// Lowest byte first: 0x1234 with count 2 gives 34 12. count may be at most 8, the width of value.
static void put_le(std::string* out, uint64_t value, int count) {
    for (int i = 0; i < count; i++) out->push_back((char)(value >> (8 * i)));
}

// An entry named "a" with 3 data bytes takes 2 + 2 (zero unit) + 8 (size) + 4 (checksum) + 3 = 19
// bytes; the closing zero unit, which reads as an empty name, makes 21.
std::string entry_bytes(const std::vector<TestEntry>& entries) {
    std::string out;
    for (const TestEntry& e : entries) {
        for (char16_t u : e.name) put_le(&out, u, 2);
        put_le(&out, 0, 2);
        put_le(&out, e.data.size(), 8);
        put_le(&out, entry_checksum(e.data.data(), e.data.size()), 4);
        out += e.data;
    }
    put_le(&out, 0, 2);
    return out;
}

std::vector<unsigned char> build_raw_payload_blocks(const std::vector<std::string>& parts) {
    std::vector<unsigned char> out(kPayloadMagic, kPayloadMagic + kMagicBytes);
    ZSTD_CCtx* encoder = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_windowLog, kFrameWindowLog);
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_contentSizeFlag, 0);
    std::vector<char> buffer(ZSTD_compressBound(1 << 20));
    for (size_t i = 0; i < parts.size(); i++) {
        // A flush ends the block, so each part starts a block of its own; the
        // last part ends the frame within its own block.
        ZSTD_EndDirective mode = i + 1 < parts.size() ? ZSTD_e_flush : ZSTD_e_end;
        ZSTD_inBuffer input = {parts[i].data(), parts[i].size(), 0};
        ZSTD_outBuffer output = {buffer.data(), buffer.size(), 0};
        while (ZSTD_compressStream2(encoder, &output, &input, mode) != 0) {
        }
        vector_sink(&out, buffer.data(), output.pos);
    }
    ZSTD_freeCCtx(encoder);
    return out;
}

std::string pseudo_random_bytes(size_t count, uint32_t seed) {
    std::string s(count, '\0');
    for (size_t i = 0; i < count; i++) {
        seed = seed * 1103515245u + 12345u;
        // Half-compressible: runs of a few values.
        s[i] = (char)((seed >> 16) % 7 == 0 ? (seed >> 8) : 'a' + (i / 97) % 5);
    }
    return s;
}
