#include "launcher/split.h"

#include <stdlib.h>

static bool is_blank(wunit c) {
    return c == ' ' || c == '\t';
}

// The program's name at *s: to the closing quote when quoted, else to the
// first blank. Writes it to out (when not nullptr) and moves *s past it.
static size_t take_program(const wunit** s, wunit* out) {
    const wunit* p = *s;
    size_t units = 0;
    if (*p == '"') {
        for (p++; *p != 0 && *p != '"'; p++) {
            if (out != nullptr) out[units] = *p;
            units++;
        }
        if (*p == '"') p++;
    } else {
        for (; *p != 0 && !is_blank(*p); p++) {
            if (out != nullptr) out[units] = *p;
            units++;
        }
    }
    *s = p;
    return units;
}

// The arguments after the program, from s: counted, and written to out
// (each ending in a 0 unit, their starts into starts) when out is not
// nullptr. Returns their number.
static size_t take_arguments(const wunit* s, wunit* out, wunit** starts) {
    while (is_blank(*s)) s++;
    if (*s == 0) return 0;
    size_t count = 1;
    size_t at = 0;          // units written
    size_t backslashes = 0; // in the run just written
    unsigned quotes = 0;    // quoting state: odd while quoted
    if (out != nullptr) starts[0] = out;
    while (*s != 0) {
        if (is_blank(*s) && quotes == 0) {
            if (out != nullptr) out[at] = 0;
            at++;
            backslashes = 0;
            while (is_blank(*s)) s++;
            if (*s == 0) return count;
            if (out != nullptr) starts[count] = out + at;
            count++;
        } else if (*s == '\\') {
            if (out != nullptr) out[at] = '\\';
            at++;
            backslashes++;
            s++;
        } else if (*s == '"') {
            // The run of backslashes before it halves; an odd one's last
            // makes the quote literal.
            at -= backslashes / 2;
            if (backslashes % 2 == 1) {
                at--;
                if (out != nullptr) out[at] = '"';
                at++;
            } else {
                quotes++;
            }
            backslashes = 0;
            for (s++; *s == '"'; s++) {
                if (++quotes == 3) {
                    if (out != nullptr) out[at] = '"';
                    at++;
                    quotes = 0;
                }
            }
            if (quotes == 2) quotes = 0;
        } else {
            if (out != nullptr) out[at] = *s;
            at++;
            backslashes = 0;
            s++;
        }
    }
    if (out != nullptr) out[at] = 0;
    return count;
}

size_t split_command_line(const wunit* line, wunit*** argv) {
    const wunit* rest = line;
    size_t program_units = take_program(&rest, nullptr);
    size_t count = 1 + take_arguments(rest, nullptr, nullptr);
    // Every argument is at most as long as its source, and each ends in
    // one 0 unit.
    size_t line_units = wide_length(line);
    size_t pointer_bytes = (count + 1) * sizeof(wunit*);
    void* block = malloc(pointer_bytes + (line_units + count + 1) * sizeof(wunit));
    *argv = static_cast<wunit**>(block);
    if (block == nullptr) return 0;
    wunit** starts = static_cast<wunit**>(block);
    wunit* text = reinterpret_cast<wunit*>(static_cast<unsigned char*>(block) + pointer_bytes);
    rest = line;
    starts[0] = text;
    take_program(&rest, text);
    text[program_units] = 0;
    take_arguments(rest, text + program_units + 1, starts + 1);
    starts[count] = nullptr;
    return count;
}
