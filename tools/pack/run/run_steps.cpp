#include "tools/pack/run/run_steps.h"

#include <stdio.h>

#include "tools/pack/io/files.h"
#include "tools/pack/io/messages.h"
#include "tools/pack/run/depfile.h"
#include "tools/pack/run/stamp.h"

bool run_is_up_to_date(const PayloadOptions& options, int argc, char** argv, const std::filesystem::path& output,
                       const std::filesystem::path& depfile) {
    if (options.stamp == nullptr || !stamp_is_current(path_arg(options.stamp), argc, argv, output, depfile))
        return false;
    if (!is_quiet()) printf("up to date: %s\n", display(output).c_str());
    return true;
}

void record_run_inputs(const PayloadOptions& options, int argc, char** argv, const std::filesystem::path& output,
                       const std::filesystem::path& depfile, const std::vector<InputFile>& inputs, CommitMode mode) {
    if (options.depfile != nullptr) write_depfile(path_arg(options.depfile), output, inputs, mode);
    if (options.stamp != nullptr) write_stamp(path_arg(options.stamp), argc, argv, output, depfile, inputs);
}
