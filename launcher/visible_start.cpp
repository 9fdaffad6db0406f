#include "launcher/visible_start.h"

#include <windows.h>

#include "diagnostics/report.h"
#include "folder/prepare.h"
#include "folder/prepare.h"
#include "paths/system_library.h"
#include "payload/stream.h"

// The few user32 and gdi32 functions these windows need, loaded from the
// system folder: the launcher imports neither DLL.
struct WindowFunctions {
    decltype(&::RegisterClassExW) RegisterClassExW;
    decltype(&::CreateWindowExW) CreateWindowExW;
    decltype(&::DefWindowProcW) DefWindowProcW;
    decltype(&::DestroyWindow) DestroyWindow;
    decltype(&::ShowWindow) ShowWindow;
    decltype(&::UpdateWindow) UpdateWindow;
    decltype(&::GetMessageW) GetMessageW;
    decltype(&::TranslateMessage) TranslateMessage;
    decltype(&::DispatchMessageW) DispatchMessageW;
    decltype(&::PostMessageW) PostMessageW;
    decltype(&::PostQuitMessage) PostQuitMessage;
    decltype(&::SetTimer) SetTimer;
    decltype(&::InvalidateRect) InvalidateRect;
    decltype(&::BeginPaint) BeginPaint;
    decltype(&::EndPaint) EndPaint;
    decltype(&::FillRect) FillRect;
    decltype(&::GetSysColorBrush) GetSysColorBrush;
    decltype(&::DrawTextW) DrawTextW;
    decltype(&::DrawIconEx) DrawIconEx;
    decltype(&::LoadImageW) LoadImageW;
    decltype(&::LoadCursorW) LoadCursorW;
    decltype(&::GetSystemMetrics) GetSystemMetrics;
    decltype(&::EnableWindow) EnableWindow;
    decltype(&::GetDlgItem) GetDlgItem;
    decltype(&::SendMessageW) SendMessageW;
    decltype(&::SystemParametersInfoW) SystemParametersInfoW;
    decltype(&::MessageBoxW) MessageBoxW;
    decltype(&::CreateFontIndirectW) CreateFontIndirectW;
    decltype(&::SelectObject) SelectObject;
    decltype(&::SetBkMode) SetBkMode;
};

static WindowFunctions g_ui;

// False when any function is missing (no windowing on this system).
static bool load_window_functions() {
    static int loaded = 0;  // 0 not tried, 1 loaded, -1 missing
    if (loaded != 0) return loaded > 0;
#define VORTEL_LOAD(dll, name)                                                                  \
    g_ui.name = reinterpret_cast<decltype(g_ui.name)>(system_function(dll, #name));            \
    if (g_ui.name == nullptr) {                                                                  \
        loaded = -1;                                                                             \
        return false;                                                                            \
    }
#define VORTEL_USER32(name) VORTEL_LOAD(L"user32.dll", name)
    VORTEL_USER32(RegisterClassExW) VORTEL_USER32(CreateWindowExW) VORTEL_USER32(DefWindowProcW)
    VORTEL_USER32(DestroyWindow) VORTEL_USER32(ShowWindow) VORTEL_USER32(UpdateWindow)
    VORTEL_USER32(GetMessageW) VORTEL_USER32(TranslateMessage) VORTEL_USER32(DispatchMessageW)
    VORTEL_USER32(PostMessageW) VORTEL_USER32(PostQuitMessage) VORTEL_USER32(SetTimer)
    VORTEL_USER32(InvalidateRect) VORTEL_USER32(BeginPaint) VORTEL_USER32(EndPaint) VORTEL_USER32(FillRect)
    VORTEL_USER32(GetSysColorBrush) VORTEL_USER32(DrawTextW) VORTEL_USER32(DrawIconEx)
    VORTEL_USER32(LoadImageW) VORTEL_USER32(LoadCursorW) VORTEL_USER32(GetSystemMetrics)
    VORTEL_USER32(EnableWindow) VORTEL_USER32(GetDlgItem) VORTEL_USER32(SendMessageW) VORTEL_USER32(SystemParametersInfoW)
    VORTEL_USER32(MessageBoxW)
    VORTEL_LOAD(L"gdi32.dll", CreateFontIndirectW)
    VORTEL_LOAD(L"gdi32.dll", SelectObject)
    VORTEL_LOAD(L"gdi32.dll", SetBkMode)
#undef VORTEL_USER32
#undef VORTEL_LOAD
    loaded = 1;
    return true;
}

// The application's name: ProductName, else FileDescription, of the
// executable's own version information (the main program's, which the
// packer copied), else its file name without ".exe".
static const wchar_t* application_name() {
    static wchar_t name[256];
    if (name[0] != 0) return name;
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
    HGLOBAL loaded = found != nullptr ? LoadResource(nullptr, found) : nullptr;
    const wchar_t* block = loaded != nullptr ? static_cast<const wchar_t*>(LockResource(loaded)) : nullptr;
    size_t units = found != nullptr ? SizeofResource(nullptr, found) / sizeof(wchar_t) : 0;
    // A String block is its header (three units), its key ending in 0,
    // padding to 4 bytes, then the value ending in 0.
    static const wchar_t* const keys[] = {L"ProductName", L"FileDescription"};
    for (const wchar_t* key : keys) {
        size_t key_units = wcslen(key);
        for (size_t at = 0; block != nullptr && name[0] == 0 && at + key_units + 2 < units; at++) {
            if (wcsncmp(block + at, key, key_units) != 0 || block[at + key_units] != 0) continue;
            size_t value = at + key_units + 1;
            if (value % 2 != 0) value++;
            size_t n = 0;
            while (value + n < units && block[value + n] != 0 && n + 1 < 256) {
                name[n] = block[value + n];
                n++;
            }
            name[n] = 0;
        }
        if (name[0] != 0) return name;
    }
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return wcscpy(name, L"Application");
    const wchar_t* base = path + length;
    while (base > path && base[-1] != '\\') base--;
    size_t n = 0;
    for (; base[n] != 0 && n + 1 < 256; n++) name[n] = base[n];
    if (n > 4 && _wcsicmp(name + n - 4, L".exe") == 0) n -= 4;
    name[n] = 0;
    return name;
}

// The executable's first icon group (the application's).
static BOOL CALLBACK take_first_icon(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) {
    *reinterpret_cast<HICON*>(found) = static_cast<HICON>(
        g_ui.LoadImageW(GetModuleHandleW(nullptr), name, IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR));
    return FALSE;
}

static HICON application_icon() {
    HICON icon = nullptr;
    EnumResourceNamesW(nullptr, MAKEINTRESOURCEW(14), take_first_icon, reinterpret_cast<LONG_PTR>(&icon));
    return icon;
}

// ---- The message box of a report that goes nowhere.

static bool stream_goes_somewhere(bool to_stderr) {
    HANDLE handle = GetStdHandle(to_stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    // A file, a pipe or a console takes the text; anything else drops it.
    return GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

static void pass_ended();

static void show_report_dialog(int status, bool to_stderr, const char* text) {
    // A pass that fails ends here: its progress window goes before anything
    // else is shown, so that the box is not left behind it.
    pass_ended();
    // The user who cancelled needs no box telling them so.
    if (status == kCancelledStatus) return;
    if (stream_goes_somewhere(to_stderr) || !load_window_functions()) return;
    wchar_t message[4096];
    int units = MultiByteToWideChar(CP_ACP, 0, text, -1, message, 4096);
    if (units <= 0) return;
    while (units > 1 && (message[units - 2] == '\n' || message[units - 2] == '\r')) message[--units - 1] = 0;
    // The box waits for a person, who may be away for hours: the folder's
    // lock goes first, so that no other start of the application waits
    // behind it. The next start in repairs what this one left half done.
    let_go_of_folder_lock();
    g_ui.MessageBoxW(nullptr, message, application_name(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void enable_error_dialog() { set_report_notice(show_report_dialog); }

// ---- The progress window.

enum : UINT {
    kWindowWidth = 440,
    kWindowHeight = 150,
    kRepaintTimer = 1,
    kRepaintMs = 100,
    kCancelButton = 100,
    kCloseWindow = WM_APP + 1,
};

struct Progress {
    const PayloadStream* stream;
    HANDLE pass_ended;  // set by the main thread when the pass returns
    HANDLE thread;
    HWND window;
    HICON icon;
    HFONT font;
    volatile LONG cancelled;
};

static Progress g_progress;

static void paint(HWND window) {
    PAINTSTRUCT paint_info;
    HDC dc = g_ui.BeginPaint(window, &paint_info);
    RECT all = {0, 0, kWindowWidth, kWindowHeight};
    g_ui.FillRect(dc, &all, g_ui.GetSysColorBrush(COLOR_BTNFACE));
    if (g_progress.font != nullptr) g_ui.SelectObject(dc, g_progress.font);
    g_ui.SetBkMode(dc, TRANSPARENT);
    if (g_progress.icon != nullptr) g_ui.DrawIconEx(dc, 16, 16, g_progress.icon, 32, 32, 0, nullptr, DI_NORMAL);
    const PayloadStream* stream = g_progress.stream;
    uint64_t done = 0, total = 0;
    payload_progress(stream, &done, &total);
    int percent = total > 0 ? (int)(done * 100 / total) : 0;
    // Put together by hand: wsprintfW would make user32 a static import.
    wchar_t line[320] = L"Cancelling...";
    if (!g_progress.cancelled) {
        wcscpy(line, L"Preparing ");
        wcsncat(line, application_name(), 255);
        wcscat(line, L": ");
        wchar_t digits[8];
        _itow(percent, digits, 10);
        wcscat(line, digits);
        wcscat(line, L"%");
    }
    RECT text = {60, 18, kWindowWidth - 16, 50};
    g_ui.DrawTextW(dc, line, -1, &text, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX);
    RECT frame = {60, 58, kWindowWidth - 24, 74};
    g_ui.FillRect(dc, &frame, g_ui.GetSysColorBrush(COLOR_BTNSHADOW));
    RECT inside = {frame.left + 1, frame.top + 1, frame.right - 1, frame.bottom - 1};
    g_ui.FillRect(dc, &inside, g_ui.GetSysColorBrush(COLOR_WINDOW));
    inside.right = inside.left + (LONG)((inside.right - inside.left) * (int64_t)percent / 100);
    g_ui.FillRect(dc, &inside, g_ui.GetSysColorBrush(COLOR_HIGHLIGHT));
    g_ui.EndPaint(window, &paint_info);
}

static void cancel(HWND window) {
    InterlockedExchange(&g_progress.cancelled, 1);
    HWND button = g_ui.GetDlgItem(window, kCancelButton);
    if (button != nullptr) g_ui.EnableWindow(button, FALSE);
    g_ui.InvalidateRect(window, nullptr, FALSE);
}

static LRESULT CALLBACK progress_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
    case WM_PAINT:
        paint(window);
        return 0;
    case WM_TIMER:
        g_ui.InvalidateRect(window, nullptr, FALSE);
        return 0;
    case WM_COMMAND:
        if (LOWORD(w) == kCancelButton) cancel(window);
        return 0;
    case WM_CLOSE:  // the window's own close box: the same as Cancel
        cancel(window);
        return 0;
    case kCloseWindow:
        g_ui.DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        g_ui.PostQuitMessage(0);
        return 0;
    }
    return g_ui.DefWindowProcW(window, message, w, l);
}

// The window's thread: makes the window hidden while the delay runs (making
// a first window can take a while, Wine's in particular), shows it once the
// delay is over (a pass that ends sooner shows nothing), and runs it until
// the main thread says the pass ended.
static DWORD WINAPI progress_thread(void*) {
    DWORD started = GetTickCount();
    if (!load_window_functions()) return 0;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    g_progress.icon = application_icon();
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    if (g_ui.SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        g_progress.font = g_ui.CreateFontIndirectW(&metrics.lfMessageFont);
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = progress_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = g_progress.icon;
    window_class.hCursor = g_ui.LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
    window_class.lpszClassName = L"VortelOnefileProgress";
    g_ui.RegisterClassExW(&window_class);
    int x = (g_ui.GetSystemMetrics(SM_CXSCREEN) - kWindowWidth) / 2;
    int y = (g_ui.GetSystemMetrics(SM_CYSCREEN) - kWindowHeight) / 2;
    HWND window = g_ui.CreateWindowExW(WS_EX_APPWINDOW, window_class.lpszClassName, application_name(),
                                       WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, x, y, kWindowWidth, kWindowHeight,
                                       nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 0;
    HWND button = g_ui.CreateWindowExW(0, L"BUTTON", L"Cancel", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON,
                                       kWindowWidth - 120, 80, 90, 26, window,
                                       reinterpret_cast<HMENU>((INT_PTR)kCancelButton), instance, nullptr);
    if (button != nullptr && g_progress.font != nullptr)
        g_ui.SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(g_progress.font), FALSE);
    g_progress.window = window;
    DWORD spent = GetTickCount() - started;
    DWORD rest = spent < kProgressDelayMs ? kProgressDelayMs - spent : 0;
    if (WaitForSingleObject(g_progress.pass_ended, rest) == WAIT_OBJECT_0) {
        g_ui.DestroyWindow(window);
    } else {
        g_ui.SetTimer(window, kRepaintTimer, kRepaintMs, nullptr);
        g_ui.ShowWindow(window, SW_SHOWNORMAL);
        g_ui.UpdateWindow(window);
        // The pass may have ended while the window was shown.
        if (WaitForSingleObject(g_progress.pass_ended, 0) == WAIT_OBJECT_0) g_ui.DestroyWindow(window);
    }
    MSG message;
    while (g_ui.GetMessageW(&message, nullptr, 0, 0) > 0) {
        g_ui.TranslateMessage(&message);
        g_ui.DispatchMessageW(&message);
    }
    return 0;
}

static void pass_started(const PayloadStream* stream) {
    g_progress.stream = stream;
    g_progress.pass_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_progress.pass_ended == nullptr) return;  // no window, nothing else changes
    g_progress.thread = CreateThread(nullptr, 256 * 1024, progress_thread, nullptr, 0, nullptr);
}

static void pass_ended() {
    if (g_progress.thread == nullptr) return;
    SetEvent(g_progress.pass_ended);
    // The window, if there is one, goes before the child starts.
    HWND window = g_progress.window;
    if (window != nullptr) g_ui.PostMessageW(window, kCloseWindow, 0, 0);
    WaitForSingleObject(g_progress.thread, INFINITE);
    CloseHandle(g_progress.thread);
    g_progress.thread = nullptr;
}

static bool g_progress_enabled = false;

void enable_progress_window() { g_progress_enabled = true; }

const PassWatch* progress_pass_watch() {
    static const PassWatch watch = {pass_started, pass_ended, &g_progress.cancelled};
    return g_progress_enabled ? &watch : nullptr;
}
