// vortel-pack build: the single-file executable, written from the prebuilt
// launcher this packer carries, with no compiler or other tool.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/wide.h"
#include "tools/pack/pack.h"
#include "tools/pack/pe_writer.h"
#include "tools/pack/utf.h"

namespace fs = std::filesystem;


// "{CACHE_DIR}\\<application>\\{PAYLOAD_ID}": a folder of the application's
// own (not only of its main program's name, which unrelated tools share:
// app.exe, main.exe), and in it one folder per version, so that a new
// version never writes under a running old one.
static std::u16string default_template(const std::vector<Resource>& program_resources, const fs::path& output) {
    std::u16string stem = output.stem().u16string();
    return u"{CACHE_DIR}\\" + application_folder_name(program_resources, stem) + u"\\{PAYLOAD_ID}";
}

int command_build(int argc, char** argv) {
    PayloadOptions o;
    set_default_payload_options(&o);
    const char* payload_arg = nullptr;
    const char* template_arg = nullptr;
    const char* icon_arg = nullptr;
    bool no_payload = false;
    bool console = false;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (parse_payload_option(argc, argv, &i, &o)) continue;
        if (arg == "--payload" && has_value) payload_arg = argv[++i];
        else if (arg == "--template" && has_value) template_arg = argv[++i];
        else if (arg == "--icon" && has_value) icon_arg = argv[++i];
        else if (arg == "--no-payload") no_payload = true;
        else if (arg == "--console") console = true;
        else fail("unexpected argument '" + arg + "'\n" + kUsage);
    }
    const char* app_dir = o.app_dir;
    const char* main_name = o.main_name;
    const char* output_arg = o.output;
    int sources = (app_dir != nullptr) + (payload_arg != nullptr) + no_payload;
    if (output_arg == nullptr || sources != 1 || (app_dir != nullptr) != (main_name != nullptr))
        fail(std::string("build takes an APP_DIR with --main, or --payload, and --output\n") + kUsage);

    fs::path output = path_arg(output_arg);
    fs::path payload;
    if (app_dir != nullptr) {
        payload = output;
        payload += ".payload";
        remove_on_failure(payload);
        create_payload(path_arg(app_dir), main_name, payload, o.level, o.threads);
    } else if (payload_arg != nullptr) {
        payload = path_arg(payload_arg);
        std::error_code ec;
        if (!fs::is_regular_file(payload, ec)) fail("payload file not found: " + display(payload));
    }

    std::u16string template_text;
    if (template_arg != nullptr) {
        if (!utf8_to_utf16(template_arg, &template_text)) fail("--template is not valid UTF-8");
        // Empty would put the application's files at the root of whatever
        // drive is current when it starts.
        if (template_text.empty()) fail("--template is empty");
    } else if (no_payload) {
        fail("--no-payload needs --template");
    } else if (payload_arg != nullptr) {
        // Refuses a file that is not a payload, or one without entries,
        // unless a template says it is meant.
        first_entry_name(payload);
    }
    // "/" separates folders as "\\" does; the launcher's directory creation
    // and lock take "\\" only.
    std::replace(template_text.begin(), template_text.end(), u'/', u'\\');
    if (template_text.size() >= kPathCapacityUnits) fail("--template is longer than a path can be");
    fs::path main_program = app_dir != nullptr ? path_arg(app_dir) / path_arg(main_name) : fs::path();
    make_executable(payload, template_text, console, main_program, icon_arg ? path_arg(icon_arg) : fs::path(),
                    output);
    if (app_dir != nullptr) {
        std::error_code ec;
        fs::remove(payload, ec);
    }
    return 0;
}

extern "C" const unsigned char vortel_stub_gui[], vortel_stub_gui_end[];
extern "C" const unsigned char vortel_stub_console[], vortel_stub_console_end[];

void make_executable(const fs::path& payload, const std::u16string& template_text, bool console,
                     const fs::path& main_program, const fs::path& icon_file, const fs::path& output) {
    ExecutableParts parts;
    parts.stub = console ? vortel_stub_console : vortel_stub_gui;
    parts.stub_bytes = (size_t)((console ? vortel_stub_console_end : vortel_stub_gui_end) - parts.stub);
    parts.payload_file = payload;
    std::string reason;
    // The stub's own resources: its icon and manifest.
    if (!read_pe_resources(parts.stub, parts.stub_bytes, &parts.resources, &reason))
        fail("the launcher stub carried by this packer is damaged: " + reason);
    std::vector<Resource> program_resources;
    apply_application_face(&parts.resources, main_program, icon_file, &program_resources);
    parts.template_text = template_text.empty() ? default_template(program_resources, output) : template_text;
    write_executable(parts, output);
}
