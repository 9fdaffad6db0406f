#include "payload/names.h"

static bool is_separator(wunit c) { return c == '\\' || c == '/'; }

bool entry_name_is_safe(const wunit* name) {
    if (name[0] == 0 || is_separator(name[0])) return false;
    size_t start = 0;  // first unit of the current component
    for (size_t i = 0;; i++) {
        wunit c = name[i];
        // A drive ("C:"), a device path ("\\?\", "\\.\") or a stream
        // ("file:stream") all need a colon or a leading separator.
        if (c == ':') return false;
        if (c == 0 || is_separator(c)) {
            size_t length = i - start;
            if (length == 0) return false;
            if (length == 1 && name[start] == '.') return false;
            if (length == 2 && name[start] == '.' && name[start + 1] == '.') return false;
            if (c == 0) return true;
            start = i + 1;
        }
    }
}
