// What this packer is: its version and the launcher stubs it carries. Two
// packers of one identity make the same outputs from the same inputs.
#pragma once

#include <stddef.h>

#include <string>

extern const char kVersion[];

// The stub of the console or the GUI launcher, as carried inside the packer.
const unsigned char* launcher_stub(bool console, size_t* bytes);

// One line of text naming the version and a checksum of each stub.
std::string packer_identity();
