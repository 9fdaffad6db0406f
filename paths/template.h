// Expansion of the target-directory template.
//
// The template is fixed at build time: literal text with placeholders in
// braces, matched without regard to case:
//   {TEMP}          the temporary folder               (trailing "\" removed)
//   {PROGRAM}       the launcher's own full path
//   {PROGRAM_BASE}  the same, less a final ".exe"
//   {PROGRAM_DIR}   the same, cut at its last "\"
//   {PID}           VORTEL_ONEFILE_PARENT, else the process id
//   {HOME}          the user's profile folder          (trailing "\" removed)
//   {CACHE_DIR}     the user's local application data, or the folder a
//                   policy or VORTEL_ONEFILE_CACHE_DIR names where the
//                   build allows (set_cache_override; trailing "\" removed)
//   {TIME}          VORTEL_ONEFILE_START, else the system time (then stored there)
//   {PAYLOAD_ID}    16 lower-case hexadecimal digits of the payload's 64-bit
//                   hash (set_payload_id): one folder per version
//   {UNPACKED_DIR}  the folder the application was unpacked into
//                   (set_unpacked_dir), for the child's fixed arguments and
//                   variables; a template cannot hold it
#pragma once

#include <stddef.h>

#include "common/wide.h"
#include "paths/known_folders.h"

// Expands template_text into output (capacity in units). Returns false for
// an unknown placeholder, a placeholder name of 1024 units or more, literal
// template text that does not fit the output, or a system value that cannot
// be had whole; output is then undefined. An inserted value that does not fit
// the output is a fatal error.
bool expand_path_template(wunit* output, const wunit* template_text, size_t capacity_units);

enum : size_t { kPayloadIdUnits = 16 };

// The value {PAYLOAD_ID} expands to; set before any expansion.
void set_payload_id(unsigned long long id);

// The value {UNPACKED_DIR} expands to (kept, not copied); until it is set,
// expanding it fails.
void set_unpacked_dir(const wunit* folder);

// What may move {CACHE_DIR} (paths/known_folders); all unless set.
// *source, once a template with {CACHE_DIR} was expanded, says what did.
void set_cache_override(CacheOverride override_mode);
CacheSource cache_folder_source();

// The executable {PROGRAM} names: the launcher itself unless set (a tool
// that expands another executable's template sets its path).
void set_program_path(const wunit* path);

// Appends id as {PAYLOAD_ID} writes it.
void append_payload_id(wunit* out, size_t capacity_units, unsigned long long id);

// Whether name, one folder name, is what the template's last component
// gives for another start or another version: {PID} and {TIME} stand for
// any decimal number, {PAYLOAD_ID} for any 16 hexadecimal digits, other
// text for itself in any case. False when that component holds none of
// these three, or any other placeholder (whose value is the same for every
// start), or a "{" never closed.
bool name_fits_last_component(const wunit* template_text, const wunit* name);

// The folder a start of the template uses (kPathCapacityUnits units): the
// template's expansion, with "/" read as the separator it was meant as
// (Windows takes both, directory creation and the lock only "\"). Only an
// absolute path ("X:\..." or "\\server\...") is a target: anything else
// would put the application's files wherever the current folder or drive
// happens to be when it starts. False for any other. The launcher and the
// packer's info and clean both ask here.
bool expand_target_folder(wunit* target, const wunit* template_text);

// The shortenings of {PROGRAM_BASE} and {PROGRAM_DIR}, applied in place.
void strip_exe_suffix(wunit* text);
void cut_at_last_backslash(wunit* text);
