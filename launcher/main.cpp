// The launcher's entry point and its whole run: prepare the environment,
// find the attached payload, unpack it into the target directory, start the
// first file as the child with the launcher's arguments and handles, wait,
// and end with the child's exit status.
#include <windows.h>
#include <stdlib.h>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "launcher/child_settings.h"
#include "launcher/command_line.h"
#include "launcher/launch_options.h"
#include "launcher/maintenance.h"
#include "launcher/start_child.h"
#include "launcher/supervise.h"
#include "launcher/visible_start.h"
#include "paths/environment.h"
#include "paths/system_library.h"
#include "paths/template.h"
#include "paths/template_rules.h"
#include "folder/prepare.h"
#include "folder/end_of_start.h"
#include "payload/format.h"

// The build's template, defined by the build of each single-file executable.
extern const wunit kTargetTemplate[];

static wunit g_target_directory[kPathCapacityUnits];
static wunit g_child_path[kPathCapacityUnits];
static wunit g_own_directory[kOwnPathCapacityUnits];

static void set_parent_variable() {
    wunit value[24] = {0};
    wide_append_decimal(value, 24, GetCurrentProcessId(), "the process id");
    env_set(kEnvParent, value);
}

static void set_directory_variable() {
    if (!own_module_path(g_own_directory, kOwnPathCapacityUnits)) report_overflow("the launcher's own path");
    cut_at_last_backslash(g_own_directory);
    env_set(kEnvDirectory, g_own_directory);
}

static bool expand_target_directory() { return expand_target_folder(g_target_directory, kTargetTemplate); }

// A start that cannot write its folder, or may not run programs there,
// says which folder it is and what would move it.
static void advise_on_folder_failures(CacheOverride cache_override) {
    const char* hint = nullptr;
    if (template_has(kTargetTemplate, placeholder_is_cache_dir)) {
        if (cache_override == kCacheOverrideAll)
            hint = "the variable VORTEL_ONEFILE_CACHE_DIR or the policy value CacheDir under "
                   "HKLM\\SOFTWARE\\Policies\\Vortel\\Onefile";
        else if (cache_override == kCacheOverrideMachine)
            hint = "the policy value CacheDir under HKLM\\SOFTWARE\\Policies\\Vortel\\Onefile";
    }
    set_folder_advice(g_target_directory, hint);
}

// Windows starts no program from a path of MAX_PATH units or more, whatever
// the manifests say (Wine's CreateProcessW refuses them too): said before
// the pass, which would otherwise write everything and then fail to start
// it. With room for the program, every other file fits the launcher's own
// paths (names have at most 1023 units); whether the application opens
// files past MAX_PATH is its own manifest's business.
enum : size_t { kProgramPathMostUnits = MAX_PATH - 1 };

static void check_room_for_program() {
    size_t units = wide_length(g_target_directory) + 1 + kTargetTemplate[kMainNameLengthUnit];
    if (kTargetTemplate[kMainNameLengthUnit] != 0 && units > kProgramPathMostUnits)
        report_folder_too_long(units, kProgramPathMostUnits);
}

// The payload resource, mapped with the image and read in place; nullptr
// (and 0) when there is none.
static const unsigned char* find_payload(DWORD* length) {
    const unsigned char* payload = nullptr;
    *length = 0;
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(kPayloadResourceId),
                                   MAKEINTRESOURCEA(kPayloadResourceType));
    if (resource == nullptr) return nullptr;
    HGLOBAL loaded = LoadResource(nullptr, resource);
    if (loaded != nullptr) payload = static_cast<const unsigned char*>(LockResource(loaded));
    if (payload != nullptr) *length = SizeofResource(nullptr, resource);
    return payload;
}

// The payload's hash names its version ({PAYLOAD_ID}, and the record).
// The packer stored it, so that a start whose folder is complete reads
// nothing of the payload; a full pass checks everything it decodes.
static uint64_t stored_payload_hash() {
    uint64_t hash = 0;
    for (size_t u = kPayloadIdSlotUnits; u > 0; u--)
        hash = hash << 16 | (uint16_t)kTargetTemplate[kPayloadIdUnit + u - 1];
    return hash;
}

// The child's command line and job, for the start of the child ahead and
// for its start. The job is named after the folder as its lock knows it,
// so it is opened under the lock or after it was taken.
static wunit* g_child_command_line = nullptr;
static const StartFolder* g_folder = nullptr;
static void* g_start_job = nullptr;
static bool g_start_job_opened = false;

static void* start_job() {
    if (!g_start_job_opened) g_start_job = open_start_job(g_folder);
    g_start_job_opened = true;
    return g_start_job;
}

static void begin_child(const wunit* child_path) { begin_child_ahead(child_path, g_child_command_line, start_job()); }

static const CheckOverlap kChildAhead = {begin_child, give_up_child_ahead};

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before anything can load a DLL by name.
    restrict_dll_search_to_system();
    set_damage_advice("The executable is damaged: download it or build it again.");
    if (run_maintenance_if_asked(kTargetTemplate, kTargetTemplate + kApplicationUnit)) return 0;
    unsigned options = kTargetTemplate[kLaunchOptionsUnit];
    if (options & kLaunchShowsErrorDialog) enable_error_dialog();
    if (options & kLaunchShowsProgress) enable_progress_window();
    set_parent_variable();

    DWORD payload_length = 0;
    const unsigned char* payload = find_payload(&payload_length);
    uint64_t hash = stored_payload_hash();
    set_payload_id(hash);
    CacheOverride cache_override = cache_override_of(options);
    set_cache_override(cache_override);
    bool expanded = expand_target_directory();
    if (expanded) advise_on_folder_failures(cache_override);

    // The order of these checks decides which report a broken executable
    // gives: expansion first, then the handler, then the payload.
    if (!expanded) report_expand_failure(kTargetTemplate);
    if (!install_console_control_handler()) report_error(kMessageSignalHandler);
    if (!payload_has_magic(payload, payload_length)) report_error(kMessageNoPayload);
    check_room_for_program();
    expand_child_settings(g_target_directory, own_path());

    // A folder of this start alone ({PID}, {TIME}) goes when the child ends,
    // and one a killed start left behind at a later start's end; with
    // {PAYLOAD_ID}, unused folders of other versions go at each start's end.
    bool per_start = template_has(kTargetTemplate, placeholder_is_per_start);
    bool has_siblings = template_has(kTargetTemplate, placeholder_varies);
    StartFolder folder = {};
    folder.path = g_target_directory;
    folder.application = kTargetTemplate + kApplicationUnit;
    folder.check_content = (options & kLaunchChecksContent) != 0;
    folder.sibling_template = has_siblings ? kTargetTemplate : nullptr;
    folder.overlap = &kChildAhead;
    // What the child is started with is settled before the folder is, so
    // that a warm start can create it while its check runs.
    set_directory_variable();
    env_set(kEnvOriginalArgv0, __wargv[0]);
    set_child_variables();
    g_child_command_line = build_child_command_line();
    g_folder = &folder;
    prepare_target_directory(&folder, payload, payload_length, hash, g_child_path, progress_pass_watch());

    HANDLE child = start_child(g_child_path, g_child_command_line, start_job());
    publish_child(child);
    // What needs the application gone is a maintenance run's, started now
    // while the application starts, so that the launcher's end is the
    // application's.
    unsigned work = end_work(&folder, per_start);
    bool handed = work != 0 && start_maintenance(g_target_directory, work);
    if (handed) hand_over_end(&folder, work);
    // Without a run, other versions' folders go while the application runs,
    // as the run would remove them; the rest follows its end.
    else maintain_other_folders(g_target_directory, work, folder.sibling_template, folder.application);

    // The launcher's status is the child's: one it cannot read is said, never
    // made up (a 1 here would look like the application's own failure).
    DWORD status = 0;
    if (WaitForSingleObject(child, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(child, &status))
        report_system_error(kMessageChildStatus, (long)GetLastError());
    withdraw_child();
    CloseHandle(child);
    // Silent: the status is the child's whatever clean-up achieves.
    if (handed) leave_target_directory(&folder);
    else release_target_directory(&folder, per_start);
    return (int)status;
}
