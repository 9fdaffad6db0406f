// The options build and create share, parsed once for both, and the rules
// of every command's arguments: a value given once, whole numbers within
// their range, an option missing its value named as such.
#pragma once

#include <string>

extern const char kUsage[];

// What `create` takes, and `build` with it: the folder, its main program,
// the output and the compression settings.
struct PayloadOptions {
    const char* app_dir = nullptr;
    const char* main_name = nullptr;
    const char* output = nullptr;
    int level = 9;  // see the level table in the README
    int threads = 1;
    bool level_given = false;
    bool threads_given = false;
    bool force = false;         // replace a read-only output
    bool verify = true;         // check what was written before it is kept
    bool skip_special = false;  // leave FIFOs, sockets, devices, dangling links out
    const char* depfile = nullptr;
    const char* stamp = nullptr;  // also: an identical output keeps its time
};
void set_default_payload_options(PayloadOptions* options);

// Takes argv[*i] (and its value) when it is one of those; false otherwise.
bool parse_payload_option(int argc, char** argv, int* i, PayloadOptions* options);

// A single-valued option met a second time is a mistake (which value was
// meant?): ends the run. Returns value otherwise.
const char* take_once(const char* option, const char* current, const char* value);

// A whole number option within [low, high], or a failure naming the option.
int parse_count(const char* option, const char* text, int low, int high);

// An argument no option of the command takes: an option that needs a value
// given last says so, one of another command says so, anything else is
// unexpected. last: arg is the last argument. Ends the run.
[[noreturn]] void fail_unexpected(const std::string& arg, bool last);
