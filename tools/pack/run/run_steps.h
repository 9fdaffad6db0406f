// The steps create and build take around their work, in this order: the
// up-to-date check of a run with --stamp, then (after the work) what the
// run read recorded for the next run and for the build system.
#pragma once

#include <filesystem>
#include <vector>

#include "tools/pack/io/output.h"
#include "tools/pack/run/inputs.h"
#include "tools/pack/run/options.h"

// With --stamp: true (and "up to date: OUT" said) when the stamp shows
// nothing the run would read has changed since it last made output.
bool run_is_up_to_date(const PayloadOptions& options, int argc, char** argv, const std::filesystem::path& output,
                       const std::filesystem::path& depfile);

// After a run that made output (committed with mode): the depfile and the
// stamp, each when asked for, of inputs.
void record_run_inputs(const PayloadOptions& options, int argc, char** argv, const std::filesystem::path& output,
                       const std::filesystem::path& depfile, const std::vector<InputFile>& inputs, CommitMode mode);
