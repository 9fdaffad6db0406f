// --arg and --env: what the child gets besides the user's arguments, checked
// at build time and stored as the executable's launch settings
// (payload/launch_settings.h).
#pragma once

#include <string>
#include <vector>

#include "tools/pack/pe/pe_reader.h"

// Refuses, in one line, an argument or variable a start could not use: not
// UTF-8, an unknown placeholder or a "{" never closed, a variable without
// a name ("NAME=VALUE"), arguments that could not fit a command line.
void check_child_settings(const std::vector<std::string>& args, const std::vector<std::string>& env);

// Adds the launch settings resource when there are any.
void add_child_settings(std::vector<Resource>* resources, const std::vector<std::string>& args,
                        const std::vector<std::string>& env);

// The settings an executable's resources hold (none without the resource);
// false for a damaged one.
bool read_child_settings(const std::vector<Resource>& resources, std::vector<std::string>* args,
                         std::vector<std::string>* env);

// Every "{...}" of text (what option gave) a placeholder the launcher
// expands, none nested in another or never closed: the launcher would drop
// such text. In a template (in_template), none that only the child's
// arguments and variables may hold ({UNPACKED_DIR}). Ends the run in one
// line otherwise.
void check_placeholders(const char* option, const std::u16string& text, bool in_template);

// The placeholders a template may hold (in_template) or the child's texts,
// as "{CACHE_DIR} {HOME} ...", from the one table (paths/template_rules.h).
std::string placeholder_list(bool in_template);
