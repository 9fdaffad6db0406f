// libFuzzer target: quoting arguments for a command line. The input is cut
// into arguments (UTF-16 units, split at 0xFFFF), they are quoted and joined
// as the launcher does, and an independent splitter following the standard
// parsing rules, and the launcher's own, must give every argument back
// unchanged. The input read as a raw line must split without a fault.
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "diagnostics/report.h"
#include "launcher/quote.h"
#include "launcher/split.h"

typedef std::vector<wunit> Units;

static jmp_buf g_overflow;

static void on_report(int, bool, const char*) { longjmp(g_overflow, 1); }

// Splits a command line the way CommandLineToArgvW and the C runtime do for
// arguments after the first: blanks separate outside quotes; a run of n
// backslashes before a quote gives n/2 backslashes, and the quote is literal
// when n is odd, else it toggles quoting; other backslashes are literal.
static std::vector<Units> split(const wunit* line) {
    std::vector<Units> args;
    const wunit* p = line;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (*p == 0) return args;
        Units arg;
        bool quoted = false;
        while (*p != 0 && (quoted || (*p != ' ' && *p != '\t'))) {
            size_t backslashes = 0;
            while (*p == '\\') {
                backslashes++;
                p++;
            }
            if (*p == '"') {
                arg.insert(arg.end(), backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg.push_back('"');
                } else {
                    quoted = !quoted;
                }
                p++;
            } else {
                arg.insert(arg.end(), backslashes, '\\');
                if (*p != 0 && (quoted || (*p != ' ' && *p != '\t'))) arg.push_back(*p++);
            }
        }
        args.push_back(arg);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Units> args(1);
    for (size_t i = 0; i + 1 < size; i += 2) {
        wunit unit = (wunit)(data[i] | data[i + 1] << 8);
        if (unit == 0xFFFF) {
            args.emplace_back();
        } else if (unit != 0) {
            args.back().push_back(unit);
        }
    }
    static wunit line[kCommandLineCapacityUnits];
    line[0] = 0;
    set_report_hook(on_report);
    if (setjmp(g_overflow) != 0) {
        set_report_hook(nullptr);
        return 0;  // too long for the buffer: refused before any write
    }
    for (size_t i = 0; i < args.size(); i++) {
        Units arg = args[i];
        arg.push_back(0);
        if (i > 0) wide_append_unit(line, kCommandLineCapacityUnits, ' ', "the child's command line");
        append_quoted_argument(line, kCommandLineCapacityUnits, arg.data());
    }
    set_report_hook(nullptr);
    if (split(line) != args) __builtin_trap();
    // The launcher's own splitter gives them back too, behind a program
    // name; and takes any raw line without reading past it.
    Units program_line = {'p', ' '};
    program_line.insert(program_line.end(), line, line + wide_length(line));
    program_line.push_back(0);
    wunit** argv = nullptr;
    size_t argc = split_command_line(program_line.data(), &argv);
    if (argv == nullptr || argc != args.size() + 1) __builtin_trap();
    for (size_t i = 0; i < args.size(); i++) {
        if (Units(argv[i + 1], argv[i + 1] + wide_length(argv[i + 1])) != args[i]) __builtin_trap();
    }
    free(argv);
    Units raw;
    for (size_t i = 0; i + 1 < size; i += 2) {
        wunit unit = (wunit)(data[i] | data[i + 1] << 8);
        if (unit != 0) raw.push_back(unit);
    }
    raw.push_back(0);
    argc = split_command_line(raw.data(), &argv);
    if (argv == nullptr || argc == 0 || argv[argc] != nullptr) __builtin_trap();
    free(argv);
    return 0;
}
