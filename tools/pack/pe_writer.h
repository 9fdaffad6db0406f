// Writing the single-file executable from a prebuilt launcher stub, without
// any compiler: the stub's bytes with the template written into its slot,
// and a new resource section holding the given resources and the payload as
// RCDATA 27, every header field that depends on it made right.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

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

struct ExecutableParts {
    const unsigned char* stub;
    size_t stub_bytes;
    std::u16string template_text;
    std::u16string application;  // the name the folder's records carry
    uint64_t payload_id = 0;     // the payload's hash: its version
    unsigned launch_options = 0;  // launcher/launch_options.h
    std::vector<Resource> resources;    // everything but the payload
    std::filesystem::path payload_file;  // streamed in as RCDATA 27; empty for none
};

// The payload id stored in a built executable's launch slot; false for an
// image without one.
bool read_stored_payload_id(const unsigned char* image, size_t length, uint64_t* payload_id);

// Writes the executable to output (through a partial file renamed into
// place); failures end the process through fail().
void write_executable(const ExecutableParts& parts, const std::filesystem::path& output);
