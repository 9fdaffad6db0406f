// The rules of the target template that the launcher (which expands it) and
// the packer (which refuses what the launcher could not use) must agree on:
// its placeholders, which of them vary between starts or versions, and what
// counts as an absolute target. Bytes only: builds natively too.
#pragma once

#include "common/wide.h"

enum Placeholder {
    kUnknown, kTemp, kProgram, kProgramBase, kProgramDir, kPid, kHome, kCacheDir, kTime, kPayloadId,
    // The folder the application was unpacked into: for the child's fixed
    // arguments and variables only, never in the template that names it.
    kUnpackedDir,
};

// The placeholder named name (without braces; ASCII letters in any case).
Placeholder placeholder_of(const wunit* name);

// The placeholders in the order texts list them (the packer's help and
// refusals): number i (below placeholder_count()) and its name.
size_t placeholder_count();
Placeholder placeholder_listed(size_t i, const char** name);

// Its value is known once the target is: arguments and variables for the
// child may hold it, a template may not.
bool placeholder_is_child_only(Placeholder which);

// Its value is an absolute path: a template may begin with it.
bool placeholder_is_absolute(Placeholder which);

// Its value differs at every start ({PID}, {TIME}): the folder is this
// start's alone.
bool placeholder_is_per_start(Placeholder which);

// Its value differs between starts or versions ({PID}, {TIME},
// {PAYLOAD_ID}): the folder has siblings of the same application.
bool placeholder_varies(Placeholder which);

// {CACHE_DIR}: its folder moves where the build lets a policy or the
// variable move it.
bool placeholder_is_cache_dir(Placeholder which);

// One step through a template, by the one rule every reader of templates
// follows: "{" opens a placeholder and "}" closes it; a "{" never closed
// before the next "{" or the end is dropped with the text after it; a "}"
// with none open is text. The part from `from` is the text up to
// literal_end, then, when found, the placeholder named by the units
// [name, name_end) (which: kUnknown for a name that is none), and the
// reading goes on at next. closed is false when the text ends in, or the
// step passed over, a "{" never closed.
struct TemplatePart {
    const wunit* literal_end;
    bool found;
    Placeholder which;
    const wunit* name;
    const wunit* name_end;
    bool closed;
    const wunit* next;
};

// The part of the template from `from` (not at its end).
void next_template_part(const wunit* from, TemplatePart* part);

// True when the template holds a placeholder with the property.
bool template_has(const wunit* template_text, bool (*property)(Placeholder));

// The placeholder the template begins with ("{NAME}..."), or kUnknown.
Placeholder first_placeholder(const wunit* template_text);

// "X:\..." or "\\server\...": a target anywhere else would depend on the
// folder or drive current when the program starts.
bool is_absolute_target(const wunit* path);
