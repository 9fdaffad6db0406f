// The packer's commands, one file each; argv[1] is the command's name.
//
// The packer's layers, each a folder of tools/pack/ and each using only
// those below it:
//   commands/   one file per command, dispatched by main.cpp
//   installed/  an executable's folders on Windows (info, clean), through
//               the launcher's own code
//   payload/    payloads: a folder's files collected (collect), packed
//               (pack_folder, written in frames on workers by
//               payload_writer), loaded (payload_file) and walked as the
//               launcher reads them (payload_check: list, verify, extract)
//   run/        what a run reads and writes: options, checks, stamp,
//               depfile, and the steps create and build share (run_steps)
//   pe/         the executable: the PE reader and writer, the application's
//               face and name, version information, the launch settings and
//               the placeholders of its texts, the launcher stubs it carries
//   io/         output files (temporary, commit, clean-up), messages, UTF
//
// Adding a command, `vortel-pack NAME`:
//   1. commands/NAME.cpp with `int command_NAME(int argc, char** argv)`,
//      declared below; it parses its own arguments (run/options.h helps)
//      and reports through io/output.h's fail() (status 1) or the
//      launcher's reports (status 2, a damaged payload);
//   2. its line in main.cpp's table of commands, and its usage line in
//      run/options.cpp (kUsage) and in main.cpp's help;
//   3. the file in CMakeLists.txt's list for vortel-pack;
//   4. the README's command list and docs/packer.md;
//   5. a test in tests/pack/ (test_pack_cli.py for its output and
//      refusals).
#pragma once

int command_build(int argc, char** argv);
int command_create(int argc, char** argv);
int command_list(int argc, char** argv);
int command_verify(int argc, char** argv);
int command_extract(int argc, char** argv);
int command_info(int argc, char** argv);
int command_clean(int argc, char** argv);
