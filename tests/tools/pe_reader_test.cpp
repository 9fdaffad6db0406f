// Finding RCDATA 27 in a PE image built here byte by byte, and never reading
// outside a cut or damaged image.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "tools/pack/pe/pe_reader.h"

static void put16(std::vector<unsigned char>* b, size_t at, uint32_t v) {
    (*b)[at] = (unsigned char)v;
    (*b)[at + 1] = (unsigned char)(v >> 8);
}

static void put32(std::vector<unsigned char>* b, size_t at, uint32_t v) {
    put16(b, at, v & 0xffff);
    put16(b, at + 2, v >> 16);
}

// One .rsrc section at file offset 0x200 (RVA 0x1000) holding one resource
// of the given type, id and bytes.
static std::vector<unsigned char> make_image(uint32_t type, uint32_t id, const std::string& data) {
    std::vector<unsigned char> b(0x200 + 0x58 + data.size(), 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(&b, 0x3c, 0x40);
    memcpy(&b[0x40], "PE\0\0", 4);
    put16(&b, 0x44, 0x8664);  // machine
    put16(&b, 0x46, 1);       // one section
    put16(&b, 0x54, 240);     // optional header size (PE32+, 16 directories)
    size_t optional = 0x58;
    put16(&b, optional, 0x20b);
    put32(&b, optional + 108, 16);
    put32(&b, optional + 112 + 2 * 8, 0x1000);  // resource directory RVA
    put32(&b, optional + 112 + 2 * 8 + 4, 0x58 + (uint32_t)data.size());
    size_t section = optional + 240;
    memcpy(&b[section], ".rsrc", 5);
    put32(&b, section + 8, 0x58 + (uint32_t)data.size());   // virtual size
    put32(&b, section + 12, 0x1000);                         // virtual address
    put32(&b, section + 16, 0x58 + (uint32_t)data.size());  // raw size
    put32(&b, section + 20, 0x200);                          // raw pointer
    size_t r = 0x200;
    put16(&b, r + 14, 1);  // type level: one id entry
    put32(&b, r + 16, type);
    put32(&b, r + 20, 0x80000000u | 0x18);
    put16(&b, r + 0x18 + 14, 1);  // id level
    put32(&b, r + 0x18 + 16, id);
    put32(&b, r + 0x18 + 20, 0x80000000u | 0x30);
    put16(&b, r + 0x30 + 14, 1);  // language level: neutral
    put32(&b, r + 0x30 + 16, 0);
    put32(&b, r + 0x30 + 20, 0x48);
    put32(&b, r + 0x48, 0x1000 + 0x58);  // data entry: RVA and size
    put32(&b, r + 0x48 + 4, (uint32_t)data.size());
    memcpy(&b[r + 0x58], data.data(), data.size());
    return b;
}

TEST(PeResource, FindsTheResourceByTypeAndId) {
    std::vector<unsigned char> image = make_image(10, 27, "ZUL payload");
    ASSERT_TRUE(is_pe_image(image.data(), image.size()));
    size_t offset = 0, size = 0;
    ASSERT_TRUE(find_pe_resource(image.data(), image.size(), 10, 27, &offset, &size));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[offset]), size), "ZUL payload");
    EXPECT_FALSE(find_pe_resource(image.data(), image.size(), 10, 28, &offset, &size));
    EXPECT_FALSE(find_pe_resource(image.data(), image.size(), 3, 27, &offset, &size));
}

TEST(PeResource, CutOrDamagedImagesAreRefusedWithoutStrayReads) {
    std::vector<unsigned char> image = make_image(10, 27, "ZUL payload");
    // Each cut is a fresh heap block of exactly that size, so a read past it
    // is caught by the sanitizer build.
    for (size_t length = 0; length < image.size(); length++) {
        std::vector<unsigned char> cut(image.begin(), image.begin() + length);
        size_t offset, size;
        EXPECT_FALSE(find_pe_resource(cut.data(), cut.size(), 10, 27, &offset, &size)) << length;
    }
    // Offsets pointing far outside the file.
    for (size_t at : {size_t(0x3c), size_t(0x58 + 112 + 16), size_t(0x148 + 20), size_t(0x200 + 20),
                      size_t(0x200 + 0x48)}) {
        std::vector<unsigned char> damaged = image;
        put32(&damaged, at, 0x7ffffff0u);
        size_t offset, size;
        EXPECT_FALSE(find_pe_resource(damaged.data(), damaged.size(), 10, 27, &offset, &size)) << at;
    }
}
