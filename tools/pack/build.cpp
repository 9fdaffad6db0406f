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


// "{CACHE_DIR}\\<main program's name less .exe>\\runtime".
static std::u16string default_template(const std::u16string& main_name) {
    size_t slash = main_name.find_last_of(u"\\/");
    std::u16string base = slash == std::u16string::npos ? main_name : main_name.substr(slash + 1);
    if (base.size() >= 4) {
        std::u16string tail = base.substr(base.size() - 4);
        for (char16_t& c : tail) c = (c >= 'A' && c <= 'Z') ? (char16_t)(c + 32) : c;
        if (tail == u".exe") base.resize(base.size() - 4);
    }
    return u"{CACHE_DIR}\\" + base + u"\\runtime";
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
    } else if (no_payload) {
        fail("--no-payload needs --template");
    } else {
        template_text = default_template(first_entry_name(payload));
    }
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
    parts.template_text = template_text;
    parts.payload_file = payload;
    std::string reason;
    // The stub's own resources: its icon and manifest.
    if (!read_pe_resources(parts.stub, parts.stub_bytes, &parts.resources, &reason))
        fail("the launcher stub carried by this packer is damaged: " + reason);
    apply_application_face(&parts.resources, main_program, icon_file);
    write_executable(parts, output);
}
