#include "tools/pack/pe_resource.h"

// Every read is bounds-checked: the file may be anything.
struct Image {
    const unsigned char* bytes;
    size_t length;
};

static bool read16(const Image& im, size_t at, uint32_t* value) {
    if (at > im.length || im.length - at < 2) return false;
    *value = im.bytes[at] | (uint32_t)im.bytes[at + 1] << 8;
    return true;
}

static bool read32(const Image& im, size_t at, uint32_t* value) {
    if (at > im.length || im.length - at < 4) return false;
    *value = im.bytes[at] | (uint32_t)im.bytes[at + 1] << 8 | (uint32_t)im.bytes[at + 2] << 16 |
             (uint32_t)im.bytes[at + 3] << 24;
    return true;
}

static bool pe_header(const Image& im, size_t* pe) {
    uint32_t lfanew, signature;
    if (im.length < 2 || im.bytes[0] != 'M' || im.bytes[1] != 'Z') return false;
    if (!read32(im, 0x3c, &lfanew) || !read32(im, lfanew, &signature) || signature != 0x4550) return false;
    *pe = lfanew;
    return true;
}

bool is_pe_image(const unsigned char* bytes, size_t length) {
    size_t pe;
    return pe_header(Image{bytes, length}, &pe);
}

// File offset of a relative virtual address, through the section table.
static bool rva_to_offset(const Image& im, size_t sections, uint32_t count, uint32_t rva, size_t* offset) {
    for (uint32_t i = 0; i < count; i++) {
        size_t s = sections + 40 * (size_t)i;
        uint32_t virtual_size, virtual_address, raw_size, raw_pointer;
        if (!read32(im, s + 8, &virtual_size) || !read32(im, s + 12, &virtual_address) ||
            !read32(im, s + 16, &raw_size) || !read32(im, s + 20, &raw_pointer))
            return false;
        uint32_t span = virtual_size > raw_size ? virtual_size : raw_size;
        if (rva >= virtual_address && rva - virtual_address < span) {
            *offset = (size_t)raw_pointer + (rva - virtual_address);
            return *offset <= im.length;
        }
    }
    return false;
}

// The entry with the given id in the resource directory at dir (an offset
// from the resource section's start); its raw OffsetToData, or the first
// entry's when any_id is set.
static bool directory_entry(const Image& im, size_t base, uint32_t dir, uint32_t id, bool any_id,
                            uint32_t* target) {
    uint32_t named, ids;
    if (!read16(im, base + dir + 12, &named) || !read16(im, base + dir + 14, &ids)) return false;
    for (uint32_t i = 0; i < named + ids; i++) {
        size_t e = base + dir + 16 + 8 * (size_t)i;
        uint32_t name, data;
        if (!read32(im, e, &name) || !read32(im, e + 4, &data)) return false;
        if (any_id || (!(name & 0x80000000u) && name == id)) {
            *target = data;
            return true;
        }
    }
    return false;
}

bool find_pe_resource(const unsigned char* bytes, size_t length, uint32_t type, uint32_t id, size_t* offset,
                      size_t* size) {
    Image im{bytes, length};
    size_t pe;
    uint32_t sections_count, optional_size, magic;
    if (!pe_header(im, &pe) || !read16(im, pe + 6, &sections_count) || !read16(im, pe + 20, &optional_size) ||
        !read16(im, pe + 24, &magic))
        return false;
    size_t directories = pe + 24 + (magic == 0x20b ? 112 : 96);
    uint32_t resource_rva, directory_count;
    if (!read32(im, pe + 24 + (magic == 0x20b ? 108 : 92), &directory_count) || directory_count < 3 ||
        !read32(im, directories + 2 * 8, &resource_rva) || resource_rva == 0)
        return false;
    size_t sections = pe + 24 + optional_size;
    size_t base;
    if (!rva_to_offset(im, sections, sections_count, resource_rva, &base)) return false;
    uint32_t level1, level2, leaf;
    if (!directory_entry(im, base, 0, type, false, &level1) || !(level1 & 0x80000000u)) return false;
    if (!directory_entry(im, base, level1 & 0x7fffffffu, id, false, &level2) || !(level2 & 0x80000000u))
        return false;
    if (!directory_entry(im, base, level2 & 0x7fffffffu, 0, true, &leaf) || (leaf & 0x80000000u)) return false;
    uint32_t data_rva, data_size;
    if (!read32(im, base + leaf, &data_rva) || !read32(im, base + leaf + 4, &data_size)) return false;
    size_t data_offset;
    if (!rva_to_offset(im, sections, sections_count, data_rva, &data_offset)) return false;
    if (data_offset > length || length - data_offset < data_size) return false;
    *offset = data_offset;
    *size = data_size;
    return true;
}
