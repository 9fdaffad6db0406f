// The packer's commands, one file each; argv[1] is the command's name.
#pragma once

int command_build(int argc, char** argv);
int command_create(int argc, char** argv);
int command_list(int argc, char** argv);
int command_verify(int argc, char** argv);
int command_extract(int argc, char** argv);
int command_info(int argc, char** argv);
int command_clean(int argc, char** argv);
