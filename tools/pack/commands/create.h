// vortel-pack create, and the payload writing build shares with it.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <filesystem>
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

