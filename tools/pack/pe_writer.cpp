#include "tools/pack/pe_writer.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "launcher/launch_options.h"
#include "payload/format.h"
#include "tools/pack/pack.h"

namespace fs = std::filesystem;

// PE/COFF layout, from the start of the "PE\0\0" signature.
enum : size_t {
    kDosLfanewOffset = 0x3c,
    kCoffSectionCountOffset = 4 + 2,
    kCoffOptionalSizeOffset = 4 + 16,
    kOptionalHeaderOffset = 4 + 20,
    // Within the PE32+ optional header.
    kOptMagicOffset = 0,
    kOptInitializedDataOffset = 8,
    kOptSectionAlignmentOffset = 32,
    kOptFileAlignmentOffset = 36,
    kOptSizeOfImageOffset = 56,
    kOptSizeOfHeadersOffset = 60,
    kOptCheckSumOffset = 64,
    kOptSubsystemOffset = 68,
    kOptDirectoryCountOffset = 108,
    kOptDirectoriesOffset = 112,
    // A 32-bit (PE32) optional header, as 32-bit and most .NET programs
    // have: the same fields up to the data directories, which come 16 bytes
    // earlier (its image base and stack sizes are 32-bit).
    kOpt32DirectoryCountOffset = 92,
    kOpt32DirectoriesOffset = 96,
    kDirectoryBytes = 8,
    kResourceDirectoryIndex = 2,
    kCertificateDirectoryIndex = 4,
    kRelocationDirectoryIndex = 5,
    // A section header.
    kSectionHeaderBytes = 40,
    kSectionVirtualSizeOffset = 8,
    kSectionVirtualAddressOffset = 12,
    kSectionRawSizeOffset = 16,
    kSectionRawPointerOffset = 20,
    // The resource tree.
    kResourceDirectoryBytes = 16,
    kResourceDirectoryEntryBytes = 8,
    kResourceDataEntryBytes = 16,
    kResourceDataAlignment = 8,
};
enum : uint32_t {
    kPe32PlusMagic = 0x20b,
    kPe32Magic = 0x10b,
    kPeSignature = 0x4550,
    kSubdirectoryFlag = 0x80000000u,
    kNameIsStringFlag = 0x80000000u,
};

static const char kTemplateSectionName[8] = {'.', 'v', 't', 'm', 'p', 'l', 0, 0};
static const char kResourceSectionName[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
static const char kRelocationSectionName[8] = {'.', 'r', 'e', 'l', 'o', 'c', 0, 0};

// Fields of at most 32 bits.
static uint32_t get(const unsigned char* p, size_t bytes) { return (uint32_t)read_little_endian(p, bytes); }

// Rounds up to a multiple of alignment, which must not be zero: 13 with alignment 8 gives 20 / 8 *
// 8 = 16, and 16 stays 16. The sum is 32-bit, so value needs room for alignment - 1 more.
static uint32_t align_up(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The headers of a PE32+ image that the writer reads and changes.
struct PeLayout {
    size_t pe;         // offset of the signature
    size_t optional;   // offset of the optional header
    size_t sections;   // offset of the section table
    uint32_t section_count;
    uint32_t directory_count;
    size_t directories;  // offset of the data directories
    bool pe32_plus;
};

// The layout of a PE32+ image, or with allow_pe32 of a PE32 one too (read
// only: the writer changes PE32+ images alone).
static bool read_layout(const unsigned char* image, size_t length, PeLayout* layout, bool allow_pe32 = false) {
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

static bool rva_to_offset(const unsigned char* image, const PeLayout& layout, uint32_t rva, size_t* offset) {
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
    kHeaderReadBytes = 1 << 16,  // headers and section table lie well within
};

enum : uint32_t { kZstdFrameMagic = 0xFD2FB528u };

bool read_stored_payload_id(const unsigned char* image, size_t length, uint64_t* payload_id) {
    PeLayout layout;
    if (!read_layout(image, length, &layout, true)) return false;
    for (uint32_t i = 0; i < layout.section_count; i++) {
        const unsigned char* s = image + layout.sections + (size_t)i * kSectionHeaderBytes;
        if (memcmp(s, kTemplateSectionName, sizeof kTemplateSectionName) != 0) continue;
        size_t raw_pointer = get(s + kSectionRawPointerOffset, 4);
        size_t slot_bytes = std::min(get(s + kSectionVirtualSizeOffset, 4), get(s + kSectionRawSizeOffset, 4));
        size_t at = 2 * (size_t)kPayloadIdUnit;
        if (slot_bytes < at + 2 * kPayloadIdSlotUnits || raw_pointer > length || length - raw_pointer < slot_bytes)
            return false;
        *payload_id = read_little_endian(image + raw_pointer + at, 2 * kPayloadIdSlotUnits);
        return true;
    }
    return false;
}

bool is_packer_output(const fs::path& path) {
    FILE* in = open_file(path, "rb");
    if (in == nullptr) return false;
    std::vector<unsigned char> head(kHeaderReadBytes);
    head.resize(fread(head.data(), 1, head.size(), in));
    fclose(in);
    if (head.size() >= kMagicBytes + 4 && payload_has_magic(head.data(), head.size()) &&
        get(&head[kMagicBytes], 4) == kZstdFrameMagic)
        return true;
    PeLayout layout;
    if (!read_layout(head.data(), head.size(), &layout, true)) return false;
    for (uint32_t i = 0; i < layout.section_count; i++) {
        if (memcmp(&head[layout.sections + (size_t)i * kSectionHeaderBytes], kTemplateSectionName,
                   sizeof kTemplateSectionName) == 0)
            return true;
    }
    return false;
}

bool read_program_kind(const fs::path& program, ProgramKind* kind) {
    FILE* in = open_file(program, "rb");
    if (in == nullptr) fail("cannot read " + display(program) + ": " + strerror(errno));
    std::vector<unsigned char> head(kHeaderReadBytes);
    head.resize(fread(head.data(), 1, head.size(), in));
    fclose(in);
    PeLayout layout;
    if (!read_layout(head.data(), head.size(), &layout, true)) return false;
    kind->is_dll = (get(&head[layout.pe + kCoffCharacteristicsOffset], 2) & kCoffDllFlag) != 0;
    kind->console = get(&head[layout.optional + kOptSubsystemOffset], 2) == kSubsystemConsole;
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

// Orders keys as the resource directory must: names (by their units)
// before numbers (ascending).
static bool key_less(const ResourceKey& a, const ResourceKey& b) {
    // Of two keys of different kinds, the string is the lesser one. Strings compare by unit
    // without folding case, so "Z" sorts before "a"; numbers compare by value, so 2 comes before
    // 10.
    if (a.is_id != b.is_id) return !a.is_id;
    return a.is_id ? a.id < b.id : a.text < b.text;
}

// Keys of which neither is less count as the same map entry. For numbers the text plays no part,
// so a numeric key with empty text finds any key with that number.
struct KeyOrder {
    bool operator()(const ResourceKey& a, const ResourceKey& b) const { return key_less(a, b); }
};

// One leaf of the tree to write: its data from memory, or the payload file.
struct Leaf {
    // Borrowed from the caller's resources, which must outlive the writing; null for the payload,
    // whose bytes are read from its file.
    const std::vector<unsigned char>* data;
    uint64_t size;
    bool is_payload;
    // Zero until place_leaf_data sets it.
    uint32_t data_offset;  // from the section start
};

// One map for each level of the tree: type, name, language. Iteration order is at once the order
// of directory entries and the order in which leaf data is placed and written, so the passes over
// these maps agree without keeping a separate list.
typedef std::map<uint32_t, Leaf> Languages;
typedef std::map<ResourceKey, Languages, KeyOrder> Names;
typedef std::map<ResourceKey, Names, KeyOrder> Types;

// The resource section's head (directories, data entries, strings) and the
// offsets of the leaves' data after it, for a section at section_rva.
struct ResourceSection {
    std::vector<unsigned char> head;
    // Head, leaf data and payload together, before rounding to the file alignment. Kept in 64 bits
    // so that patch_headers can still see and refuse a payload that is too large.
    uint64_t total_bytes;
};

// Sets only the two counts, at offsets 12 and 14; the first 12 bytes of the header keep the zeros
// that lay_out_resources filled head with.
static void write_directory_header(std::vector<unsigned char>* head, size_t at, size_t named, size_t ids) {
    write_little_endian(&(*head)[at + 12], (uint32_t)named, 2);
    write_little_endian(&(*head)[at + 14], (uint32_t)ids, 2);
}

template <typename Map>
static void count_entries(const Map& map, size_t* named, size_t* ids) {
    *named = *ids = 0;
    // The split matches key_less: the named entries counted here are exactly those that the map
    // yields first.
    for (const auto& item : map) (item.first.is_id ? *ids : *named) += 1;
}

static ResourceSection lay_out_resources(Types* types, uint32_t section_rva) {
    // Sizes first: directories, then data entries, then strings.
    size_t directories = kResourceDirectoryBytes + types->size() * kResourceDirectoryEntryBytes;
    size_t leaves = 0;
    size_t strings = 0;
    for (auto& type : *types) {
        directories += kResourceDirectoryBytes + type.second.size() * kResourceDirectoryEntryBytes;
        if (!type.first.is_id) strings += 2 + 2 * type.first.text.size();
        for (auto& name : type.second) {
            directories += kResourceDirectoryBytes + name.second.size() * kResourceDirectoryEntryBytes;
            if (!name.first.is_id) strings += 2 + 2 * name.first.text.size();
            leaves += name.second.size();
        }
    }
    size_t data_entries_at = directories;
    size_t strings_at = data_entries_at + leaves * kResourceDataEntryBytes;
    size_t head_bytes = align_up((uint32_t)(strings_at + strings), kResourceDataAlignment);
    ResourceSection section;
    section.head.assign(head_bytes, 0);
    std::vector<unsigned char>& head = section.head;

    // Leaf data after the head, each aligned; the payload comes last.
    uint64_t data_at = head_bytes;
    Leaf* payload = nullptr;
    for (auto& type : *types)
        for (auto& name : type.second)
            for (auto& language : name.second) {
                Leaf& leaf = language.second;
                if (leaf.is_payload) {
                    payload = &leaf;
                    continue;
                }
                leaf.data_offset = (uint32_t)data_at;
                data_at = align_up((uint32_t)(data_at + leaf.size), kResourceDataAlignment);
            }
    if (payload != nullptr) {
        payload->data_offset = (uint32_t)data_at;
        data_at += payload->size;
    }
    section.total_bytes = data_at;

    // Then the tree, breadth by breadth.
    size_t next_directory = kResourceDirectoryBytes + types->size() * kResourceDirectoryEntryBytes;
    size_t next_data_entry = data_entries_at;
    size_t next_string = strings_at;
    auto key_field = [&](const ResourceKey& key) -> uint32_t {
        if (key.is_id) return key.id;
        size_t at = next_string;
        write_little_endian(&head[at], (uint32_t)key.text.size(), 2);
        for (size_t i = 0; i < key.text.size(); i++) write_little_endian(&head[at + 2 + 2 * i], key.text[i], 2);
        next_string += 2 + 2 * key.text.size();
        return kNameIsStringFlag | (uint32_t)at;
    };
    size_t named, ids;
    count_entries(*types, &named, &ids);
    write_directory_header(&head, 0, named, ids);
    size_t type_entry = kResourceDirectoryBytes;
    for (auto& type : *types) {
        size_t names_dir = next_directory;
        next_directory += kResourceDirectoryBytes + type.second.size() * kResourceDirectoryEntryBytes;
        write_little_endian(&head[type_entry], key_field(type.first), 4);
        write_little_endian(&head[type_entry + 4], kSubdirectoryFlag | (uint32_t)names_dir, 4);
        type_entry += kResourceDirectoryEntryBytes;
        count_entries(type.second, &named, &ids);
        write_directory_header(&head, names_dir, named, ids);
        size_t name_entry = names_dir + kResourceDirectoryBytes;
        for (auto& name : type.second) {
            size_t languages_dir = next_directory;
            next_directory += kResourceDirectoryBytes + name.second.size() * kResourceDirectoryEntryBytes;
            write_little_endian(&head[name_entry], key_field(name.first), 4);
            write_little_endian(&head[name_entry + 4], kSubdirectoryFlag | (uint32_t)languages_dir, 4);
            name_entry += kResourceDirectoryEntryBytes;
            write_directory_header(&head, languages_dir, 0, name.second.size());
            size_t language_entry = languages_dir + kResourceDirectoryBytes;
            for (auto& language : name.second) {
                write_little_endian(&head[language_entry], language.first, 4);
                write_little_endian(&head[language_entry + 4], (uint32_t)next_data_entry, 4);
                language_entry += kResourceDirectoryEntryBytes;
                write_little_endian(&head[next_data_entry], section_rva + language.second.data_offset, 4);
                write_little_endian(&head[next_data_entry + 4], (uint32_t)language.second.size, 4);
                next_data_entry += kResourceDataEntryBytes;
            }
        }
    }
    return section;
}

static void write_all(FILE* out, const void* data, size_t count, const fs::path& path) {
    // A count of zero is skipped, so an empty vector's null data pointer never reaches fwrite.
    if (count > 0 && fwrite(data, 1, count, out) != count) fail("cannot write " + display(path));
}

static void write_zeros(FILE* out, uint64_t count, const fs::path& path) {
    static const unsigned char zeros[4096] = {0};
    // A count of 10000 is written as 4096, 4096 and 1808 bytes. The count is unsigned, so callers
    // must not subtract a larger offset from a smaller one.
    while (count > 0) {
        size_t n = count < sizeof zeros ? (size_t)count : sizeof zeros;
        write_all(out, zeros, n, path);
        count -= n;
    }
}

// The pointer stays valid only while image is not resized; StubPlan keeps two of them until the
// headers are patched.
static unsigned char* section_header(std::vector<unsigned char>* image, const PeLayout& layout, uint32_t index) {
    return &(*image)[layout.sections + (size_t)index * kSectionHeaderBytes];
}

// Writes the template into the section the stub reserves for it.
static void write_template(std::vector<unsigned char>* image, const PeLayout& layout, const std::u16string& text,
                           unsigned options, const std::u16string& application, uint64_t payload_id) {
    for (uint32_t i = 0; i < layout.section_count; i++) {
        unsigned char* s = section_header(image, layout, i);
        if (memcmp(s, kTemplateSectionName, sizeof kTemplateSectionName) != 0) continue;
        uint32_t raw_pointer = get(s + kSectionRawPointerOffset, 4);
        // The smaller of the two sizes covers only bytes that are both stored in the file and part
        // of the section in memory.
        size_t slot_bytes = std::min(get(s + kSectionVirtualSizeOffset, 4), get(s + kSectionRawSizeOffset, 4));
        if (slot_bytes < kLaunchSlotUnits * 2 || text.size() > kTemplateMaxUnits ||
            application.size() > kApplicationMaxUnits ||
            (size_t)raw_pointer + slot_bytes > image->size())
            fail("the template does not fit the launcher's slot");
        // Clears the whole slot first, so that zeros follow a text shorter than the space it has.
        memset(&(*image)[raw_pointer], 0, slot_bytes);
        for (size_t u = 0; u < text.size(); u++) write_little_endian(&(*image)[raw_pointer + 2 * u], text[u], 2);
        write_little_endian(&(*image)[raw_pointer + 2 * kLaunchOptionsUnit], options, 2);
        for (size_t u = 0; u < application.size(); u++)
            write_little_endian(&(*image)[raw_pointer + 2 * (kApplicationUnit + u)], application[u], 2);
        write_little_endian(&(*image)[raw_pointer + 2 * kPayloadIdUnit], payload_id, 2 * kPayloadIdSlotUnits);
        return;
    }
    fail("the launcher stub has no template slot");
}

void write_executable(const ExecutableParts& parts, const fs::path& output) {
    std::vector<unsigned char> image(parts.stub, parts.stub + parts.stub_bytes);
    PeLayout layout;
    if (!read_layout(image.data(), image.size(), &layout)) fail("the launcher stub is not a 64-bit PE image");
    unsigned char* optional = &image[layout.optional];
    uint32_t section_alignment = get(optional + kOptSectionAlignmentOffset, 4);
    uint32_t file_alignment = get(optional + kOptFileAlignmentOffset, 4);
    write_template(&image, layout, parts.template_text, parts.launch_options, parts.application, parts.payload_id);
    if (layout.directory_count <= kRelocationDirectoryIndex ||
        get(optional + kOptDirectoriesOffset + kCertificateDirectoryIndex * kDirectoryBytes + 4, 4) != 0)
        fail("the launcher stub is signed or lacks data directories");

    // The stub ends with its resource section and then its relocations. The
    // new resource section takes the old one's place and the relocations
    // move after it: their contents name places in other sections only.
    uint32_t count = layout.section_count;
    if (count < 2 || memcmp(section_header(&image, layout, count - 2), kResourceSectionName, 8) != 0 ||
        memcmp(section_header(&image, layout, count - 1), kRelocationSectionName, 8) != 0)
        fail("the launcher stub does not end with its resources and relocations");
    unsigned char* resource_header = section_header(&image, layout, count - 2);
    unsigned char* relocation_header = section_header(&image, layout, count - 1);
    uint32_t section_rva = get(resource_header + kSectionVirtualAddressOffset, 4);
    uint32_t section_raw = get(resource_header + kSectionRawPointerOffset, 4);
    uint32_t old_resource_raw_size = get(resource_header + kSectionRawSizeOffset, 4);
    uint32_t relocation_size = get(relocation_header + kSectionVirtualSizeOffset, 4);
    uint32_t relocation_raw = get(relocation_header + kSectionRawPointerOffset, 4);
    uint32_t relocation_raw_size = get(relocation_header + kSectionRawSizeOffset, 4);
    if ((uint64_t)relocation_raw + relocation_raw_size > image.size()) fail("the launcher stub is cut short");
    std::vector<unsigned char> relocations(image.begin() + relocation_raw,
                                           image.begin() + relocation_raw + relocation_raw_size);

    // The resource tree: the given resources, and the payload as RCDATA 27.
    Types types;
    for (const Resource& r : parts.resources)
        types[r.type][r.name][r.language] = Leaf{&r.data, r.data.size(), false, 0};
    const ResourceKey rcdata = {true, kPayloadResourceType, u""}, payload_id = {true, kPayloadResourceId, u""};
    if (!parts.payload_file.empty()) {
        std::error_code ec;
        uint64_t payload_bytes = fs::file_size(parts.payload_file, ec);
        if (ec) fail("cannot read " + display(parts.payload_file) + ": " + ec.message());
        types[rcdata][payload_id][0] = Leaf{nullptr, payload_bytes, true, 0};
    }
    ResourceSection section = lay_out_resources(&types, section_rva);
    if (section.total_bytes > 0xfff00000ull - section_rva) fail("the payload is too large for an executable");
    uint32_t raw_size = align_up((uint32_t)section.total_bytes, file_alignment);
    uint32_t new_relocation_rva = align_up(section_rva + (uint32_t)section.total_bytes, section_alignment);
    uint32_t new_relocation_raw = section_raw + raw_size;

    write_little_endian(resource_header + kSectionVirtualSizeOffset, (uint32_t)section.total_bytes, 4);
    write_little_endian(resource_header + kSectionRawSizeOffset, raw_size, 4);
    write_little_endian(relocation_header + kSectionVirtualAddressOffset, new_relocation_rva, 4);
    write_little_endian(relocation_header + kSectionRawPointerOffset, new_relocation_raw, 4);
    write_little_endian(optional + kOptSizeOfImageOffset, align_up(new_relocation_rva + relocation_size, section_alignment), 4);
    write_little_endian(optional + kOptInitializedDataOffset,
        get(optional + kOptInitializedDataOffset, 4) - old_resource_raw_size + raw_size, 4);
    unsigned char* resource_directory = optional + kOptDirectoriesOffset + kResourceDirectoryIndex * kDirectoryBytes;
    write_little_endian(resource_directory, section_rva, 4);
    write_little_endian(resource_directory + 4, (uint32_t)section.total_bytes, 4);
    write_little_endian(optional + kOptDirectoriesOffset + kRelocationDirectoryIndex * kDirectoryBytes, new_relocation_rva, 4);
    write_little_endian(optional + kOptCheckSumOffset, 0, 4);

    // Written under a temporary name and moved over the output when whole.
    fs::path partial;
    FILE* out = create_temporary(output, &partial);
    write_all(out, image.data(), section_raw, partial);
    write_all(out, section.head.data(), section.head.size(), partial);
    uint64_t written = section.head.size();
    for (auto& type : types)
        for (auto& name : type.second)
            for (auto& language : name.second) {
                const Leaf& leaf = language.second;
                if (leaf.is_payload) continue;
                write_zeros(out, leaf.data_offset - written, partial);
                write_all(out, leaf.data->data(), leaf.data->size(), partial);
                written = leaf.data_offset + leaf.size;
            }
    if (!parts.payload_file.empty()) {
        const Leaf& leaf = types[rcdata][payload_id][0];
        write_zeros(out, leaf.data_offset - written, partial);
        // Streamed: the payload is never held in memory.
        FILE* in = open_file(parts.payload_file, "rb");
        if (in == nullptr) fail("cannot open " + display(parts.payload_file) + ": " + strerror(errno));
        static unsigned char chunk[1 << 20];
        size_t n;
        uint64_t copied = 0;
        while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) {
            write_all(out, chunk, n, partial);
            copied += n;
        }
        fclose(in);
        if (copied != leaf.size) fail("payload changed while building: " + display(parts.payload_file));
        written = leaf.data_offset + leaf.size;
    }
    write_zeros(out, raw_size - written, partial);
    write_all(out, relocations.data(), relocations.size(), partial);

    // The optional header's CheckSum, as Windows computes it: 16-bit words
    // summed with the carries folded back, the field itself counted as zero,
    // plus the file's length. It covers the whole file: read back in chunks,
    // then patched.
    uint64_t total = (uint64_t)new_relocation_raw + relocations.size();
    size_t checksum_at = layout.optional + kOptCheckSumOffset;
    if (fflush(out) != 0 || fseek(out, 0, SEEK_SET) != 0) fail("cannot write " + display(partial));
    uint64_t sum = 0;
    static unsigned char chunk[1 << 20];
    uint64_t at = 0;
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, out)) > 0) {
        // Chunks are even in size, so words never straddle two of them.
        for (size_t i = 0; i < n; i += 2) {
            uint32_t word = chunk[i] | (i + 1 < n ? (uint32_t)chunk[i + 1] << 8 : 0);
            if (at + i >= checksum_at && at + i < checksum_at + 4) word = 0;
            sum += word;
            sum = (sum & 0xffff) + (sum >> 16);
        }
        at += n;
    }
    if (at != total) fail("cannot read back " + display(partial));
    sum = (sum & 0xffff) + (sum >> 16);
    unsigned char field[4];
    write_little_endian(field, (uint32_t)(sum + total), 4);
    if (fseek(out, (long)checksum_at, SEEK_SET) != 0) fail("cannot write " + display(partial));
    write_all(out, field, 4, partial);
    if (fclose(out) != 0) fail("cannot write " + display(partial));
    commit_output(partial, output);
}
