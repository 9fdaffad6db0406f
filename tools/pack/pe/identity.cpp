#include "tools/pack/pe/identity.h"

#include <stdio.h>

#include "payload/checksum.h"

const char kVersion[] = "1.2.0";

extern "C" const unsigned char vortel_stub_gui[], vortel_stub_gui_end[];
extern "C" const unsigned char vortel_stub_console[], vortel_stub_console_end[];

const unsigned char* launcher_stub(bool console, size_t* bytes) {
    *bytes = (size_t)((console ? vortel_stub_console_end : vortel_stub_gui_end) -
                      (console ? vortel_stub_console : vortel_stub_gui));
    return console ? vortel_stub_console : vortel_stub_gui;
}

// The stubs decide the executable's bytes as much as the version does: a
// packer rebuilt with a changed launcher keeps its version number.
std::string packer_identity() {
    size_t gui_bytes = 0, console_bytes = 0;
    const unsigned char* gui = launcher_stub(false, &gui_bytes);
    const unsigned char* console = launcher_stub(true, &console_bytes);
    char text[96];
    snprintf(text, sizeof text, "%s %08x %08x", kVersion, (unsigned)crc32_of(gui, gui_bytes),
             (unsigned)crc32_of(console, console_bytes));
    return text;
}
