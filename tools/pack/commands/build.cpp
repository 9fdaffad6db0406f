// vortel-pack build: the single-file executable, written from the prebuilt
// launcher this packer carries, with no compiler or other tool.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/wide.h"
#include "launcher/launch_options.h"
#include "paths/template_rules.h"
#include "payload/record.h"
#include "tools/pack/pe/app_face.h"
#include "tools/pack/run/checks.h"
#include "tools/pack/pe/child_settings.h"
#include "tools/pack/commands/commands.h"
#include "tools/pack/payload/pack_folder.h"
#include "tools/pack/io/files.h"
#include "tools/pack/pe/identity.h"
#include "tools/pack/run/inputs.h"
#include "tools/pack/io/messages.h"
#include "tools/pack/run/options.h"
#include "tools/pack/io/output.h"
#include "tools/pack/payload/payload_file.h"
#include "tools/pack/pe/pe_writer.h"
#include "tools/pack/run/run_steps.h"
#include "tools/pack/io/utf.h"
#include "tools/pack/payload/payload_check.h"

namespace fs = std::filesystem;

// "{CACHE_DIR}\\<application>\\{PAYLOAD_ID}": a folder of the application's
// own (not only of its main program's name, which unrelated tools share:
// app.exe, main.exe), and in it one folder per version, so that a new
// version never writes under a running old one.
static std::u16string default_template(const std::u16string& application) {
    return u"{CACHE_DIR}\\" + application + u"\\{PAYLOAD_ID}";
}

// Refuses a template the launcher could not use: one whose start is not
// absolute (it would unpack into whatever folder is current at start: a
// relative path, or a placeholder such as {PID} that is no path of its
// own), an unknown placeholder, and a "{" never closed (the launcher would
// drop it and the text after it).
static void check_template(const std::u16string& text) {
    const wunit* units = reinterpret_cast<const wunit*>(text.c_str());
    check_placeholders("--template", text, true);
    if (!is_absolute_target(units) && !placeholder_is_absolute(first_placeholder(units)))
        fail("--template must be an absolute path (C:\\..., \\\\server\\...) or begin with a placeholder that "
             "gives one: {CACHE_DIR}, {HOME}, {TEMP}, {PROGRAM}, {PROGRAM_BASE} or {PROGRAM_DIR}");
}

// What a valid template means for the user, said once at build time.
static void note_template_consequences(const std::u16string& text) {
    std::u16string upper = text;
    for (char16_t& c : upper) c = (c >= 'a' && c <= 'z') ? (char16_t)(c - 32) : c;
    size_t last = upper.find_last_of(u'\\');
    std::u16string last_component = last == std::u16string::npos ? upper : upper.substr(last + 1);
    bool varies = template_has(reinterpret_cast<const wunit*>(text.c_str()), placeholder_varies);
    if (!varies)
        note("--template names one fixed folder: a new version started while an older one runs there changes "
             "files the older one has not opened yet");
    if (last_component == u"{PAYLOAD_ID}")
        note("--template: the folder holding {PAYLOAD_ID} should be this application's own (as in "
             "{CACHE_DIR}\\Company\\Product\\{PAYLOAD_ID}); versions of other applications there are left alone, "
             "but it is where this one's versions come and go");
}

// An image is addressed with 32 bits: a payload that cannot fit is refused
// before any other work (the writer checks the exact room later).
static void refuse_oversized_payload(const fs::path& payload) {
    const uint64_t kMostBytes = 0xfff00000ull;
    std::error_code ec;
    uint64_t bytes = fs::file_size(payload, ec);
    if (!ec && bytes > kMostBytes)
        fail("the payload is too large for an executable: " + std::to_string(bytes) + " bytes, at most " +
             std::to_string(kMostBytes));
}

// The payload's id as the launcher would have computed it from the
// resource: the hash of the payload file's bytes, read in chunks.
static uint64_t payload_id_of(const fs::path& payload) {
    PayloadHashState* state = payload_hash_begin();
    if (!payload.empty()) {
        FILE* in = open_file(payload, "rb");
        if (in == nullptr) fail("cannot open " + display(payload) + ": " + strerror(errno));
        static unsigned char chunk[1 << 20];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) payload_hash_update(state, chunk, n);
        bool failed = ferror(in) != 0;
        fclose(in);
        if (failed) fail("cannot read " + display(payload));
    }
    return payload_hash_end(state);
}

// A program that runs with administrator rights must not run files other
// users could have put in its folder: outside a per-user folder, any user
// may write there before it starts.
static void warn_of_shared_folder_for_administrator(const std::string& level, const std::u16string& template_text) {
    if (level != "requireAdministrator" && level != "highestAvailable") return;
    for (const char16_t* per_user : {u"{CACHE_DIR}", u"{HOME}"}) {
        std::u16string start(per_user);
        if (template_text.compare(0, start.size(), start) == 0) return;
    }
    warn("the main program asks for administrator rights (" + level + ") but the template " +
         utf16_to_utf8(template_text) + " is not under a per-user folder ({CACHE_DIR} or {HOME}): other users "
         "could put files there that it would run with those rights");
}

// Writes the single-file executable at output from the prebuilt launcher
// (the console one when console is set), with the template and the payload
// file (none when payload is empty) as RCDATA 27. It shows the icon of
// icon_file, or else of main_program, and carries main_program's version
// information and requested execution level (either path may be empty;
// notes name main_program main_label). An empty template_text gives the
// default template.
// What may move {CACHE_DIR} at run time, as --cache-override says; without
// it, everything for most programs, the machine policy alone for one that
// runs with administrator rights: the variable and the user's own policy
// value can be set by any program of the user, which could then have files
// of its own run with those rights.
static unsigned cache_override_options(const char* given, const std::string& level) {
    std::string mode = given != nullptr ? given : "";
    if (given == nullptr && (level == "requireAdministrator" || level == "highestAvailable")) {
        note("the main program asks for administrator rights (" + level + "): only the machine policy may move "
             "its cache folder (--cache-override machine); VORTEL_ONEFILE_CACHE_DIR and the user's policy are "
             "ignored");
        mode = "machine";
    }
    if (mode == "machine") return kLaunchCacheMachineOnly;
    if (mode == "none") return kLaunchCacheFixed;
    return 0;
}

// build's arguments beyond those it shares with create.
struct BuildArgs {
    PayloadOptions o;
    const char* payload_arg = nullptr;
    const char* template_arg = nullptr;
    const char* icon_arg = nullptr;
    const char* check_files = nullptr;
    const char* cache_override = nullptr;
    const char* app_name = nullptr;
    bool no_payload = false;
    bool console = false;
    bool gui = false;
    unsigned launch_options = 0;
    std::vector<std::string> version_info;  // --version-info KEY=VALUE, in order
    std::vector<std::string> child_args;    // --arg TEXT, in order
    std::vector<std::string> child_env;     // --env NAME=VALUE, in order
};

// --version-info ProductName=... among the settings (keys in any case).
static bool names_product(const std::vector<std::string>& settings) {
    for (std::string setting : settings) {
        std::transform(setting.begin(), setting.end(), setting.begin(), [](char c) { return (char)tolower(c); });
        if (setting.rfind("productname=", 0) == 0) return true;
    }
    return false;
}

static void make_executable(const fs::path& payload, const std::u16string& template_text, const BuildArgs& a,
                            const fs::path& main_program, const std::string& main_label, const fs::path& output,
                            CommitMode mode, const std::u16string& main_name) {
    ExecutableParts parts;
    parts.main_name_units = main_name.size();
    // The main program's own name, without its folders and extension.
    std::u16string main_stem = main_name.substr(main_name.find_last_of(u"\\/") + 1);
    main_stem = main_stem.substr(0, main_stem.find_last_of(u'.'));
    parts.commit_mode = mode;
    parts.stub = launcher_stub(a.console, &parts.stub_bytes);
    parts.payload_file = payload;
    std::string reason;
    // The stub's own resources: its icon and manifest.
    if (!read_pe_resources(parts.stub, parts.stub_bytes, &parts.resources, &reason))
        fail("the launcher stub carried by this packer is damaged: " + reason);
    std::vector<Resource> program_resources;
    fs::path icon_file = a.icon_arg != nullptr ? path_arg(a.icon_arg) : fs::path();
    apply_application_face(&parts.resources, main_program, main_label, icon_file, a.version_info, &program_resources);
    parts.application = a.app_name != nullptr ? checked_application_name(a.app_name)
                                              : application_folder_name(program_resources, output.stem().u16string(),
                                                                        main_stem, names_product(a.version_info));
    parts.template_text = template_text.empty() ? default_template(parts.application) : template_text;
    std::string level = requested_level(program_resources);
    warn_of_shared_folder_for_administrator(level, parts.template_text);
    parts.launch_options = a.launch_options | cache_override_options(a.cache_override, level);
    parts.payload_id = payload_id_of(payload);
    add_child_settings(&parts.resources, a.child_args, a.child_env);
    write_executable(parts, output);
}


static void parse_build_arguments(int argc, char** argv, BuildArgs* a) {
    set_default_payload_options(&a->o);
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (parse_payload_option(argc, argv, &i, &a->o)) continue;
        if (arg == "--payload" && has_value) a->payload_arg = take_once("--payload", a->payload_arg, argv[++i]);
        else if (arg == "--template" && has_value) a->template_arg = take_once("--template", a->template_arg, argv[++i]);
        else if (arg == "--icon" && has_value) a->icon_arg = take_once("--icon", a->icon_arg, argv[++i]);
        else if (arg == "--no-payload") a->no_payload = true;
        else if (arg == "--console") a->console = true;
        else if (arg == "--gui") a->gui = true;
        else if (arg == "--progress") a->launch_options |= kLaunchShowsProgress;
        else if (arg == "--error-dialog") a->launch_options |= kLaunchShowsErrorDialog;
        else if (arg == "--check-files" && has_value) a->check_files = take_once("--check-files", a->check_files, argv[++i]);
        else if (arg == "--version-info" && has_value) a->version_info.push_back(argv[++i]);
        else if (arg == "--arg" && has_value) a->child_args.push_back(argv[++i]);
        else if (arg == "--app-name" && has_value) a->app_name = take_once("--app-name", a->app_name, argv[++i]);
        else if (arg == "--env" && has_value) a->child_env.push_back(argv[++i]);
        else if (arg == "--cache-override" && has_value)
            a->cache_override = take_once("--cache-override", a->cache_override, argv[++i]);
        else fail_unexpected(arg, !has_value);
    }
    int sources = (a->o.app_dir != nullptr) + (a->payload_arg != nullptr) + a->no_payload;
    if (a->o.output == nullptr || sources != 1 || (a->o.app_dir != nullptr) != (a->o.main_name != nullptr))
        fail(std::string("build takes an APP_DIR with --main, or --payload, and --output\n") + kUsage);
    if (a->console && a->gui) fail("--console and --gui exclude each other");
    const char* check_files = a->check_files;
    if (check_files != nullptr && strcmp(check_files, "listing") != 0 && strcmp(check_files, "content") != 0)
        fail(std::string("--check-files takes listing or content, not '") + check_files + "'");
    if (check_files != nullptr && strcmp(check_files, "content") == 0) a->launch_options |= kLaunchChecksContent;
    const char* cache = a->cache_override;
    if (cache != nullptr && strcmp(cache, "all") != 0 && strcmp(cache, "machine") != 0 && strcmp(cache, "none") != 0)
        fail(std::string("--cache-override takes all, machine or none, not '") + cache + "'");
}

// What the run reads and writes, judged before any work.
static void check_files_of_the_run(const BuildArgs& a, const fs::path& output, OutputChecks* checks) {
    if (a.o.app_dir != nullptr) {
        checks->app_dir = path_arg(a.o.app_dir);
        checks->main_program = checks->app_dir / check_app_dir(checks->app_dir, a.o.main_name);
    }
    if (a.payload_arg != nullptr) checks->payload = path_arg(a.payload_arg);
    if (a.icon_arg != nullptr) checks->icon = path_arg(a.icon_arg);
    if (a.o.depfile != nullptr) checks->depfile = path_arg(a.o.depfile);
    if (a.o.stamp != nullptr) checks->stamp = path_arg(a.o.stamp);
    checks->force = a.o.force;
    check_output(output, *checks);
    // Explorer and the shell start only what ends in .exe (or another
    // name they know as a program).
    std::string extension = display(output.extension());
    std::transform(extension.begin(), extension.end(), extension.begin(), [](char c) { return (char)tolower(c); });
    if (extension != ".exe")
        warn(display(output) + " does not end in .exe: Windows will not start it by a double click or by name");
    if (a.icon_arg != nullptr) check_icon_file(path_arg(a.icon_arg));
    check_version_settings(a.version_info);
    check_child_settings(a.child_args, a.child_env);
}

// --template as the launcher will expand it; empty for the default.
static std::u16string checked_template(const BuildArgs& a) {
    std::u16string text;
    if (a.template_arg != nullptr) {
        if (!utf8_to_utf16(a.template_arg, &text)) fail("--template is not valid UTF-8");
        // Empty would put the application's files at the root of whatever
        // drive is current when it starts.
        if (text.empty()) fail("--template is empty");
    } else if (a.no_payload) {
        fail("--no-payload needs --template");
    }
    // "/" separates folders as "\\" does; the launcher's directory creation
    // and lock take "\\" only.
    std::replace(text.begin(), text.end(), u'/', u'\\');
    if (!text.empty()) check_template(text);
    if (text.size() > kTemplateMaxUnits) fail("--template is longer than a path can be");
    return text;
}

// Where the main program is read from: the folder's, or a payload's first
// entry copied to a temporary (then *main_is_temporary). Its kind chooses
// the launcher's subsystem unless --gui says otherwise.
static void find_main_program(BuildArgs* a, const fs::path& output, fs::path* main_program, bool* main_is_temporary,
                              std::u16string* main_name) {
    if (a->o.app_dir != nullptr) {
        *main_program = path_arg(a->o.app_dir) / check_app_dir(path_arg(a->o.app_dir), a->o.main_name);
    } else if (a->payload_arg != nullptr) {
        fs::path payload = path_arg(a->payload_arg);
        std::error_code ec;
        if (!fs::is_regular_file(payload, ec)) fail("payload file not found: " + display(payload));
        refuse_oversized_payload(payload);
        // The main program is the payload's first entry: its face and kind
        // come from there, as from the folder. A file that is not a payload,
        // or one without entries, is embedded only when a template says it
        // is meant (tests of the launcher's own reports do that).
        *main_is_temporary = extract_first_entry(payload, output, main_program, main_name);
        if (!*main_is_temporary && a->template_arg == nullptr)
            fail("not a payload with entries: " + display(payload) + "; give --template to embed it anyway");
    }
    if (!main_program->empty()) {
        std::vector<unsigned char> head;
        if (!read_file_head(*main_program, kHeaderReadBytes, &head))
            fail("cannot read " + display(*main_program) + ": " + strerror(errno));
        ProgramKind kind;
        std::string extension = display(main_program->extension());
        std::transform(extension.begin(), extension.end(), extension.begin(), [](char c) { return (char)tolower(c); });
        // cmd.exe would parse the user's arguments a second time, by its
        // own rules: a script is started through its interpreter.
        if (extension == ".cmd" || extension == ".bat")
            fail("the main program is a batch script, which only cmd.exe runs (and which would read the user's "
                 "arguments again): make its interpreter the main program and the script an argument, as in "
                 "--main node.exe --arg {UNPACKED_DIR}\\app.js: " + display(*main_program));
        if (!program_kind_of(head.data(), head.size(), &kind))
            fail("the main program is not a Windows executable: " + display(*main_program));
        if (kind.is_dll) fail("the main program is a DLL, not a program: " + display(*main_program));
        // A console program gets the console launcher, so that the shell
        // waits for it and it keeps its console; --gui overrides.
        if (kind.console && !a->gui) a->console = true;
    }
    // A console program has its console: nothing to show besides it.
    const unsigned visible = kLaunchShowsProgress | kLaunchShowsErrorDialog;
    if (a->console && (a->launch_options & visible) != 0) {
        note("the console launcher ignores --progress and --error-dialog");
        a->launch_options &= ~visible;
    }
}

int command_build(int argc, char** argv) {
    BuildArgs a;
    parse_build_arguments(argc, argv, &a);
    const PayloadOptions& o = a.o;
    auto started = std::chrono::steady_clock::now();
    // Every mistake that can be seen without compressing is reported first.
    fs::path output = path_arg(o.output);
    OutputChecks checks;
    check_files_of_the_run(a, output, &checks);
    std::u16string template_text = checked_template(a);
    if (run_is_up_to_date(o, argc, argv, output, checks.depfile)) return 0;
    // What is read besides the folder, as it is before it is read.
    std::vector<InputFile> other_inputs;
    if (a.payload_arg != nullptr) other_inputs.push_back(input_as_now(path_arg(a.payload_arg)));
    if (a.icon_arg != nullptr) other_inputs.push_back(input_as_now(path_arg(a.icon_arg)));

    fs::path main_program;
    bool main_is_temporary = false;
    std::u16string main_name;
    find_main_program(&a, output, &main_program, &main_is_temporary, &main_name);
    if (!template_text.empty()) note_template_consequences(template_text);
    fs::path payload = a.payload_arg != nullptr ? path_arg(a.payload_arg) : fs::path();
    PackSummary summary;
    if (o.app_dir != nullptr) {
        summary = pack_folder_beside(o, output, &payload);
        refuse_oversized_payload(payload);
        if (o.verify) verify_payload_file(payload);
        main_name = summary.main_name;
    }
    // A payload's main program is read from a temporary copy: notes name
    // it by the payload it came from.
    std::string main_label = a.payload_arg != nullptr ? "the main program of " + display(path_arg(a.payload_arg))
                                                      : display(main_program);
    CommitMode mode = o.stamp != nullptr ? kKeepIdentical : kReplace;
    make_executable(payload, template_text, a, main_program, main_label, output, mode, main_name);
    if (o.app_dir != nullptr) discard_temporary(payload);
    if (main_is_temporary) discard_temporary(main_program);
    std::vector<InputFile> inputs = summary.inputs;
    inputs.insert(inputs.end(), other_inputs.begin(), other_inputs.end());
    record_run_inputs(o, argc, argv, output, checks.depfile, inputs, mode);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (a.payload_arg != nullptr) print_payload_build_summary(path_arg(a.payload_arg), output, seconds);
    else if (!a.no_payload) print_summary(summary.files, summary.input_bytes, summary.payload_bytes, output, seconds);
    return 0;
}
