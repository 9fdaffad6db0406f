#include "tools/pack/run/options.h"
#include "tools/pack/io/messages.h"
#include "tools/pack/io/output.h"

#include <stdlib.h>

#include <algorithm>
#include <thread>

const char kUsage[] =
    "usage: vortel-pack build (APP_DIR --main NAME | --payload FILE) --output OUT.exe [options]\n"
    "       vortel-pack create APP_DIR --main NAME --output FILE [options]\n"
    "       vortel-pack list FILE | verify FILE | extract FILE DIR [--force]\n"
    "       vortel-pack info OUT.exe [--json] | clean OUT.exe [--all-versions]\n"
    "       vortel-pack --help | help COMMAND | --version\n";

void set_default_payload_options(PayloadOptions* options) {
    *options = PayloadOptions();
    options->threads = (int)std::max(1u, std::thread::hardware_concurrency());
}

[[noreturn]] void fail_unexpected(const std::string& arg, bool last) {
    static const char* const kTakesValue[] = {"--main",    "--output",  "--level",    "--threads",    "--depfile",
                                              "--stamp",   "--payload", "--template", "--check-files", "--icon",
                                              "--cache-override", "--version-info", "--arg", "--env",
                                              "--app-name"};
    for (const char* option : kTakesValue) {
        if (arg == option && last) fail(arg + " needs a value");
        if (arg == option) fail(arg + " is no option of this command\n" + kUsage);
    }
    fail("unexpected argument '" + arg + "'\n" + kUsage);
}

const char* take_once(const char* option, const char* current, const char* value) {
    if (current != nullptr) fail(std::string(option) + " is given twice");
    return value;
}

static void count_once(const char* option, bool* given) {
    if (*given) fail(std::string(option) + " is given twice");
    *given = true;
}

bool parse_payload_option(int argc, char** argv, int* i, PayloadOptions* o) {
    std::string arg = argv[*i];
    bool has_value = *i + 1 < argc;
    if (arg == "--main" && has_value) {
        o->main_name = take_once("--main", o->main_name, argv[++*i]);
    } else if (arg == "--output" && has_value) {
        o->output = take_once("--output", o->output, argv[++*i]);
    } else if (arg == "--level" && has_value) {
        count_once("--level", &o->level_given);
        o->level = parse_count("--level", argv[++*i], 1, 22);
    } else if (arg == "--threads" && has_value) {
        count_once("--threads", &o->threads_given);
        o->threads = parse_count("--threads", argv[++*i], 1, 256);
    } else if (arg == "--force") {
        o->force = true;
    } else if (arg == "--no-verify") {
        o->verify = false;
    } else if (arg == "--skip-special") {
        o->skip_special = true;
    } else if (arg == "--quiet") {
        set_quiet(true);
    } else if (arg == "--depfile" && has_value) {
        o->depfile = take_once("--depfile", o->depfile, argv[++*i]);
    } else if (arg == "--stamp" && has_value) {
        o->stamp = take_once("--stamp", o->stamp, argv[++*i]);
    } else if (arg.rfind("--", 0) != 0) {
        o->app_dir = take_once("APP_DIR", o->app_dir, argv[*i]);
    } else {
        return false;
    }
    return true;
}

int parse_count(const char* option, const char* text, int low, int high) {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*text == 0 || *end != 0 || value < low || value > high)
        fail(std::string(option) + " takes a whole number from " + std::to_string(low) + " to " +
             std::to_string(high));
    return (int)value;
}
