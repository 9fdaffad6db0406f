// Builds payloads in memory for tests, through the packer's own writer.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct TestEntry {
    std::u16string name;
    std::string data;
};

// A well-formed payload: magic, frame with the entries and the terminator,
// trailer.
std::vector<unsigned char> build_payload(const std::vector<TestEntry>& entries, int level = 3);

// Magic and a frame holding exactly these decompressed bytes; no trailer.
std::vector<unsigned char> build_raw_payload(const std::string& content, int level = 3);

// Same, with each part compressed into blocks of its own.
std::vector<unsigned char> build_raw_payload_blocks(const std::vector<std::string>& parts);

// The decompressed bytes of well-formed entries (with terminator).
std::string entry_bytes(const std::vector<TestEntry>& entries);

// Half-compressible bytes (runs of a few values), the same for the same seed.
std::string pseudo_random_bytes(size_t count, uint32_t seed);
