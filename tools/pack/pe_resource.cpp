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

// Where the resource tree lies: base is its file offset, limit the end of
// its section's bytes in the file.
struct ResourceTree {
    Image im;
    size_t sections;
    uint32_t section_count;
    size_t base;
    size_t limit;
};

static bool open_resource_tree(const Image& im, ResourceTree* tree) {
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
    tree->im = im;
    tree->sections = pe + 24 + optional_size;
    tree->section_count = sections_count;
    if (!rva_to_offset(im, tree->sections, sections_count, resource_rva, &tree->base)) return false;
    // The section holding the tree bounds every directory in it.
    tree->limit = im.length;
    for (uint32_t i = 0; i < sections_count; i++) {
        size_t s = tree->sections + 40 * (size_t)i;
        uint32_t virtual_address, raw_size, raw_pointer, virtual_size;
        if (!read32(im, s + 8, &virtual_size) || !read32(im, s + 12, &virtual_address) ||
            !read32(im, s + 16, &raw_size) || !read32(im, s + 20, &raw_pointer))
            return false;
        if (resource_rva >= virtual_address && resource_rva - virtual_address < raw_size &&
            (size_t)raw_pointer + raw_size < tree->limit)
            tree->limit = (size_t)raw_pointer + raw_size;
    }
    return tree->base < tree->limit;
}

// A directory's entry counts, with all its entries inside the section.
static bool directory_counts(const ResourceTree& t, uint32_t dir, uint32_t* named, uint32_t* ids) {
    size_t at = t.base + dir;
    if (dir >= t.limit - t.base || !read16(t.im, at + 12, named) || !read16(t.im, at + 14, ids)) return false;
    size_t end = at + 16 + 8 * (size_t)(*named + *ids);
    return end <= t.limit;
}

// The entry with the given id in the directory at dir (an offset from the
// tree's start), found as the loader finds it: a binary search among the
// id entries, which follow the named ones in ascending order. Its raw
// OffsetToData, or the first entry's when any_id is set (the language
// level, where a start takes the first).
static bool directory_entry(const ResourceTree& t, uint32_t dir, uint32_t id, bool any_id, uint32_t* target) {
    uint32_t named, ids;
    if (!directory_counts(t, dir, &named, &ids)) return false;
    size_t entries = t.base + dir + 16;
    if (any_id) return named + ids > 0 && read32(t.im, entries + 4, target);
    size_t low = named, high = (size_t)named + ids;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        uint32_t name;
        if (!read32(t.im, entries + 8 * middle, &name)) return false;
        if (name == id) return read32(t.im, entries + 8 * middle + 4, target);
        if (name < id) low = middle + 1;
        else high = middle;
    }
    return false;
}

bool find_pe_resource(const unsigned char* bytes, size_t length, uint32_t type, uint32_t id, size_t* offset,
                      size_t* size) {
    ResourceTree t;
    if (!open_resource_tree(Image{bytes, length}, &t)) return false;
    uint32_t level1, level2, leaf;
    if (!directory_entry(t, 0, type, false, &level1) || !(level1 & 0x80000000u)) return false;
    if (!directory_entry(t, level1 & 0x7fffffffu, id, false, &level2) || !(level2 & 0x80000000u)) return false;
    if (!directory_entry(t, level2 & 0x7fffffffu, 0, true, &leaf) || (leaf & 0x80000000u)) return false;
    uint32_t data_rva, data_size;
    if (leaf >= t.limit - t.base || !read32(t.im, t.base + leaf, &data_rva) ||
        !read32(t.im, t.base + leaf + 4, &data_size))
        return false;
    size_t data_offset;
    if (!rva_to_offset(t.im, t.sections, t.section_count, data_rva, &data_offset)) return false;
    if (data_offset > length || length - data_offset < data_size) return false;
    *offset = data_offset;
    *size = data_size;
    return true;
}

// One directory of the tree and everything below it: entries inside the
// section, named entries (high bit set) before id entries in ascending
// order, subdirectories at the type and name levels and data at the
// language level, each data entry's bytes inside the file. A directory
// that names itself again is caught by the depth, which is at most three;
// one named again and again by the budget: a tree whose entries each stand
// once in the section visits no more entries than the section holds.
static bool walk_directory(const ResourceTree& t, uint32_t dir, int level, size_t* budget, std::string* reason) {
    uint32_t named, ids;
    if (!directory_counts(t, dir, &named, &ids)) {
        *reason = "a resource directory runs past its section";
        return false;
    }
    if (named + ids > *budget) {
        *reason = "the resource tree names its directories more than once";
        return false;
    }
    *budget -= named + ids;
    uint32_t previous = 0;
    for (uint32_t i = 0; i < named + ids; i++) {
        size_t e = t.base + dir + 16 + 8 * (size_t)i;
        uint32_t name, target;
        if (!read32(t.im, e, &name) || !read32(t.im, e + 4, &target)) return false;
        bool is_named = (name & 0x80000000u) != 0;
        if (is_named != (i < named) || (!is_named && i > named && name <= previous)) {
            *reason = "the resource entries are out of order";
            return false;
        }
        previous = name;
        bool is_directory = (target & 0x80000000u) != 0;
        if (is_directory != (level < 2)) {
            *reason = "the resource tree is not three levels deep";
            return false;
        }
        if (is_directory) {
            if (!walk_directory(t, target & 0x7fffffffu, level + 1, budget, reason)) return false;
            continue;
        }
        uint32_t data_rva, data_size;
        size_t data_offset;
        if (target >= t.limit - t.base || !read32(t.im, t.base + target, &data_rva) ||
            !read32(t.im, t.base + target + 4, &data_size) ||
            !rva_to_offset(t.im, t.sections, t.section_count, data_rva, &data_offset) ||
            t.im.length - data_offset < data_size) {
            *reason = "a resource's data lies outside the file";
            return false;
        }
    }
    return true;
}

bool check_pe_resource_tree(const unsigned char* bytes, size_t length, std::string* reason) {
    ResourceTree t;
    if (!open_resource_tree(Image{bytes, length}, &t)) {
        *reason = "no resource section";
        return false;
    }
    size_t budget = (t.limit - t.base) / 8;
    return walk_directory(t, 0, 0, &budget, reason);
}
