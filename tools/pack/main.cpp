// vortel-pack: builds payloads and single-file executables, and lists,
// verifies and extracts them. This file parses the command name and holds
// what every command shares; each command has a file of its own.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#define getpid _getpid
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "diagnostics/report.h"
#include "tools/pack/identity.h"
#include "tools/pack/pack.h"
#include "tools/pack/utf.h"

namespace fs = std::filesystem;

const char kUsage[] =
    "usage: vortel-pack build (APP_DIR --main NAME | --payload FILE) --output OUT.exe [options]\n"
    "       vortel-pack create APP_DIR --main NAME --output FILE [options]\n"
    "       vortel-pack list FILE | verify FILE | extract FILE DIR [--force]\n"
    "       vortel-pack --help | help COMMAND | --version\n";

static const char kHelp[] =
    "vortel-pack: turns a Windows application folder into one executable.\n"
    "\n"
    "Commands:\n"
    "  build APP_DIR --main NAME --output OUT.exe   the single-file executable of a folder\n"
    "  build --payload FILE --output OUT.exe        the same from a payload made by create\n"
    "  create APP_DIR --main NAME --output FILE     a payload only\n"
    "  list FILE      one line per entry (size, CRC-32, name) of a payload or executable\n"
    "  verify FILE    decodes and checks everything the launcher relies on\n"
    "  (list and verify take --json: machine-readable results on standard output)\n"
    "  extract FILE DIR [--force]   the files back in DIR (existing ones only with --force)\n"
    "\n"
    "Options of build and create:\n"
    "  --main NAME       the program to start, relative to APP_DIR\n"
    "  --output FILE     what to write; its folder is created when missing\n"
    "  --level N         zstd level 1-22 (default 9: seconds for hundreds of MB; 19 for\n"
    "                    releases, about a fifth smaller and some 18 times slower)\n"
    "  --threads N       compression workers (default: all cores, lowered to what the free\n"
    "                    memory holds, at most 32)\n"
    "  --force           replace a read-only output\n"
    "  --no-verify       keep the payload without decoding it again first\n"
    "  --skip-special    leave FIFOs, sockets, devices and dangling links out (default: error)\n"
    "  --depfile FILE    also write a Make-style list of the files packed (for build systems)\n"
    "  --stamp FILE      skip the run when nothing read changed since the run that wrote FILE;\n"
    "                    an output that comes out the same is left untouched\n"
    "  --quiet           print nothing but errors (default: notes, progress on a terminal, and\n"
    "                    a summary line: files, bytes in and out, ratio, seconds, output)\n"
    "Options of build:\n"
    "  --template T      the cache folder (default {CACHE_DIR}\\<application>\\{PAYLOAD_ID});\n"
    "                    placeholders {CACHE_DIR} {HOME} {TEMP} {PROGRAM} {PROGRAM_BASE}\n"
    "                    {PROGRAM_DIR} {PID} {TIME} {PAYLOAD_ID}\n"
    "  --icon FILE.ico   the executable's icon (default: the main program's)\n"
    "  --console         a console-subsystem launcher (default: the main program's subsystem)\n"
    "  --gui             a GUI-subsystem launcher whatever the main program is\n"
    "  --progress        the GUI launcher shows a progress window, with Cancel, when unpacking\n"
    "                    takes longer than 0.7 s (default: no window)\n"
    "  --error-dialog    the GUI launcher shows a failed start's report in a message box when\n"
    "                    its output goes nowhere (default: no dialog)\n"
    "  --check-files M   how a start checks the files already unpacked: listing (default: their\n"
    "                    size, time and identity from the folders' listings, reading only\n"
    "                    files that differ) or content (every file's CRC-32 at every start)\n"
    "  --no-payload      a launcher without payload (for tests; needs --template)\n"
    "\n"
    "Exit status: 0 success; 1 wrong use or unusable input; 2 a damaged payload (the\n"
    "launcher's own report); 128+N stopped by signal N (Ctrl+C: 130), its temporary\n"
    "files removed. Errors are one line on standard error.\n";

// Temporary files this run created and has not moved into place yet: the
// only names it ever removes.
static std::vector<fs::path> g_temporaries;

// Holds off the interrupt handler (below) while the list changes.
#ifdef _WIN32
static CRITICAL_SECTION g_temporaries_lock;
static bool g_lock_ready = false;
struct TemporariesGuard {
    TemporariesGuard() {
        if (!g_lock_ready) {
            InitializeCriticalSection(&g_temporaries_lock);
            g_lock_ready = true;
        }
        EnterCriticalSection(&g_temporaries_lock);
    }
    ~TemporariesGuard() { LeaveCriticalSection(&g_temporaries_lock); }
};
#else
struct TemporariesGuard {
    sigset_t saved;
    TemporariesGuard() {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGHUP);
        sigprocmask(SIG_BLOCK, &blocked, &saved);
    }
    ~TemporariesGuard() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
};
#endif

static void remove_temporaries() {
    TemporariesGuard guard;
    for (const fs::path& path : g_temporaries) {
        std::error_code ec;
        fs::remove(path, ec);  // one file, never a folder's contents
    }
    g_temporaries.clear();
}

[[noreturn]] void fail(const std::string& message) {
#ifdef _WIN32
    // Windows removes no file that is still open.
    _fcloseall();
#endif
    remove_temporaries();
    fprintf(stderr, "Error, %s\n", message.c_str());
    exit(1);
}

// Creates path only if nothing holds the name, for reading and writing.
static FILE* create_exclusive(const fs::path& path) {
#ifdef _WIN32
    int fd = _wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    return fd < 0 ? nullptr : _fdopen(fd, "w+b");
#else
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd < 0 ? nullptr : fdopen(fd, "w+b");
#endif
}

FILE* create_temporary(const fs::path& beside, fs::path* created) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; attempt++) {
        fs::path name = beside;
        name += ".~vortel-pack-" + std::to_string((unsigned long)getpid()) + "-" + std::to_string(counter++) +
                ".tmp";
        FILE* file = create_exclusive(name);
        if (file != nullptr) {
            TemporariesGuard guard;
            g_temporaries.push_back(name);
            *created = name;
            return file;
        }
        if (errno != EEXIST) fail("cannot create " + display(name) + ": " + strerror(errno));
    }
    fail("cannot create a temporary file beside " + display(beside));
}

// Takes a temporary off the list once it is moved into place or removed.
static void forget_temporary(const fs::path& temporary) {
    TemporariesGuard guard;
    g_temporaries.erase(std::remove(g_temporaries.begin(), g_temporaries.end(), temporary), g_temporaries.end());
}

void commit_temporary(const fs::path& temporary, const fs::path& final_path) {
#ifdef _WIN32
    // Windows refuses to rename over a read-only file (other systems look
    // at the folder only). A read-only output was refused without --force
    // before any work.
    DWORD attributes = GetFileAttributesW(final_path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(final_path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
#endif
    std::error_code ec;
    fs::rename(temporary, final_path, ec);
    if (ec) fail("cannot write " + display(final_path) + ": " + ec.message());
    forget_temporary(temporary);
}

bool is_own_temporary(const fs::path& path) {
    for (const fs::path& temporary : g_temporaries) {
        std::error_code ec;
        if (fs::equivalent(path, temporary, ec)) return true;
    }
    return false;
}

void discard_temporary(const fs::path& temporary) {
    std::error_code ec;
    fs::remove(temporary, ec);
    forget_temporary(temporary);
}

uint64_t available_memory_bytes() {
#ifdef _WIN32
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullAvailPhys : 0;
#else
    // MemAvailable counts the page cache the system would give up too.
    FILE* info = fopen("/proc/meminfo", "r");
    if (info == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, info) != nullptr) {
        if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
    }
    fclose(info);
    return (uint64_t)kib * 1024;
#endif
}

static bool g_quiet = false;
static bool g_json = false;

void set_json_output(bool json) { g_json = json; }
bool json_output() { return g_json; }

std::string json_string(const std::string& utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

void set_quiet(bool quiet) { g_quiet = quiet; }
bool is_quiet() { return g_quiet; }

void note(const std::string& text) {
    if (!g_quiet) fprintf(stderr, "note: %s\n", text.c_str());
}

void warn(const std::string& text) { fprintf(stderr, "warning: %s\n", text.c_str()); }

void print_payload_build_summary(const fs::path& payload, const fs::path& output, double seconds) {
    if (g_quiet) return;
    std::error_code ec;
    uint64_t payload_bytes = fs::file_size(payload, ec);
    uint64_t written = fs::file_size(output, ec);
    printf("built an executable of %llu bytes from the payload %s (%llu bytes) in %.1f s: %s\n",
           (unsigned long long)written, display(payload).c_str(), (unsigned long long)payload_bytes, seconds,
           display(output).c_str());
}

void print_summary(const PackSummary& summary, const fs::path& output, double seconds) {
    if (g_quiet) return;
    std::error_code ec;
    uint64_t written = fs::file_size(output, ec);
    double percent = summary.input_bytes > 0 ? 100.0 * (double)summary.payload_bytes / (double)summary.input_bytes : 0.0;
    // The executable carries the launcher too, so for a small folder it is
    // larger than the input: the ratio is the payload's, named as such.
    bool executable = summary.payload_bytes != written;
    printf("packed %llu files, %llu bytes into %s of %llu bytes (payload %.1f%% of the input) in %.1f s: %s\n",
           (unsigned long long)summary.files, (unsigned long long)summary.input_bytes,
           executable ? "an executable" : "a payload", (unsigned long long)written, percent, seconds,
           display(output).c_str());
}

// Make's syntax, which Ninja reads too: spaces, "#" and "$" escaped;
// backslashes of Windows paths written as "/" (both read those).
static std::string depfile_path(const fs::path& path) {
    std::string text = display(path);
    std::string out;
    for (char c : text) {
        if (c == '\\') c = '/';
        if (c == ' ' || c == '#') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

void write_depfile(const fs::path& depfile, const fs::path& output, const std::vector<InputFile>& inputs) {
    // The output as given, which is how the build file that ran the packer
    // names it (Ninja and Make compare the text); the inputs absolute.
    std::string text = depfile_path(output) + ":";
    for (const InputFile& input : inputs) text += " \\\n  " + depfile_path(fs::absolute(input.path));
    text += "\n";
    fs::path temporary;
    FILE* out = create_temporary(depfile, &temporary);
    bool ok = fwrite(text.data(), 1, text.size(), out) == text.size();
    if (fclose(out) != 0 || !ok) fail("cannot write " + display(temporary));
    commit_output(temporary, depfile);
}

// Whether two paths name one file: the same file when both exist, else the
// same place once both are made absolute and their links resolved.
static bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    bool same = fs::equivalent(a, b, ec);
    if (!ec) return same;
    fs::path ca = fs::weakly_canonical(a, ec);
    if (ec) return false;
    fs::path cb = fs::weakly_canonical(b, ec);
    return !ec && ca == cb;
}

// Whether path lies in folder or below it, compared component by
// component once both are absolute with their links resolved ("app" does
// not hold "app.exe").
static bool lies_in(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    fs::path inner = fs::weakly_canonical(path, ec);
    if (ec) return false;
    fs::path outer = fs::canonical(folder, ec);
    if (ec) return false;
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // the trailing separator of a root
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

bool is_temporary_name(const fs::path& path) {
    std::string name = display(path.filename());
    size_t mark = name.rfind(".~vortel-pack-");
    if (mark == std::string::npos || name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
    std::string numbers = name.substr(mark + 14, name.size() - 4 - (mark + 14));
    size_t dash = numbers.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == numbers.size()) return false;
    for (size_t i = 0; i < numbers.size(); i++) {
        if (i != dash && (numbers[i] < '0' || numbers[i] > '9')) return false;
    }
    return true;
}

fs::path check_app_dir(const fs::path& app_dir, const std::string& main_name) {
    std::error_code ec;
    if (!fs::is_directory(app_dir, ec)) {
        if (fs::exists(app_dir, ec)) fail("APP_DIR is not a folder: " + display(app_dir));
        fail("APP_DIR not found: " + display(app_dir));
    }
    fs::path main_relative = path_arg(main_name.c_str()).lexically_normal();
    if (main_name.empty() || main_relative.is_absolute() || main_relative.has_root_path() ||
        *main_relative.begin() == "..")
        fail("--main must name a file inside the folder: " + main_name);
    if (!fs::is_regular_file(app_dir / main_relative, ec))
        fail("main program is missing or not a regular file: " + display(app_dir / main_relative));
    return main_relative;
}

// What a run writes must be none of what it reads, nor another of its
// writes: either would replace an input (or an output) with the wrong text
// once the build succeeded.
static void check_writes_against_inputs(const fs::path& output, const OutputChecks& checks) {
    struct Named {
        const char* what;
        const fs::path* path;
    };
    const Named writes[] = {{"--output", &output}, {"--depfile", &checks.depfile}, {"--stamp", &checks.stamp}};
    const Named inputs[] = {
        {"the main program", &checks.main_program}, {"the payload", &checks.payload}, {"the icon", &checks.icon}};
    std::error_code ec;
    for (size_t w = 0; w < sizeof writes / sizeof writes[0]; w++) {
        const fs::path& path = *writes[w].path;
        if (path.empty()) continue;
        if (fs::is_directory(path, ec))
            fail(display(path) + " is a folder; " + writes[w].what + " names the file to write");
        for (const Named& input : inputs) {
            if (!input.path->empty() && same_file(path, *input.path))
                fail(std::string(writes[w].what) + " is " + input.what + " " + display(*input.path) +
                     "; the build would replace it");
        }
        for (size_t earlier = 0; earlier < w; earlier++) {
            if (!writes[earlier].path->empty() && same_file(path, *writes[earlier].path))
                fail(std::string(writes[w].what) + " and " + writes[earlier].what + " name the same file " +
                     display(path));
        }
        // A depfile or stamp is written after packing: inside the folder it
        // would be packed by the next run and change the payload each time.
        if (w > 0 && !checks.app_dir.empty() && lies_in(path, checks.app_dir))
            fail(std::string(writes[w].what) + " " + display(path) + " lies in the folder being packed");
    }
}

void check_output(const fs::path& output, const OutputChecks& checks) {
    check_writes_against_inputs(output, checks);
    std::error_code ec;
    fs::file_status status = fs::status(output, ec);
    if (!checks.app_dir.empty() && fs::is_regular_file(status) && lies_in(output, checks.app_dir) &&
        !is_packer_output(output))
        fail("--output is " + display(output) + ", a file of the folder being packed; the build would replace it");
    fs::path folder = output.parent_path();
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) fail("cannot create the output's folder " + display(folder) + ": " + ec.message());
    }
    if (fs::exists(status)) {
        const fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
        if ((status.permissions() & writable) == fs::perms::none && !checks.force)
            fail(display(output) + " is read-only; give --force to replace it");
    }
}

std::string display(const fs::path& path) {
#ifdef _WIN32
    const std::wstring& w = path.native();
    return utf16_to_utf8(std::u16string(w.begin(), w.end()));
#else
    return path.native();
#endif
}

// A path given on the command line, as UTF-8 on every system.
fs::path path_arg(const char* utf8) {
#ifdef _WIN32
    return fs::u8path(utf8);
#else
    return fs::path(utf8);
#endif
}

FILE* open_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
    std::wstring wmode(mode, mode + strlen(mode));
    return _wfopen(path.c_str(), wmode.c_str());
#else
    return fopen(path.c_str(), mode);
#endif
}

bool read_whole_file(const fs::path& path, std::vector<unsigned char>* bytes) {
    FILE* in = open_file(path, "rb");
    if (in == nullptr) return false;
    unsigned char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
    bool ok = ferror(in) == 0;
    fclose(in);
    return ok;
}


void set_default_payload_options(PayloadOptions* options) {
    *options = PayloadOptions();
    options->threads = (int)std::max(1u, std::thread::hardware_concurrency());
}

[[noreturn]] void fail_unexpected(const std::string& arg) {
    static const char* const kTakesValue[] = {"--main",    "--output",  "--level",    "--threads",    "--depfile",
                                              "--stamp",   "--payload", "--template", "--check-files", "--icon"};
    for (const char* option : kTakesValue) {
        if (arg == option) fail(arg + " needs a value");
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
        set_keep_identical_outputs(true);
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

// The launcher's own reports of a damaged payload, as every other error of
// the packer: on standard error, after this run's temporaries are gone,
// with the report's status (2).
[[noreturn]] static void packer_report(int status, bool, const char* text) {
#ifdef _WIN32
    _fcloseall();
#endif
    remove_temporaries();
    fputs(text, stderr);
    // With --json the failure is a result too: one object on standard
    // output, after whatever was printed before it.
    if (g_json) {
        std::string report = text;
        while (!report.empty() && (report.back() == '\n' || report.back() == '\r')) report.pop_back();
        printf("{\"ok\": false, \"error\": %s}\n", json_string(report).c_str());
    }
    fflush(stdout);
    exit(status);
}

// Ctrl+C, or a termination request, ends the run as a failure does: this
// run's temporary files go, and every output keeps its previous content.
#ifdef _WIN32
static BOOL WINAPI stop_on_console_event(DWORD) {
    TemporariesGuard guard;
    _fcloseall();
    for (const fs::path& path : g_temporaries) DeleteFileW(path.c_str());
    ExitProcess(130);
}
#else
static void stop_on_signal(int signal_number) {
    // unlink is safe in a signal handler; the list is only read.
    for (const fs::path& path : g_temporaries) unlink(path.c_str());
    _exit(128 + signal_number);
}
#endif

static void stop_cleanly_on_interrupt() {
#ifdef _WIN32
    SetConsoleCtrlHandler(stop_on_console_event, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = stop_on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
#endif
}

static int run(int argc, char** argv) {
    set_report_hook(packer_report);
    stop_cleanly_on_interrupt();
    static const struct { const char* name; int (*command)(int, char**); } commands[] = {
        {"build", command_build}, {"create", command_create}, {"list", command_list},
        {"verify", command_verify}, {"extract", command_extract},
    };
    if (argc >= 2) {
        std::string first = argv[1];
        if (first == "--help" || first == "-h" || first == "/?" || first == "help") {
            fputs(kHelp, stdout);
            return 0;
        }
        if (first == "--version") {
            printf("vortel-pack %s\n", kVersion);
            return 0;
        }
    }
    for (const auto& c : commands) {
        if (argc >= 2 && strcmp(argv[1], c.name) == 0) {
            for (int i = 2; i < argc; i++) {
                if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
                    fputs(kHelp, stdout);
                    return 0;
                }
            }
            return c.command(argc, argv);
        }
    }
    fail(std::string(argc >= 2 ? "unknown command '" + std::string(argv[1]) + "'\n" : "no command\n") + kUsage);
}

#ifdef _WIN32
// Arguments arrive as UTF-16 and are handled as UTF-8, like on Linux.
int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; i++) {
        const wchar_t* w = wargv[i];
        args.push_back(utf16_to_utf8(std::u16string(w, w + wcslen(w))));
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return run(argc, argv.data());
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
