#include "tools/pack/pe/pe_writer.h"
#include "tools/pack/io/files.h"
#include "tools/pack/io/output.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "launcher/launch_options.h"
#include "payload/format.h"

namespace fs = std::filesystem;

// Fields of at most 32 bits.
static uint32_t get(const unsigned char* p, size_t bytes) { return pe_field(p, bytes); }

static uint32_t align_up(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Orders keys as the resource directory must: names (by their units)
// before numbers (ascending).
static bool key_less(const ResourceKey& a, const ResourceKey& b) {
    if (a.is_id != b.is_id) return !a.is_id;
    return a.is_id ? a.id < b.id : a.text < b.text;
}

struct KeyOrder {
    bool operator()(const ResourceKey& a, const ResourceKey& b) const { return key_less(a, b); }
};

// One leaf of the tree to write: its data from memory, or the payload file.
struct Leaf {
    const std::vector<unsigned char>* data;
    uint64_t size;
    bool is_payload;
    uint32_t data_offset;  // from the section start
};

typedef std::map<uint32_t, Leaf> Languages;
typedef std::map<ResourceKey, Languages, KeyOrder> Names;
typedef std::map<ResourceKey, Names, KeyOrder> Types;

// The resource section's head (directories, data entries, strings) and the
// offsets of the leaves' data after it, for a section at section_rva.
struct ResourceSection {
    std::vector<unsigned char> head;
    uint64_t total_bytes;
};

static void write_directory_header(std::vector<unsigned char>* head, size_t at, size_t named, size_t ids) {
    write_little_endian(&(*head)[at + 12], (uint32_t)named, 2);
    write_little_endian(&(*head)[at + 14], (uint32_t)ids, 2);
}

template <typename Map>
static void count_entries(const Map& map, size_t* named, size_t* ids) {
    *named = *ids = 0;
    for (const auto& item : map) (item.first.is_id ? *ids : *named) += 1;
}

// Where the parts of the section's head go: directories first, then data
// entries, then strings.
struct HeadLayout {
    size_t data_entries_at;
    size_t strings_at;
    size_t bytes;  // aligned for the first leaf's data
};

static HeadLayout measure_head(const Types& types) {
    size_t directories = kResourceDirectoryBytes + types.size() * kResourceDirectoryEntryBytes;
    size_t leaves = 0;
    size_t strings = 0;
    for (const auto& type : types) {
        directories += kResourceDirectoryBytes + type.second.size() * kResourceDirectoryEntryBytes;
        if (!type.first.is_id) strings += 2 + 2 * type.first.text.size();
        for (const auto& name : type.second) {
            directories += kResourceDirectoryBytes + name.second.size() * kResourceDirectoryEntryBytes;
            if (!name.first.is_id) strings += 2 + 2 * name.first.text.size();
            leaves += name.second.size();
        }
    }
    HeadLayout layout;
    layout.data_entries_at = directories;
    layout.strings_at = directories + leaves * kResourceDataEntryBytes;
    layout.bytes = align_up((uint32_t)(layout.strings_at + strings), kResourceDataAlignment);
    return layout;
}

// Leaf data after the head, each aligned; the payload comes last. Returns
// the section's whole size.
static uint64_t place_leaf_data(Types* types, size_t head_bytes) {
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
    return data_at;
}

// Writes the tree into head, breadth by breadth, in the order the loader
// searches it (the maps' order).
struct TreeWriter {
    std::vector<unsigned char>* head;
    size_t next_directory;
    size_t next_data_entry;
    size_t next_string;
    uint32_t section_rva;
};

// An entry's name field: its id, or the offset of its string, written now.
static uint32_t key_field(TreeWriter* tree, const ResourceKey& key) {
    if (key.is_id) return key.id;
    std::vector<unsigned char>& head = *tree->head;
    size_t at = tree->next_string;
    write_little_endian(&head[at], (uint32_t)key.text.size(), 2);
    for (size_t i = 0; i < key.text.size(); i++) write_little_endian(&head[at + 2 + 2 * i], key.text[i], 2);
    tree->next_string += 2 + 2 * key.text.size();
    return kNameIsStringFlag | (uint32_t)at;
}

// Writes the entry at entry_at pointing to a new directory of count
// entries; returns where that directory goes.
static size_t write_subdirectory_entry(TreeWriter* tree, size_t entry_at, const ResourceKey& key, size_t count) {
    size_t directory = tree->next_directory;
    tree->next_directory += kResourceDirectoryBytes + count * kResourceDirectoryEntryBytes;
    write_little_endian(&(*tree->head)[entry_at], key_field(tree, key), 4);
    write_little_endian(&(*tree->head)[entry_at + 4], kSubdirectoryFlag | (uint32_t)directory, 4);
    return directory;
}

static void write_languages(TreeWriter* tree, size_t directory, const Languages& languages) {
    std::vector<unsigned char>& head = *tree->head;
    write_directory_header(&head, directory, 0, languages.size());
    size_t entry = directory + kResourceDirectoryBytes;
    for (const auto& language : languages) {
        write_little_endian(&head[entry], language.first, 4);
        write_little_endian(&head[entry + 4], (uint32_t)tree->next_data_entry, 4);
        entry += kResourceDirectoryEntryBytes;
        write_little_endian(&head[tree->next_data_entry], tree->section_rva + language.second.data_offset, 4);
        write_little_endian(&head[tree->next_data_entry + 4], (uint32_t)language.second.size, 4);
        tree->next_data_entry += kResourceDataEntryBytes;
    }
}

static void write_tree(TreeWriter* tree, const Types& types) {
    size_t named, ids;
    count_entries(types, &named, &ids);
    write_directory_header(tree->head, 0, named, ids);
    size_t type_entry = kResourceDirectoryBytes;
    for (const auto& type : types) {
        size_t names_dir = write_subdirectory_entry(tree, type_entry, type.first, type.second.size());
        type_entry += kResourceDirectoryEntryBytes;
        count_entries(type.second, &named, &ids);
        write_directory_header(tree->head, names_dir, named, ids);
        size_t name_entry = names_dir + kResourceDirectoryBytes;
        for (const auto& name : type.second) {
            size_t languages_dir = write_subdirectory_entry(tree, name_entry, name.first, name.second.size());
            name_entry += kResourceDirectoryEntryBytes;
            write_languages(tree, languages_dir, name.second);
        }
    }
}

// The resource section's head and its leaves' places, for a section at
// section_rva.
static ResourceSection lay_out_resources(Types* types, uint32_t section_rva) {
    HeadLayout layout = measure_head(*types);
    ResourceSection section;
    section.head.assign(layout.bytes, 0);
    section.total_bytes = place_leaf_data(types, layout.bytes);
    TreeWriter tree = {&section.head, kResourceDirectoryBytes + types->size() * kResourceDirectoryEntryBytes,
                       layout.data_entries_at, layout.strings_at, section_rva};
    write_tree(&tree, *types);
    return section;
}

static void write_all(FILE* out, const void* data, size_t count, const fs::path& path) {
    if (count > 0 && fwrite(data, 1, count, out) != count) fail_write(path);
}

static void write_zeros(FILE* out, uint64_t count, const fs::path& path) {
    static const unsigned char zeros[4096] = {0};
    while (count > 0) {
        size_t n = count < sizeof zeros ? (size_t)count : sizeof zeros;
        write_all(out, zeros, n, path);
        count -= n;
    }
}

static unsigned char* section_header(std::vector<unsigned char>* image, const PeLayout& layout, uint32_t index) {
    return &(*image)[layout.sections + (size_t)index * kSectionHeaderBytes];
}

// Writes the template into the section the stub reserves for it.
static void write_template(std::vector<unsigned char>* image, const PeLayout& layout, const ExecutableParts& parts) {
    const std::u16string& text = parts.template_text;
    const std::u16string& application = parts.application;
    for (uint32_t i = 0; i < layout.section_count; i++) {
        unsigned char* s = section_header(image, layout, i);
        if (memcmp(s, kTemplateSectionName, sizeof kTemplateSectionName) != 0) continue;
        uint32_t raw_pointer = get(s + kSectionRawPointerOffset, 4);
        size_t slot_bytes = std::min(get(s + kSectionVirtualSizeOffset, 4), get(s + kSectionRawSizeOffset, 4));
        if (slot_bytes < kLaunchSlotUnits * 2 || text.size() > kTemplateMaxUnits ||
            application.size() > kApplicationMaxUnits ||
            (size_t)raw_pointer + slot_bytes > image->size())
            fail("the template does not fit the launcher's slot");
        memset(&(*image)[raw_pointer], 0, slot_bytes);
        for (size_t u = 0; u < text.size(); u++) write_little_endian(&(*image)[raw_pointer + 2 * u], text[u], 2);
        write_little_endian(&(*image)[raw_pointer + 2 * kLaunchOptionsUnit], parts.launch_options, 2);
        for (size_t u = 0; u < application.size(); u++)
            write_little_endian(&(*image)[raw_pointer + 2 * (kApplicationUnit + u)], application[u], 2);
        write_little_endian(&(*image)[raw_pointer + 2 * kPayloadIdUnit], parts.payload_id, 2 * kPayloadIdSlotUnits);
        write_little_endian(&(*image)[raw_pointer + 2 * kMainNameLengthUnit], parts.main_name_units, 2);
        return;
    }
    fail("the launcher stub has no template slot");
}

// Where the stub's last two sections are, and where they go: the new
// resource section takes the old one's place, the relocations move after it.
struct StubPlan {
    PeLayout layout;
    unsigned char* resource_header;
    unsigned char* relocation_header;
    uint32_t section_rva, section_raw, raw_size;
    uint32_t new_relocation_rva, new_relocation_raw;
    std::vector<unsigned char> relocations;
};

// The stub as the output starts: its template slot filled, and its layout
// checked to end with its resources and then its relocations (whose
// contents name places in other sections only, so they can move).
static void plan_stub(std::vector<unsigned char>* image, const ExecutableParts& parts, StubPlan* plan) {
    PeLayout& layout = plan->layout;
    if (!read_layout(image->data(), image->size(), &layout)) fail("the launcher stub is not a 64-bit PE image");
    const unsigned char* optional = &(*image)[layout.optional];
    write_template(image, layout, parts);
    if (layout.directory_count <= kRelocationDirectoryIndex ||
        get(optional + kOptDirectoriesOffset + kCertificateDirectoryIndex * kDirectoryBytes + 4, 4) != 0)
        fail("the launcher stub is signed or lacks data directories");
    uint32_t count = layout.section_count;
    if (count < 2 || memcmp(section_header(image, layout, count - 2), kResourceSectionName, 8) != 0 ||
        memcmp(section_header(image, layout, count - 1), kRelocationSectionName, 8) != 0)
        fail("the launcher stub does not end with its resources and relocations");
    plan->resource_header = section_header(image, layout, count - 2);
    plan->relocation_header = section_header(image, layout, count - 1);
    plan->section_rva = get(plan->resource_header + kSectionVirtualAddressOffset, 4);
    plan->section_raw = get(plan->resource_header + kSectionRawPointerOffset, 4);
    uint32_t relocation_raw = get(plan->relocation_header + kSectionRawPointerOffset, 4);
    uint32_t relocation_raw_size = get(plan->relocation_header + kSectionRawSizeOffset, 4);
    if ((uint64_t)relocation_raw + relocation_raw_size > image->size()) fail("the launcher stub is cut short");
    plan->relocations.assign(image->begin() + relocation_raw, image->begin() + relocation_raw + relocation_raw_size);
}

// Every header field that depends on the new resource section's size.
static void patch_headers(std::vector<unsigned char>* image, StubPlan* plan, uint64_t section_bytes) {
    unsigned char* optional = &(*image)[plan->layout.optional];
    uint32_t section_alignment = get(optional + kOptSectionAlignmentOffset, 4);
    uint32_t file_alignment = get(optional + kOptFileAlignmentOffset, 4);
    if (section_bytes > 0xfff00000ull - plan->section_rva) fail("the payload is too large for an executable");
    uint32_t old_resource_raw_size = get(plan->resource_header + kSectionRawSizeOffset, 4);
    uint32_t relocation_size = get(plan->relocation_header + kSectionVirtualSizeOffset, 4);
    plan->raw_size = align_up((uint32_t)section_bytes, file_alignment);
    plan->new_relocation_rva = align_up(plan->section_rva + (uint32_t)section_bytes, section_alignment);
    plan->new_relocation_raw = plan->section_raw + plan->raw_size;

    write_little_endian(plan->resource_header + kSectionVirtualSizeOffset, (uint32_t)section_bytes, 4);
    write_little_endian(plan->resource_header + kSectionRawSizeOffset, plan->raw_size, 4);
    write_little_endian(plan->relocation_header + kSectionVirtualAddressOffset, plan->new_relocation_rva, 4);
    write_little_endian(plan->relocation_header + kSectionRawPointerOffset, plan->new_relocation_raw, 4);
    write_little_endian(optional + kOptSizeOfImageOffset,
                        align_up(plan->new_relocation_rva + relocation_size, section_alignment), 4);
    write_little_endian(optional + kOptInitializedDataOffset,
                        get(optional + kOptInitializedDataOffset, 4) - old_resource_raw_size + plan->raw_size, 4);
    unsigned char* resource_directory = optional + kOptDirectoriesOffset + kResourceDirectoryIndex * kDirectoryBytes;
    write_little_endian(resource_directory, plan->section_rva, 4);
    write_little_endian(resource_directory + 4, (uint32_t)section_bytes, 4);
    write_little_endian(optional + kOptDirectoriesOffset + kRelocationDirectoryIndex * kDirectoryBytes,
                        plan->new_relocation_rva, 4);
    write_little_endian(optional + kOptCheckSumOffset, 0, 4);
}

// Streams the payload file into out: it is never held in memory.
static void copy_payload(FILE* out, const fs::path& partial, const fs::path& payload_file, uint64_t expected,
                         std::vector<unsigned char>* chunk) {
    FILE* in = open_file(payload_file, "rb");
    if (in == nullptr) fail("cannot open " + display(payload_file) + ": " + strerror(errno));
    size_t n;
    uint64_t copied = 0;
    while ((n = fread(chunk->data(), 1, chunk->size(), in)) > 0) {
        write_all(out, chunk->data(), n, partial);
        copied += n;
    }
    fclose(in);
    if (copied != expected) fail("payload changed while building: " + display(payload_file));
}

// The optional header's CheckSum, as Windows computes it: 16-bit words
// summed with the carries folded back, the field itself counted as zero,
// plus the file's length. It covers the whole file: read back in chunks,
// then patched.
static void patch_checksum(FILE* out, const fs::path& partial, size_t checksum_at, uint64_t total,
                           std::vector<unsigned char>* chunk) {
    if (fflush(out) != 0 || fseek(out, 0, SEEK_SET) != 0) fail_write(partial);
    uint64_t sum = 0;
    uint64_t at = 0;
    size_t n;
    const unsigned char* bytes = chunk->data();
    while ((n = fread(chunk->data(), 1, chunk->size(), out)) > 0) {
        // Chunks are even in size, so words never straddle two of them.
        for (size_t i = 0; i < n; i += 2) {
            uint32_t word = bytes[i] | (i + 1 < n ? (uint32_t)bytes[i + 1] << 8 : 0);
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
    if (fseek(out, (long)checksum_at, SEEK_SET) != 0) fail_write(partial);
    write_all(out, field, 4, partial);
}

enum : size_t { kCopyChunkBytes = 1 << 20 };

void write_executable(const ExecutableParts& parts, const fs::path& output) {
    std::vector<unsigned char> image(parts.stub, parts.stub + parts.stub_bytes);
    StubPlan plan;
    plan_stub(&image, parts, &plan);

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
    ResourceSection section = lay_out_resources(&types, plan.section_rva);
    patch_headers(&image, &plan, section.total_bytes);

    // Written under a temporary name and moved over the output when whole.
    std::vector<unsigned char> chunk(kCopyChunkBytes);
    fs::path partial;
    FILE* out = create_temporary(output, &partial);
    write_all(out, image.data(), plan.section_raw, partial);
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
        copy_payload(out, partial, parts.payload_file, leaf.size, &chunk);
        written = leaf.data_offset + leaf.size;
    }
    write_zeros(out, plan.raw_size - written, partial);
    write_all(out, plan.relocations.data(), plan.relocations.size(), partial);
    uint64_t total = (uint64_t)plan.new_relocation_raw + plan.relocations.size();
    patch_checksum(out, partial, plan.layout.optional + kOptCheckSumOffset, total, &chunk);
    if (fclose(out) != 0) fail_write(partial);
#ifndef _WIN32
    // An executable for Wine, and for tools that check, as cc would make it.
    std::error_code mode_ec;
    fs::permissions(partial, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, mode_ec);
#endif
    commit_temporary(partial, output, parts.commit_mode);
}
