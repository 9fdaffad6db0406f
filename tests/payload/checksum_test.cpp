// The CRC-32 of entries and files against zlib's own, for every length
// around the folding path's block sizes, at every alignment, whole and in
// pieces.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "payload/checksum.h"

TEST(Checksum, MatchesZlibForAnyLengthAlignmentAndSplit) {
    std::mt19937 rng(5);
    std::vector<unsigned char> data(5000);
    for (unsigned char& b : data) b = (unsigned char)rng();
    for (size_t length = 0; length <= 1200; length++) {
        for (size_t offset = 0; offset < 4; offset++) {
            const unsigned char* p = data.data() + offset;
            uint32_t start = (uint32_t)rng();
            uint32_t want = (uint32_t)crc32(start, p, (uInt)length);
            ASSERT_EQ(crc32_update(start, p, length), want) << "length " << length << " offset " << offset;
            size_t cut = length / 3;
            ASSERT_EQ(crc32_update(crc32_update(start, p, cut), p + cut, length - cut), want) << "split " << length;
        }
    }
    // A large buffer, and the rule that 0 is stored as 1.
    std::vector<unsigned char> big(3 << 20);
    for (unsigned char& b : big) b = (unsigned char)rng();
    EXPECT_EQ(crc32_of(big.data(), big.size()), (uint32_t)crc32(0, big.data(), (uInt)big.size()));
    EXPECT_EQ(entry_checksum(nullptr, 0), 1u);
}
