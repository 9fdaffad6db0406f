#include "tools/pack/pe/pe_reader.h"

#include <string.h>

#include <algorithm>
#include <set>

#include "launcher/launch_options.h"
#include "payload/format.h"

uint32_t pe_field(const unsigned char* p, size_t bytes) { return (uint32_t)read_little_endian(p, bytes); }

static uint32_t get(const unsigned char* p, size_t bytes) { return pe_field(p, bytes); }

// The layout of a PE32+ image, or with allow_pe32 of a PE32 one too (read
// only: the writer changes PE32+ images alone).
bool read_layout(const unsigned char* image, size_t length, PeLayout* layout, bool allow_pe32) {
    if (length < kDosLfanewOffset + 4 || image[0] != 'M' || image[1] != 'Z') return false;
    size_t pe = get(image + kDosLfanewOffset, 4);
    if (pe > length || length - pe < kOptionalHeaderOffset + kOptDirectoriesOffset) return false;
    if (get(image + pe, 4) != kPeSignature) return false;
    size_t optional = pe + kOptionalHeaderOffset;
    uint32_t magic = get(image + optional + kOptMagicOffset, 2);
    if (magic != kPe32PlusMagic && !(allow_pe32 && magic == kPe32Magic)) return false;
    layout->pe32_plus = magic == kPe32PlusMagic;
    layout->pe = pe;
    layout->optional = optional;
    layout->sections = optional + get(image + pe + kCoffOptionalSizeOffset, 2);
    layout->section_count = get(image + pe + kCoffSectionCountOffset, 2);
    layout->directory_count =
        get(image + optional + (layout->pe32_plus ? kOptDirectoryCountOffset : kOpt32DirectoryCountOffset), 4);
    layout->directories = optional + (layout->pe32_plus ? kOptDirectoriesOffset : kOpt32DirectoriesOffset);
    if (layout->directory_count > 16) layout->directory_count = 16;
    if (layout->directories + (size_t)layout->directory_count * kDirectoryBytes > length) return false;
    return layout->sections + (size_t)layout->section_count * kSectionHeaderBytes <= length;
}

bool rva_to_offset(const unsigned char* image, const PeLayout& layout, uint32_t rva, size_t* offset) {
    for (uint32_t i = 0; i < layout.section_count; i++) {
        const unsigned char* s = image + layout.sections + (size_t)i * kSectionHeaderBytes;
        uint32_t address = get(s + kSectionVirtualAddressOffset, 4);
        uint32_t raw_size = get(s + kSectionRawSizeOffset, 4);
        if (rva >= address && rva - address < raw_size) {
            *offset = (size_t)get(s + kSectionRawPointerOffset, 4) + (rva - address);
            return true;
        }
    }
    return false;
}

bool is_pe_image(const unsigned char* bytes, size_t length) {
    PeLayout layout;
    return read_layout(bytes, length, &layout, true);
}

// Reads the tree below a directory at dir (offsets from the section start),
// collecting leaves; depth 0 is the type level.
struct TreeReader {
    const unsigned char* image;
    size_t length;
    const PeLayout* layout;
    size_t base;        // file offset of the resource section's start
    size_t tree_bytes;  // bytes from base that may be read
    std::vector<Resource>* out;
    std::string* reason;
    // The tree comes from outside: a directory or data entry named twice
    // would be read (and copied) again and again, so each is taken once,
    // and the copies are bounded.
    std::set<size_t>* seen;
    uint64_t* copied_bytes;
};

enum : uint64_t { kMostResourceBytes = 256ull << 20 };

static bool read_key(const TreeReader& r, uint32_t raw, ResourceKey* key) {
    key->is_id = (raw & kNameIsStringFlag) == 0;
    key->id = key->is_id ? raw : 0;
    key->text.clear();
    if (key->is_id) return true;
    size_t at = raw & ~kNameIsStringFlag;
    if (at + 2 > r.tree_bytes) return false;
    size_t units = get(r.image + r.base + at, 2);
    if (at + 2 + 2 * units > r.tree_bytes) return false;
    for (size_t i = 0; i < units; i++) key->text.push_back((char16_t)get(r.image + r.base + at + 2 + 2 * i, 2));
    return true;
}

static bool read_directory(const TreeReader& r, size_t dir, int depth, Resource* partial) {
    if (depth > 2 || dir + kResourceDirectoryBytes > r.tree_bytes) return false;
    if (!r.seen->insert(dir).second) return false;
    size_t entries = get(r.image + r.base + dir + 12, 2) + get(r.image + r.base + dir + 14, 2);
    if (dir + kResourceDirectoryBytes + entries * kResourceDirectoryEntryBytes > r.tree_bytes) return false;
    for (size_t i = 0; i < entries; i++) {
        const unsigned char* e = r.image + r.base + dir + kResourceDirectoryBytes + i * kResourceDirectoryEntryBytes;
        uint32_t name = get(e, 4), target = get(e + 4, 4);
        if (depth == 0 && !read_key(r, name, &partial->type)) return false;
        if (depth == 1 && !read_key(r, name, &partial->name)) return false;
        if (depth == 2) partial->language = name;
        bool subdirectory = (target & kSubdirectoryFlag) != 0;
        if (subdirectory != (depth < 2)) return false;
        if (subdirectory) {
            if (!read_directory(r, target & ~kSubdirectoryFlag, depth + 1, partial)) return false;
            continue;
        }
        if (target + kResourceDataEntryBytes > r.tree_bytes || !r.seen->insert(target).second) return false;
        uint32_t rva = get(r.image + r.base + target, 4), size = get(r.image + r.base + target + 4, 4);
        size_t offset;
        if (!rva_to_offset(r.image, *r.layout, rva, &offset) || offset > r.length || r.length - offset < size)
            return false;
        *r.copied_bytes += size;
        if (*r.copied_bytes > kMostResourceBytes) return false;
        partial->data.assign(r.image + offset, r.image + offset + size);
        r.out->push_back(*partial);
    }
    return true;
}

enum : uint32_t {
    kCoffCharacteristicsOffset = 4 + 18,
    kCoffDllFlag = 0x2000,
    kSubsystemConsole = 3,
};

enum : uint32_t { kZstdFrameMagic = 0xFD2FB528u };

bool read_launch_slot(const unsigned char* image, size_t length, LaunchSlot* slot) {
    PeLayout layout;
    if (!read_layout(image, length, &layout, true)) return false;
    for (uint32_t i = 0; i < layout.section_count; i++) {
        const unsigned char* s = image + layout.sections + (size_t)i * kSectionHeaderBytes;
        if (memcmp(s, kTemplateSectionName, sizeof kTemplateSectionName) != 0) continue;
        size_t raw_pointer = get(s + kSectionRawPointerOffset, 4);
        size_t slot_bytes = std::min(get(s + kSectionVirtualSizeOffset, 4), get(s + kSectionRawSizeOffset, 4));
        if (slot_bytes < 2 * (size_t)kLaunchSlotLeastUnits || raw_pointer > length || length - raw_pointer < slot_bytes)
            return false;
        const unsigned char* units = image + raw_pointer;
        // Text up to its terminator, within its part of the slot.
        auto text_at = [units](size_t first, size_t most) {
            std::u16string text;
            for (size_t u = first; u < first + most; u++) {
                char16_t c = (char16_t)read_little_endian(units + 2 * u, 2);
                if (c == 0) break;
                text += c;
            }
            return text;
        };
        slot->template_text = text_at(0, kTemplateMaxUnits);
        slot->options = (unsigned)read_little_endian(units + 2 * kLaunchOptionsUnit, 2);
        slot->application = text_at(kApplicationUnit, kApplicationMaxUnits);
        slot->payload_id = read_little_endian(units + 2 * kPayloadIdUnit, 2 * kPayloadIdSlotUnits);
        if (slot_bytes >= 2 * (size_t)kLaunchSlotUnits)
            slot->main_name_units = (size_t)read_little_endian(units + 2 * kMainNameLengthUnit, 2);
        return true;
    }
    return false;
}

bool read_stored_payload_id(const unsigned char* image, size_t length, uint64_t* payload_id) {
    LaunchSlot slot;
    if (!read_launch_slot(image, length, &slot)) return false;
    *payload_id = slot.payload_id;
    return true;
}

bool is_packer_output_head(const unsigned char* head, size_t length) {
    if (length >= kMagicBytes + 4 && payload_has_magic(head, length) && get(head + kMagicBytes, 4) == kZstdFrameMagic)
        return true;
    PeLayout layout;
    if (!read_layout(head, length, &layout, true)) return false;
    for (uint32_t i = 0; i < layout.section_count; i++) {
        if (memcmp(head + layout.sections + (size_t)i * kSectionHeaderBytes, kTemplateSectionName,
                   sizeof kTemplateSectionName) == 0)
            return true;
    }
    return false;
}

bool program_kind_of(const unsigned char* head, size_t length, ProgramKind* kind) {
    PeLayout layout;
    if (!read_layout(head, length, &layout, true)) return false;
    kind->is_dll = (get(head + layout.pe + kCoffCharacteristicsOffset, 2) & kCoffDllFlag) != 0;
    kind->console = get(head + layout.optional + kOptSubsystemOffset, 2) == kSubsystemConsole;
    return true;
}

bool read_pe_resources(const unsigned char* image, size_t length, std::vector<Resource>* resources,
                       std::string* reason) {
    PeLayout layout;
    if (!read_layout(image, length, &layout, true)) {
        *reason = "not a Windows executable";
        return false;
    }
    if (layout.directory_count <= kResourceDirectoryIndex) return true;
    const unsigned char* directory =
        image + layout.directories + kResourceDirectoryIndex * kDirectoryBytes;
    uint32_t rva = get(directory, 4), size = get(directory + 4, 4);
    if (rva == 0 || size == 0) return true;
    size_t base;
    if (!rva_to_offset(image, layout, rva, &base) || base > length) {
        *reason = "its resource directory lies outside the file";
        return false;
    }
    Resource partial = {};
    std::set<size_t> seen;
    uint64_t copied_bytes = 0;
    TreeReader reader = {image,     length, &layout, base, std::min((size_t)size, length - base), resources, reason,
                         &seen, &copied_bytes};
    if (!read_directory(reader, 0, 0, &partial)) {
        *reason = "its resource directory is damaged";
        resources->clear();
        return false;
    }
    return true;
}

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

// Where the resource tree lies: base is its file offset, limit the end of
// its section's bytes in the file.
struct ResourceTree {
    Image im;
    PeLayout layout;
    size_t base;
    size_t limit;
};

static bool open_resource_tree(const Image& im, ResourceTree* tree) {
    tree->im = im;
    PeLayout* layout = &tree->layout;
    if (!read_layout(im.bytes, im.length, layout, true) || layout->directory_count <= kResourceDirectoryIndex)
        return false;
    uint32_t resource_rva = get(im.bytes + layout->directories + kResourceDirectoryIndex * kDirectoryBytes, 4);
    if (resource_rva == 0 || !rva_to_offset(im.bytes, *layout, resource_rva, &tree->base)) return false;
    // The section holding the tree bounds every directory in it.
    tree->limit = im.length;
    for (uint32_t i = 0; i < layout->section_count; i++) {
        const unsigned char* s = im.bytes + layout->sections + (size_t)i * kSectionHeaderBytes;
        uint32_t virtual_address = get(s + kSectionVirtualAddressOffset, 4);
        uint32_t raw_size = get(s + kSectionRawSizeOffset, 4);
        size_t raw_pointer = get(s + kSectionRawPointerOffset, 4);
        if (resource_rva >= virtual_address && resource_rva - virtual_address < raw_size &&
            raw_pointer + raw_size < tree->limit)
            tree->limit = raw_pointer + raw_size;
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
    if (!rva_to_offset(t.im.bytes, t.layout, data_rva, &data_offset)) return false;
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
            !rva_to_offset(t.im.bytes, t.layout, data_rva, &data_offset) ||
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
