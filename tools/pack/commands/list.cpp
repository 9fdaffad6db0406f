// vortel-pack list: one line per entry (size, CRC-32, name) of a payload or
// of a built executable.
#include <stdio.h>
#include <string.h>

#include <string>

#include "payload/stream.h"
#include "tools/pack/pe/child_settings.h"
#include "tools/pack/commands/commands.h"
#include "tools/pack/io/messages.h"
#include "tools/pack/io/output.h"
#include "tools/pack/payload/payload_file.h"
#include "tools/pack/io/utf.h"
#include "tools/pack/payload/payload_check.h"

// What a built executable gives its child besides the user's arguments
// (nothing for a payload file).
static void read_settings(const PayloadView& view, std::vector<std::string>* args, std::vector<std::string>* env) {
    if (view.payload == view.file.data) return;
    std::vector<Resource> resources;
    std::string reason;
    if (!read_pe_resources(view.file.data, view.file.size, &resources, &reason) ||
        !read_child_settings(resources, args, env))
        fail("the executable's launch settings are damaged");
}

int command_list(int argc, char** argv) {
    PayloadView view;
    load_payload_argument(argc, argv, "list", &view);
    bool json = json_output();
    // Whatever verify refuses, list refuses too (status 2): JSON, read by
    // programs, says nothing else then; the text form shows the entries a
    // start would reach before the fault, then the report.
    PayloadSummary checked;
    if (json) checked = check_loaded_payload(view);
    // JSON is printed whole at the end, so a damaged payload gives only the
    // failure object.
    std::string listing = "{\"entries\": [";
    bool first = true;
    PayloadStream stream;
    payload_stream_open(&stream, view.payload, view.length);
    wunit name[kNameCapacityUnits];
    uint64_t size;
    uint32_t checksum;
    // Names are judged as verify and the launcher judge them: a listing
    // never shows a name no start could write.
    EntryNames names = {};
    while (payload_read_entry_header(&stream, name, &size, &checksum)) {
        judge_entry_name(&names, name);
        std::u16string name16(name, name + wide_length(name));
        // Dropped in steps, so that the file's pages behind the decoder can go.
        for (uint64_t left = size; left > 0;) {
            uint64_t step = left < (1u << 20) ? left : (1u << 20);
            payload_read(&stream, nullptr, step);
            release_read_bytes(stream.input_start + stream.input_consumed);
            left -= step;
        }
        if (json) {
            char fields[96];
            snprintf(fields, sizeof fields, ", \"size\": %llu, \"crc32\": \"%08x\"}", (unsigned long long)size,
                     checksum);
            listing += std::string(first ? "\n" : ",\n") + "  {\"name\": " + json_string(utf16_to_utf8(name16)) + fields;
            first = false;
        } else {
            printf("%llu %08x %s\n", (unsigned long long)size, checksum, utf16_to_utf8(name16).c_str());
        }
    }
    payload_stream_close(&stream);
    forget_entry_names(&names);
    std::vector<std::string> args, env;
    read_settings(view, &args, &env);
    if (json) {
        listing += "\n], \"folders\": [";
        for (size_t i = 0; i < checked.empty_folders.size(); i++)
            listing += (i == 0 ? "" : ", ") + json_string(utf16_to_utf8(checked.empty_folders[i]));
        listing += "], \"arguments\": [";
        for (size_t i = 0; i < args.size(); i++) listing += (i == 0 ? "" : ", ") + json_string(args[i]);
        listing += "], \"variables\": [";
        for (size_t i = 0; i < env.size(); i++) listing += (i == 0 ? "" : ", ") + json_string(env[i]);
        fputs((listing + "]}\n").c_str(), stdout);
    } else {
        fflush(stdout);
        checked = check_loaded_payload(view);
        // An empty folder as an entry of none: size 0, no checksum, its
        // name with a final "\". Then the build's options for the child.
        for (const std::u16string& folder : checked.empty_folders)
            printf("0 -------- %s\\\n", utf16_to_utf8(folder).c_str());
        for (const std::string& arg : args) printf("--arg %s\n", arg.c_str());
        for (const std::string& variable : env) printf("--env %s\n", variable.c_str());
    }
    return 0;
}
