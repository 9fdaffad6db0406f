// --depfile: a Make-style list of what output was made from, so that a
// build system rebuilds it when any of those files changes.
#pragma once

#include <filesystem>
#include <vector>

#include "tools/pack/run/inputs.h"
#include "tools/pack/io/output.h"

void write_depfile(const std::filesystem::path& depfile, const std::filesystem::path& output,
                   const std::vector<InputFile>& inputs, CommitMode mode);
