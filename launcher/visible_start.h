// What a person sees of a start, in a GUI launcher built to show it: a
// progress window while a slow pass runs, and a message box for a report
// that goes nowhere. Both use only DLLs loaded from the system folder
// (user32, gdi32), loaded when first needed; a launcher built without the
// options never loads them.
#pragma once

// From now on, a report whose stream has no usable handle (a start from
// Explorer) is also shown in a message box titled with the application's
// name, and the launcher ends with the report's status once it is closed.
void enable_error_dialog();

// From now on, a full unpacking pass that has run for kProgressDelayMs
// shows a window: the application's icon and name, a bar by the share of
// the payload's compressed bytes decoded, and Cancel, which stops the pass
// at the next entry boundary (status 4, no child). The window is gone before
// the pass returns.
void enable_progress_window();

enum : unsigned long { kProgressDelayMs = 700 };

// What the unpacking pass tells the progress window, once it is enabled;
// nullptr otherwise.
struct PassWatch;
const PassWatch* progress_pass_watch();
