// vortel-pack info: what a support desk or an installer needs to know of a
// built executable (its template, payload, options, main program, entries)
// and, on Windows, the folders it uses for the current user.
#include <stdio.h>
#include <string.h>

#include <string>

#include "launcher/launch_options.h"
#include "payload/stream.h"
#include "tools/pack/installed/app_folders.h"
#include "tools/pack/pe/child_settings.h"
#include "tools/pack/commands/commands.h"
#include "tools/pack/io/files.h"
#include "tools/pack/io/messages.h"
#include "tools/pack/run/options.h"
#include "tools/pack/io/output.h"
#include "tools/pack/payload/payload_file.h"
#include "tools/pack/pe/pe_reader.h"
#include "tools/pack/io/utf.h"

namespace fs = std::filesystem;

struct Contents {
    std::string main_program;
    uint64_t entries = 0;
    uint64_t bytes = 0;
    std::vector<std::string> args;  // --arg, as built
    std::vector<std::string> env;   // --env
};

static void read_settings(const PayloadView& view, Contents* contents) {
    std::vector<Resource> resources;
    std::string reason;
    if (!read_pe_resources(view.file.data, view.file.size, &resources, &reason) ||
        !read_child_settings(resources, &contents->args, &contents->env))
        fail("the executable's launch settings are damaged");
}

static std::string json_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); i++) out += (i == 0 ? "" : ", ") + json_string(texts[i]);
    return out + "]";
}

// Every entry is decoded: the payload stores no count of its own.
static void read_contents(PayloadView* view, Contents* contents) {
    PayloadStream stream;
    payload_stream_open(&stream, view->payload, view->length);
    wunit name[kNameCapacityUnits];
    uint64_t size;
    uint32_t checksum;
    while (payload_read_entry_header(&stream, name, &size, &checksum)) {
        if (contents->entries == 0) contents->main_program = utf16_to_utf8(std::u16string(name, name + wide_length(name)));
        contents->entries++;
        contents->bytes += size;
        for (uint64_t left = size; left > 0;) {
            uint64_t step = left < (1u << 20) ? left : (1u << 20);
            payload_read(&stream, nullptr, step);
            release_read_bytes(stream.input_start + stream.input_consumed);
            left -= step;
        }
    }
    payload_stream_close(&stream);
}

static const char* cache_override_name(unsigned options) {
    static const char* const kNames[] = {"all", "machine", "none"};  // in CacheOverride's order
    return kNames[cache_override_of(options)];
}

static std::string hex64(uint64_t value) {
    char text[17];
    snprintf(text, sizeof text, "%016llx", (unsigned long long)value);
    return text;
}

static void print_text(const fs::path& file, const LaunchSlot& slot, const Contents& c, bool has_folders,
                       const AppFolders& folders) {
    printf("file:            %s\n", display(file).c_str());
    printf("template:        %s\n", utf16_to_utf8(slot.template_text).c_str());
    printf("application:     %s\n", utf16_to_utf8(slot.application).c_str());
    printf("payload id:      %s\n", hex64(slot.payload_id).c_str());
    printf("options:         %s%s%s\n", slot.options & (kLaunchShowsProgress | kLaunchShowsErrorDialog) ? "" : "none",
           slot.options & kLaunchShowsProgress ? "--progress " : "",
           slot.options & kLaunchShowsErrorDialog ? "--error-dialog" : "");
    printf("check files:     %s\n", slot.options & kLaunchChecksContent ? "content" : "listing");
    printf("cache override:  %s\n", cache_override_name(slot.options));
    printf("main program:    %s\n", c.main_program.c_str());
    for (const std::string& arg : c.args) printf("argument:        %s\n", arg.c_str());
    for (const std::string& variable : c.env) printf("variable:        %s\n", variable.c_str());
    printf("entries:         %llu files, %llu bytes\n", (unsigned long long)c.entries, (unsigned long long)c.bytes);
    if (!has_folders) return;
    if (folders.target.empty()) printf("folder:          one per start, in %s\n", folders.parent.c_str());
    else printf("folder:          %s\n", folders.target.c_str());
    printf("folders there:   %llu\n", (unsigned long long)folders.folders.size());
    for (const AppFolder& f : folders.folders)
        printf("  %s  %llu bytes%s%s\n", f.path.c_str(), (unsigned long long)f.bytes,
               f.this_version ? ", this version" : ", another version", f.in_use ? ", in use" : "");
}

static void print_json(const fs::path& file, const LaunchSlot& slot, const Contents& c, bool has_folders,
                       const AppFolders& folders) {
    std::string out = "{\"file\": " + json_string(display(file));
    out += ",\n \"template\": " + json_string(utf16_to_utf8(slot.template_text));
    out += ",\n \"application\": " + json_string(utf16_to_utf8(slot.application));
    out += ",\n \"payload_id\": \"" + hex64(slot.payload_id) + "\"";
    out += std::string(",\n \"progress\": ") + (slot.options & kLaunchShowsProgress ? "true" : "false");
    out += std::string(", \"error_dialog\": ") + (slot.options & kLaunchShowsErrorDialog ? "true" : "false");
    out += std::string(",\n \"check_files\": \"") + (slot.options & kLaunchChecksContent ? "content" : "listing") + "\"";
    out += std::string(", \"cache_override\": \"") + cache_override_name(slot.options) + "\"";
    out += ",\n \"main_program\": " + json_string(c.main_program);
    out += ",\n \"arguments\": " + json_list(c.args) + ", \"variables\": " + json_list(c.env);
    out += ",\n \"entries\": " + std::to_string(c.entries) + ", \"bytes\": " + std::to_string(c.bytes);
    if (has_folders) {
        out += ",\n \"folder\": " + (folders.target.empty() ? std::string("null") : json_string(folders.target));
        out += ", \"parent\": " + json_string(folders.parent);
        out += ",\n \"folders\": [";
        for (size_t i = 0; i < folders.folders.size(); i++) {
            const AppFolder& f = folders.folders[i];
            out += std::string(i == 0 ? "\n" : ",\n") + "  {\"path\": " + json_string(f.path) +
                   ", \"bytes\": " + std::to_string(f.bytes) + ", \"this_version\": " +
                   (f.this_version ? "true" : "false") + ", \"in_use\": " + (f.in_use ? "true" : "false") + "}";
        }
        out += "]";
    }
    out += "}\n";
    fputs(out.c_str(), stdout);
}

int command_info(int argc, char** argv) {
    bool json = false;
    PayloadView view;
    LaunchSlot slot;
    fs::path path = load_executable_argument(argc, argv, "info", "--json", &json, &view, &slot);
    Contents contents;
    read_contents(&view, &contents);
    read_settings(view, &contents);
    AppFolders folders;
    bool has_folders = find_app_folders(path, slot, &folders);
    if (json) print_json(path, slot, contents, has_folders, folders);
    else print_text(path, slot, contents, has_folders, folders);
    return 0;
}
