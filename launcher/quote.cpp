// How the standard parsing splits a command line, and so how to quote:
//
// Arguments are separated by spaces and tabs outside double quotes. A double
// quote toggles quoting and is dropped. Backslashes are literal, except in a
// run that ends at a double quote: there 2k backslashes become k and the
// quote keeps its quoting role, while 2k+1 backslashes become k and a
// literal quote. (CommandLineToArgvW and the Microsoft C runtime's start-up
// parser agree on these rules; they differ only on a doubled quote inside
// quotes, which the form below never produces.)
//
// So an argument without space, tab, newline, vertical tab or quote passes
// unchanged, backslashes and all. Any other is put in quotes, with every
// backslash run that precedes a quote (or the closing quote) doubled and
// each quote escaped. An empty argument becomes "": written as nothing it
// would vanish and shift every later argument.
#include "launcher/quote.h"

static const char kWhat[] = "the child's command line";

static bool needs_quotes(const wunit* argument) {
    if (argument[0] == 0) return true;
    for (const wunit* p = argument; *p != 0; p++) {
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '"') return true;
    }
    return false;
}

static void append_backslashes(wunit* dst, size_t capacity_units, size_t count) {
    for (size_t i = 0; i < count; i++) wide_append_unit(dst, capacity_units, '\\', kWhat);
}

size_t quoted_argument_units(const wunit* argument) {
    if (!needs_quotes(argument)) return wide_length(argument);
    size_t units = 2;
    for (const wunit* p = argument;;) {
        size_t backslashes = 0;
        while (*p == '\\') {
            backslashes++;
            p++;
        }
        if (*p == 0) return units + 2 * backslashes;
        units += (*p == '"' ? 2 * backslashes + 1 : backslashes) + 1;
        p++;
    }
}

void append_quoted_argument(wunit* dst, size_t capacity_units, const wunit* argument) {
    if (!needs_quotes(argument)) {
        wide_append(dst, capacity_units, argument, kWhat);
        return;
    }
    wide_append_unit(dst, capacity_units, '"', kWhat);
    const wunit* p = argument;
    for (;;) {
        size_t backslashes = 0;
        while (*p == '\\') {
            backslashes++;
            p++;
        }
        if (*p == 0) {
            append_backslashes(dst, capacity_units, 2 * backslashes);
            break;
        }
        if (*p == '"') {
            append_backslashes(dst, capacity_units, 2 * backslashes + 1);
        } else {
            append_backslashes(dst, capacity_units, backslashes);
        }
        wide_append_unit(dst, capacity_units, *p, kWhat);
        p++;
    }
    wide_append_unit(dst, capacity_units, '"', kWhat);
}
