// An application folder packed into a payload: its files collected
// (payload/collect.h), each read, checksummed and compressed in frames on
// workers (payload/payload_writer.h), with a progress line on a terminal.
// create writes it as its output, build into the executable.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/pack/run/inputs.h"
#include "tools/pack/run/options.h"

// What a packing run read.
struct PackSummary {
    uint64_t files = 0;
    uint64_t input_bytes = 0;
    uint64_t payload_bytes = 0;  // the compressed payload, as embedded
    std::u16string main_name;  // the first entry's name in the payload
    std::vector<InputFile> inputs;  // every folder read and file packed
};

// Writes the payload of app_dir (main program first) to out (at
// out_path, for messages), leaving out the file left_out when the folder
// holds it (the output being built).
PackSummary write_payload(const std::filesystem::path& app_dir, const char* main_name, FILE* out,
                          const std::filesystem::path& out_path, const PayloadOptions& options,
                          const std::filesystem::path& left_out);

// The payload of options' folder written under a temporary name beside
// output (*temporary, the run's to commit or discard), closed, its size in
// the summary.
PackSummary pack_folder_beside(const PayloadOptions& options, const std::filesystem::path& output,
                               std::filesystem::path* temporary);
