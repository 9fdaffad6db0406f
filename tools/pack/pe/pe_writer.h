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

#include "tools/pack/io/output.h"
#include "tools/pack/pe/pe_reader.h"

struct ExecutableParts {
    const unsigned char* stub;
    size_t stub_bytes;
    std::u16string template_text;
    std::u16string application;  // the name the folder's records carry
    uint64_t payload_id = 0;     // the payload's hash: its version
    unsigned launch_options = 0;  // launcher/launch_options.h
    size_t main_name_units = 0;  // the first entry's name; 0: not known
    std::vector<Resource> resources;    // everything but the payload
    std::filesystem::path payload_file;  // streamed in as RCDATA 27; empty for none
    CommitMode commit_mode = kReplace;    // kKeepIdentical: an identical output keeps its time
};

// Writes the executable to output (through a partial file renamed into
// place); failures end the process through fail().
void write_executable(const ExecutableParts& parts, const std::filesystem::path& output);
