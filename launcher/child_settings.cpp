#include "launcher/child_settings.h"

#include <windows.h>
#include <stdlib.h>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "launcher/command_line.h"  // kChildCommandLineMaxUnits
#include "launcher/quote.h"
#include "paths/template.h"
#include "paths/template_rules.h"
#include "payload/format.h"
#include "payload/launch_settings.h"

enum : size_t { kTextCapacityUnits = 32768 };

static wunit g_fixed_arguments[kTextCapacityUnits];
// "NAME=VALUE" each, expanded; allocated once, kept to the end.
static wunit** g_variables = nullptr;
static size_t g_variable_count = 0;

static const char kArgumentTooLong[] =
    "Error, an argument the executable was built with does not fit the command line once expanded";
static const char kVariableTooLong[] = "Error, a variable the executable was built with is too long once expanded";

// Room enough for text with every placeholder at its longest (a path, or
// a number or id far shorter), so that the expansion never overflows.
static size_t expansion_room(const wunit* text) {
    size_t room = wide_length(text) + 1;
    for (const wunit* p = text; *p != 0;) {
        TemplatePart part;
        next_template_part(p, &part);
        if (part.found) room += kPathCapacityUnits;
        p = part.next;
    }
    return room;
}

// text expanded into a new buffer; nullptr when it cannot be (reported by
// the caller with what).
static wunit* expanded(const wunit* text) {
    size_t room = expansion_room(text);
    wunit* out = static_cast<wunit*>(malloc(room * sizeof(wunit)));
    if (out == nullptr) report_error(kMessageNoMemory);
    if (!expand_path_template(out, text, room)) {
        free(out);
        return nullptr;
    }
    return out;
}

void expand_child_settings(const wunit* unpacked_dir, const wunit* own_path) {
    set_unpacked_dir(unpacked_dir);
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(kLaunchSettingsResourceId),
                                   MAKEINTRESOURCEA(kPayloadResourceType));
    if (resource == nullptr) return;
    HGLOBAL loaded = LoadResource(nullptr, resource);
    const unsigned char* data = loaded != nullptr ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
    LaunchSettings settings;
    if (!read_launch_settings(data, data != nullptr ? SizeofResource(nullptr, resource) : 0, &settings))
        report_error(kMessageDecode);
    static wunit text[kTextCapacityUnits];
    size_t at = kLaunchSettingsHeadBytes;
    // The launcher's own path comes before them, and the user's arguments
    // after them (which may still not fit: the overflow report then).
    size_t used = quoted_argument_units(own_path);
    for (uint32_t i = 0; i < settings.arguments; i++) {
        if (!next_launch_text(&settings, &at, text, kTextCapacityUnits)) report_error(kMessageDecode);
        wunit* argument = expanded(text);
        if (argument == nullptr) report_expand_failure(text);
        // Quoted, it must still fit whole, or the child would get a cut one.
        used += 1 + quoted_argument_units(argument);
        if (used > kChildCommandLineMaxUnits) report_error_at(kArgumentTooLong, text);
        wide_append_unit(g_fixed_arguments, kTextCapacityUnits, ' ', "the child's command line");
        append_quoted_argument(g_fixed_arguments, kTextCapacityUnits, argument);
        free(argument);
    }
    g_variables = static_cast<wunit**>(calloc(settings.variables + 1, sizeof(wunit*)));
    if (g_variables == nullptr) report_error(kMessageNoMemory);
    for (uint32_t i = 0; i < settings.variables; i++) {
        if (!next_launch_text(&settings, &at, text, kTextCapacityUnits)) report_error(kMessageDecode);
        wunit* variable = expanded(text);
        if (variable == nullptr) report_expand_failure(text);
        if (wide_length(variable) >= kTextCapacityUnits) report_error_at(kVariableTooLong, text);
        g_variables[g_variable_count++] = variable;
    }
}

const wunit* child_fixed_arguments() { return g_fixed_arguments; }

void set_child_variables() {
    for (size_t i = 0; i < g_variable_count; i++) {
        wunit* equals = g_variables[i];
        while (*equals != 0 && *equals != '=') equals++;
        if (*equals == 0 || equals == g_variables[i]) report_error(kMessageDecode);
        *equals = 0;
        SetEnvironmentVariableW(g_variables[i], equals + 1);
        *equals = '=';
    }
}
