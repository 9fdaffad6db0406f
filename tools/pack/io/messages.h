// What a run tells its user besides errors: notes, warnings, the summary
// line, and the JSON form of list and verify.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <string>

// --quiet: nothing but errors. note() prints "note: <text>" on standard
// error otherwise.
void set_quiet(bool quiet);
bool is_quiet();
void note(const std::string& text);

// A line on standard error that --quiet does not hide: something the user
// should look at although the run succeeds.
void warn(const std::string& text);

// --json of list and verify: results as JSON on standard output, a
// damaged payload as {"ok": false, "error": "<report>"} (status 2 still).
void set_json_output(bool json);
bool json_output();
std::string json_string(const std::string& utf8);

// One line on standard output unless quiet: files, input bytes, the
// output's bytes, the payload's share of the input, seconds, the output.
void print_summary(uint64_t files, uint64_t input_bytes, uint64_t payload_bytes, const std::filesystem::path& output,
                   double seconds);
// The same for an executable built from a payload file.
void print_payload_build_summary(const std::filesystem::path& payload, const std::filesystem::path& output,
                                 double seconds);
