// Finding a resource in a Windows executable's bytes (PE32 or PE32+),
// without Windows: for listing the payload of a built executable.
#pragma once

#include <string>

#include <stddef.h>
#include <stdint.h>

// True when bytes look like a PE image ("MZ" and a PE header).
bool is_pe_image(const unsigned char* bytes, size_t length);

// Finds the first language of resource type/id; offset and size locate its
// data within bytes. False when there is none or the image is malformed.
bool find_pe_resource(const unsigned char* bytes, size_t length, uint32_t type, uint32_t id, size_t* offset,
                      size_t* size);

// True when the whole resource tree reads as the loader needs it (every
// directory and data entry inside its section or the file, entries in the
// loader's order, three levels); false with a reason otherwise.
bool check_pe_resource_tree(const unsigned char* bytes, size_t length, std::string* reason);
