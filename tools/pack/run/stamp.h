// --stamp: what a run that did the work read, to skip the next run when
// nothing changed.
#pragma once

#include <filesystem>
#include <vector>

#include "tools/pack/run/inputs.h"

// True when the stamp file holds the same arguments (argv from the command
// on), the output as that run left it, and every file and folder it read
// unchanged (present or not, size, last write), by a packer of the same
// identity, with the depfile (empty for none) as that run left it.
bool stamp_is_current(const std::filesystem::path& stamp, int argc, char** argv, const std::filesystem::path& output,
                      const std::filesystem::path& depfile);

// Records them after a run that succeeded; the packer executable itself
// counts as read.
void write_stamp(const std::filesystem::path& stamp, int argc, char** argv, const std::filesystem::path& output,
                 const std::filesystem::path& depfile, const std::vector<InputFile>& inputs);
