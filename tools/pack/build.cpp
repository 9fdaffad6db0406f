// Making the single-file executable: the launcher's prebuilt libraries, a
// generated definition of the template and a resource script embedding the
// payload, compiled and linked by the mingw-w64 cross toolchain.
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
#include "tools/pack/utf.h"

namespace fs = std::filesystem;

#ifndef VORTEL_DEFAULT_KIT
#define VORTEL_DEFAULT_KIT ""
#endif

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
    const char* app_dir = nullptr;
    const char* main_name = nullptr;
    const char* output_arg = nullptr;
    const char* payload_arg = nullptr;
    const char* template_arg = nullptr;
    const char* kit_arg = nullptr;
    bool no_payload = false;
    bool console = false;
    int level = 19;
    int threads = (int)std::max(1u, std::thread::hardware_concurrency());
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--main" && has_value) main_name = argv[++i];
        else if (arg == "--output" && has_value) output_arg = argv[++i];
        else if (arg == "--level" && has_value) level = parse_count("--level", argv[++i], 1, 22);
        else if (arg == "--threads" && has_value) threads = parse_count("--threads", argv[++i], 1, 256);
        else if (arg == "--payload" && has_value) payload_arg = argv[++i];
        else if (arg == "--template" && has_value) template_arg = argv[++i];
        else if (arg == "--kit" && has_value) kit_arg = argv[++i];
        else if (arg == "--no-payload") no_payload = true;
        else if (arg == "--console") console = true;
        else if (app_dir == nullptr && arg.rfind("--", 0) != 0) app_dir = argv[i];
        else fail("unexpected argument '" + arg + "'\n" + kUsage);
    }
    int sources = (app_dir != nullptr) + (payload_arg != nullptr) + no_payload;
    if (output_arg == nullptr || sources != 1 || (app_dir != nullptr) != (main_name != nullptr))
        fail(std::string("build takes an APP_DIR with --main, or --payload, and --output\n") + kUsage);
    const char* kit_env = getenv("VORTEL_LAUNCHER_KIT");
    fs::path kit = path_arg(kit_arg ? kit_arg : (kit_env && *kit_env ? kit_env : VORTEL_DEFAULT_KIT));
    if (kit.empty()) fail("no launcher kit; give --kit DIR");

    fs::path output = path_arg(output_arg);
    fs::path payload;
    if (app_dir != nullptr) {
        payload = output;
        payload += ".payload";
        remove_on_failure(payload);
        create_payload(path_arg(app_dir), main_name, payload, level, threads);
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
    link_launcher(kit, payload, template_text, console, output);
    if (app_dir != nullptr) {
        std::error_code ec;
        fs::remove(payload, ec);
    }
    return 0;
}

#ifdef _WIN32

void link_launcher(const fs::path&, const fs::path&, const std::u16string&, bool, const fs::path&) {
    fail("build runs on Linux with the mingw-w64 cross toolchain; use the Linux vortel-pack");
}

#else

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static const char* const kKitLibraries[] = {
    "libvortel_launcher_main.a", "libvortel_launcher_lib.a", "libvortel_core.a", "libzstd_decoder.a", "libz.a",
};

static bool on_path(const std::string& program) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Runs a program with these arguments (no shell), its output passed through.
static void run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0) fail("cannot start " + args[0] + ": " + strerror(error));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(args[0] + " failed while building the executable");
}

// A path inside a double-quoted resource-script string.
static std::string rc_string(const fs::path& path) {
    std::string out;
    for (char c : path.string()) {
        if (c == '"') out += "\"\"";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

static void write_text(const fs::path& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
        fail("cannot write " + display(path));
}

static std::string read_text(const fs::path& path) {
    std::vector<unsigned char> bytes;
    if (!read_whole_file(path, &bytes)) fail("cannot read " + display(path));
    return std::string(bytes.begin(), bytes.end());
}

static void replace(std::string* text, const std::string& from, const std::string& to) {
    size_t at = text->find(from);
    if (at != std::string::npos) text->replace(at, from.size(), to);
}

void link_launcher(const fs::path& kit, const fs::path& payload, const std::u16string& template_text,
                   bool console, const fs::path& output) {
    const std::string windres = "x86_64-w64-mingw32-windres";
    const std::string compiler = "x86_64-w64-mingw32-g++-posix";
    for (const std::string& tool : {windres, compiler}) {
        if (!on_path(tool)) fail(tool + " not found; run scripts/setup.sh to install the mingw-w64 toolchain");
    }
    std::error_code ec;
    for (const char* name : {"launcher.rc.in", "launcher.manifest", "vortel.ico"}) {
        if (!fs::is_regular_file(kit / name, ec)) fail("launcher kit incomplete, " + display(kit / name) + " missing");
    }
    for (const char* name : kKitLibraries) {
        if (!fs::is_regular_file(kit / name, ec)) fail("launcher kit incomplete, " + display(kit / name) + " missing");
    }

    char pattern[] = "/tmp/vortel-build-XXXXXX";
    const char* tmp = mkdtemp(pattern);
    if (tmp == nullptr) fail(std::string("cannot create a temporary folder: ") + strerror(errno));
    fs::path work = tmp;
    remove_on_failure(work);

    // The template as an array of UTF-16 units: no quoting, whatever it holds.
    std::string source = "extern const wchar_t kTargetTemplate[];\nconst wchar_t kTargetTemplate[] = {";
    for (char16_t unit : template_text) source += std::to_string((unsigned)unit) + ",";
    source += "0};\n";
    write_text(work / "template.cpp", source);

    std::string rc = read_text(kit / "launcher.rc.in");
    replace(&rc, "@ICON@", rc_string(fs::absolute(kit / "vortel.ico")));
    replace(&rc, "@MANIFEST@", rc_string(fs::absolute(kit / "launcher.manifest")));
    replace(&rc, "@PAYLOAD@", payload.empty() ? "" : "27 RCDATA \"" + rc_string(fs::absolute(payload)) + "\"");
    write_text(work / "launcher.rc", rc);

    fs::path partial = output;
    partial += ".partial";
    remove_on_failure(partial);
    run_tool({windres, "-i", (work / "launcher.rc").string(), "-o", (work / "resources.o").string()});
    // wWinMain lives in an archive; the C runtime asks for it only after
    // the archives were scanned, so it is named up front. Sections aligned
    // to pages in the file let the loader map the image, payload included,
    // instead of reading it all into memory at start (measured under Wine:
    // 0.12 s and 11 MB less for a 38 MB payload).
    // The console variant differs in its subsystem alone.
    std::vector<std::string> link = {compiler, "-static", console ? "-mconsole" : "-mwindows", "-municode", "-s", "-Wl,-u,wWinMain",
                                     "-Wl,--file-alignment=4096", "-o", partial.string(),
                                     (work / "template.cpp").string(), (work / "resources.o").string(),
                                     "-Wl,--start-group"};
    for (const char* name : kKitLibraries) link.push_back((kit / name).string());
    link.push_back("-Wl,--end-group");
    link.push_back("-lshell32");
    run_tool(link);
    fs::rename(partial, output, ec);
    keep_on_failure(partial);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    keep_on_failure(work);
    if (ec) fail("cannot write " + display(output) + ": " + ec.message());
}

#endif
