// vortel-pack create: the payload of an application folder, main program
// first, then every other regular file sorted by UTF-16 name
// (tools/pack/payload/pack_folder.h writes it).
#include <stdio.h>

#include <chrono>
#include <filesystem>

#include "tools/pack/commands/commands.h"
#include "tools/pack/io/files.h"
#include "tools/pack/io/messages.h"
#include "tools/pack/io/output.h"
#include "tools/pack/payload/pack_folder.h"
#include "tools/pack/payload/payload_check.h"
#include "tools/pack/run/checks.h"
#include "tools/pack/run/options.h"
#include "tools/pack/run/run_steps.h"

namespace fs = std::filesystem;

int command_create(int argc, char** argv) {
    PayloadOptions o;
    set_default_payload_options(&o);
    for (int i = 2; i < argc; i++) {
        if (!parse_payload_option(argc, argv, &i, &o)) fail_unexpected(argv[i], i + 1 == argc);
    }
    if (o.app_dir == nullptr || o.main_name == nullptr || o.output == nullptr)
        fail(std::string("missing arguments\n") + kUsage);
    fs::path output = path_arg(o.output);
    OutputChecks checks;
    checks.app_dir = path_arg(o.app_dir);
    checks.main_program = checks.app_dir / check_app_dir(checks.app_dir, o.main_name);
    if (o.depfile != nullptr) checks.depfile = path_arg(o.depfile);
    if (o.stamp != nullptr) checks.stamp = path_arg(o.stamp);
    checks.force = o.force;
    check_output(output, checks);
    if (run_is_up_to_date(o, argc, argv, output, checks.depfile)) return 0;
    // Written under a temporary name and moved into place, so that a failed
    // run never leaves a partial payload under the requested name.
    auto started = std::chrono::steady_clock::now();
    fs::path temporary;
    PackSummary summary = pack_folder_beside(o, output, &temporary);
    if (o.verify) verify_payload_file(temporary);
    // With a stamp, an output that comes out the same keeps its time.
    CommitMode mode = o.stamp != nullptr ? kKeepIdentical : kReplace;
    commit_temporary(temporary, output, mode);
    record_run_inputs(o, argc, argv, output, checks.depfile, summary.inputs, mode);
    print_summary(summary.files, summary.input_bytes, summary.payload_bytes, output,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return 0;
}
