// Reading Windows executables (PE32 and PE32+) from their bytes, without
// Windows and never outside the bytes given: the headers and section table,
// file offsets of relative addresses, the resource tree as the loader reads
// it, and the launcher's template slot. Used by build (the main program's
// face and kind, the stub), verify and list (the payload, the tree), and the
// output checks (is a file an earlier output?). pe_writer.h changes images
// this reader has read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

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

inline constexpr char kTemplateSectionName[8] = {'.', 'v', 't', 'm', 'p', 'l', 0, 0};
inline constexpr char kResourceSectionName[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
inline constexpr char kRelocationSectionName[8] = {'.', 'r', 'e', 'l', 'o', 'c', 0, 0};

// Headers enough for the checks of a file's kind: its first 64 KiB.
enum : size_t { kHeaderReadBytes = 1 << 16 };

// A little-endian field of at most 32 bits.
uint32_t pe_field(const unsigned char* p, size_t bytes);

// The headers of an image that the reader and the writer use.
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
// only: the writer changes PE32+ images alone). False for anything else,
// or headers that do not fit in length.
bool read_layout(const unsigned char* image, size_t length, PeLayout* layout, bool allow_pe32 = false);

// The file offset of the relative address rva: inside the bytes a section
// holds in the file, never in the zeros the loader adds beyond them.
bool rva_to_offset(const unsigned char* image, const PeLayout& layout, uint32_t rva, size_t* offset);

// A resource type or name: a number, or a string.
struct ResourceKey {
    bool is_id;
    uint32_t id;
    std::u16string text;
};

struct Resource {
    ResourceKey type;
    ResourceKey name;
    uint32_t language;
    std::vector<unsigned char> data;
};

// Every resource of a PE image, in directory order. False, with a reason,
// for an image that is not PE or whose resource directory is damaged; an
// image without resources gives true and none.
bool read_pe_resources(const unsigned char* image, size_t length, std::vector<Resource>* resources,
                       std::string* reason);

// True when the whole resource tree reads as the loader needs it (every
// directory and data entry inside its section or the file, entries in the
// loader's order, three levels); false with a reason otherwise.
bool check_pe_resource_tree(const unsigned char* bytes, size_t length, std::string* reason);

// Finds the first language of resource type/id as the loader does; offset
// and size locate its data within bytes. False when there is none or the
// image is malformed.
bool find_pe_resource(const unsigned char* bytes, size_t length, uint32_t type, uint32_t id, size_t* offset,
                      size_t* size);

// True when bytes look like a PE image ("MZ" and a PE header).
bool is_pe_image(const unsigned char* bytes, size_t length);

// What a built executable's launch slot holds (launcher/launch_options.h);
// false for an image without one.
struct LaunchSlot {
    std::u16string template_text;
    unsigned options = 0;
    std::u16string application;
    uint64_t payload_id = 0;
    size_t main_name_units = 0;  // 0: not known
};
bool read_launch_slot(const unsigned char* image, size_t length, LaunchSlot* slot);

// The payload id stored in a built executable's launch slot; false for an
// image without one.
bool read_stored_payload_id(const unsigned char* image, size_t length, uint64_t* payload_id);

// True for the head of a file this packer wrote: a built executable (it
// has the launcher's template section) or a payload. Such files in the
// folder being packed are earlier outputs, never part of the application.
bool is_packer_output_head(const unsigned char* head, size_t length);

// What kind of program a file is, from its head; false when it is not a
// Windows executable image at all.
struct ProgramKind {
    bool is_dll = false;
    bool console = false;
};
bool program_kind_of(const unsigned char* head, size_t length, ProgramKind* kind);
