// vortel-pack: builds payloads and single-file executables, and lists,
// verifies and extracts them. This file only dispatches: each command has
// a file of its own (commands.h), and what they share has its own module
// (output, options, checks, messages).
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <string>
#include <vector>

#include "tools/pack/commands/commands.h"
#include "tools/pack/pe/child_settings.h"
#include "tools/pack/pe/identity.h"
#include "tools/pack/run/options.h"
#include "tools/pack/io/output.h"
#include "tools/pack/io/utf.h"

static const char kHelpText[] =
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
    "  info OUT.exe [--json]   what a built executable holds and how it starts; on Windows\n"
    "                  also the folders it uses for the current user, with their sizes\n"
    "  clean OUT.exe [--all-versions]   on Windows: removes this version's folders for the\n"
    "                  current user (with --all-versions, every version's), only what the\n"
    "                  launcher wrote and never a folder in use; status 1 names what stayed\n"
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
    "@PLACEHOLDERS@"
    "  --icon FILE.ico   the executable's icon (default: the main program's)\n"
    "  --version-info KEY=VALUE   the executable's version information, over or beside the\n"
    "                    main program's (repeatable): CompanyName, ProductName,\n"
    "                    FileDescription, FileVersion, ProductVersion, LegalCopyright,\n"
    "                    OriginalFilename, InternalName, Comments, ...; FILEVERSION and\n"
    "                    PRODUCTVERSION (1.2.3.4) the numbers Explorer shows (a FileVersion or\n"
    "                    ProductVersion text such as 2.1 sets them too). The default folder\n"
    "                    follows CompanyName and ProductName\n"
    "  --app-name NAME   the application's name: its default folder and which folders are its\n"
    "                    other versions (default: CompanyName\\ProductName of the main program,\n"
    "                    followed by the output's name when that begins with neither the\n"
    "                    product nor the main program's name: tsc.exe on node.exe)\n"
    "  --arg TEXT        an argument placed before the user's own (repeatable), with the\n"
    "                    template's placeholders and {UNPACKED_DIR}, the folder unpacked into:\n"
    "                    --main node.exe --arg {UNPACKED_DIR}\\app.js\n"
    "  --env NAME=VALUE  a variable set for the program (repeatable), with the same\n"
    "                    placeholders\n"
    "  --console         a console-subsystem launcher (default: the main program's subsystem)\n"
    "  --gui             a GUI-subsystem launcher whatever the main program is\n"
    "  --progress        the GUI launcher shows a progress window, with Cancel, when unpacking\n"
    "                    takes longer than 0.7 s (default: no window)\n"
    "  --error-dialog    the GUI launcher shows a failed start's report in a message box when\n"
    "                    its output goes nowhere (default: no dialog)\n"
    "  --check-files M   how a start checks the files already unpacked: listing (default: their\n"
    "                    size, time and identity from the folders' listings, reading only\n"
    "                    files that differ) or content (every file's CRC-32 at every start)\n"
    "  --cache-override M  what may move {CACHE_DIR} when the executable starts: all (default:\n"
    "                    the machine policy, the user's policy, then VORTEL_ONEFILE_CACHE_DIR),\n"
    "                    machine (the machine policy alone; the default for a main program\n"
    "                    that asks for administrator rights) or none\n"
    "  --no-payload      a launcher without payload (for tests; needs --template)\n"
    "\n"
    "Exit status: 0 success; 1 wrong use or unusable input; 2 a damaged payload (the\n"
    "launcher's own report); 128+N stopped by signal N (Ctrl+C: 130), its temporary\n"
    "files removed. Errors are one line on standard error.\n";

// The help, with the template's placeholders from their one table
// (paths/template_rules.h) where it says @PLACEHOLDERS@, wrapped under the
// option's text.
static void print_help() {
    std::string help = kHelpText;
    std::string lines, line = "                    placeholders";
    std::string list = placeholder_list(true);
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find(' ', at);
        std::string word = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.size() + 1 + word.size() > 90) {
            lines += line + "\n";
            line = "                   ";
        }
        line += " " + word;
        at = end == std::string::npos ? list.size() : end + 1;
    }
    lines += line + "\n";
    help.replace(help.find("@PLACEHOLDERS@"), 14, lines);
    fputs(help.c_str(), stdout);
}

static int run(int argc, char** argv) {
    install_output_cleanup();
    static const struct { const char* name; int (*command)(int, char**); } commands[] = {
        {"build", command_build}, {"create", command_create}, {"list", command_list},
        {"verify", command_verify}, {"extract", command_extract}, {"info", command_info},
        {"clean", command_clean},
    };
    if (argc >= 2) {
        std::string first = argv[1];
        if (first == "--help" || first == "-h" || first == "/?" || first == "help") {
            print_help();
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
                    print_help();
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
int main(int argc, char** argv) {
#ifdef __GLIBC__
    // Large buffers (the frames the compression workers hand over) come from
    // and go back to the system: otherwise glibc serves them from each
    // worker's own heap once one was freed, and memory grows with the folder.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    return run(argc, argv);
}
#endif
