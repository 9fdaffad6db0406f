// Template expansion against the real system values.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>
#include <process.h>
#include <stdlib.h>

#include <string>

#include "paths/environment.h"
#include "paths/known_folders.h"
#include "paths/template.h"
#include "tests/common/report_capture.h"
#include "tests/common/win_process.h"

// Expected values come from other sources than the expander's own calls:
// the variables Windows sets for every process, and the C runtime.
static std::wstring env_value(const wchar_t* name) {
    // Reads the C runtime's own copy of the environment, which SetEnvironmentVariableW does not
    // change. The text for a missing variable makes a comparison fail instead of building a string
    // from null.
    const wchar_t* value = _wgetenv(name);
    return value != nullptr ? value : L"(unset)";
}

static std::wstring without_trailing_backslashes(std::wstring s) {
    while (!s.empty() && s.back() == L'\\') s.pop_back();
    return s;
}

static std::wstring program() {
    // Resolves argv[0] against the current directory, so the result is a full path even when the
    // test was started by a relative one.
    wchar_t full[4096];
    return _wfullpath(full, __wargv[0], 4096) != nullptr ? full : L"(none)";
}

// nullptr unsets the variable.
static void set_env(const wchar_t* name, const wchar_t* value) { SetEnvironmentVariableW(name, value); }

// Outcome of one expansion. A plain failure has ok false and no report; a fatal one has the report
// filled in. The text stays empty in both.
struct Expansion {
    bool ok = false;
    std::wstring text;
    CapturedReport report;
};

static Expansion expand(const std::wstring& template_text, size_t capacity = kPathCapacityUnits) {
    // Shared by all calls and overwritten by each, so the text is copied into the result. A
    // capacity passed in must not exceed this array.
    static wunit out[kPathCapacityUnits + 1];
    Expansion e;
    // The assignment is part of the captured code: if the expansion does not return, ok keeps its
    // initial false.
    e.report = CAPTURE_REPORT(e.ok = expand_path_template(out, template_text.c_str(), capacity););
    if (e.ok && !e.report.reported) e.text = out;
    return e;
}

TEST(PathTemplate, Table) {
    std::wstring temp = without_trailing_backslashes(env_value(L"TEMP"));
    std::wstring cache = env_value(L"LOCALAPPDATA");
    std::wstring home = env_value(L"USERPROFILE");
    std::wstring self = program();
    std::wstring pid = std::to_wstring(_getpid());
    // Takes off the four units of ".exe", so the test program must have been started with that
    // suffix in argv[0]. C:\t\a.exe gives the base C:\t\a and the directory C:\t.
    std::wstring base = self.substr(0, self.size() - 4);
    std::wstring dir = self.substr(0, self.rfind(L'\\'));
    // An open brace without its end swallows text: "a{b" gives "a", and in "{x{PID}" the second
    // brace starts the name anew, so only the number is left. Unknown, empty and overlong names
    // fail without a report. An empty parent variable counts as unset.
    struct Case {
        std::wstring template_text;
        const wchar_t* parent;  // VORTEL_ONEFILE_PARENT, nullptr for unset
        bool ok;
        std::wstring expected;
    } cases[] = {
        {L"{CACHE_DIR}\\Quillbeam\\runtime", nullptr, true, cache + L"\\Quillbeam\\runtime"},
        {L"{cache_dir}\\x", nullptr, true, cache + L"\\x"},
        {L"{Temp}\\x", nullptr, true, temp + L"\\x"},
        {L"{HOME}", nullptr, true, home},
        {L"{PROGRAM}", nullptr, true, self},
        {L"{PROGRAM_BASE}.log", nullptr, true, base + L".log"},
        {L"{program_dir}\\data", nullptr, true, dir + L"\\data"},
        {L"run-{PID}-x", nullptr, true, L"run-" + pid + L"-x"},
        {L"run-{PID}-x", L"", true, L"run-" + pid + L"-x"},
        {L"run-{PID}-x", L"4242", true, L"run-4242-x"},
        {L"plain\\text", nullptr, true, L"plain\\text"},
        {L"a}b", nullptr, true, L"a}b"},
        {L"a{b", nullptr, true, L"a"},
        {L"{x{PID}", nullptr, true, pid},
        {L"{FOO}\\x", nullptr, false, L""},
        {L"{}", nullptr, false, L""},
        {L"{" + std::wstring(1023, L'N') + L"}", nullptr, false, L""},
        {L"{" + std::wstring(1024, L'N') + L"}", nullptr, false, L""},
        {L"{" + std::wstring(1024, L'N') + L"}x", nullptr, false, L""},
        {L"{" + std::wstring(5000, L'N') + L"}", nullptr, false, L""},
    };
    for (const Case& c : cases) {
        // Set for each row, also to unset it, or the rows after "4242" would still expand {PID} to
        // that number.
        set_env(L"VORTEL_ONEFILE_PARENT", c.parent);
        Expansion e = expand(c.template_text);
        // Cut to 60 units, so a failure does not print a name of 5000 letters.
        std::string label = narrow(c.template_text.substr(0, 60));
        EXPECT_FALSE(e.report.reported) << label << ": " << e.report.text;
        EXPECT_EQ(e.ok, c.ok) << label;
        if (c.ok) {
            EXPECT_EQ(e.text, c.expected) << label;
        }
    }
    set_env(L"VORTEL_ONEFILE_PARENT", nullptr);
}

TEST(PathTemplate, InheritedValuesThatAreNotNumbersAreFatal) {
    struct Case { const wchar_t* variable; const wchar_t* placeholder; } cases[] = {
        {L"VORTEL_ONEFILE_PARENT", L"{PID}"},
        {L"VORTEL_ONEFILE_START", L"{TIME}"},
    };
    for (const Case& c : cases) {
        // The value ends up in a path, so it must be digits from end to end. Taken as it is,
        // "..\x" would lead out of C:\cache; a sign, a leading space or trailing letters are
        // refused as well.
        for (const wchar_t* value : {L"12a", L"-1", L"..\\x", L" 1"}) {
            set_env(c.variable, value);
            Expansion e = expand(std::wstring(L"C:\\cache\\") + c.placeholder);
            EXPECT_EQ(e.report.text, "Error, " + narrow(c.variable) + " is not a decimal number.\n")
                << narrow(value);
            EXPECT_EQ(e.report.status, kAbnormalEndStatus);
        }
        // Removed before the next case and the next test, where the bad value would be fatal
        // again.
        set_env(c.variable, nullptr);
    }
}

TEST(PathTemplate, TimeIsTakenOnceAndInherited) {
    // Without an inherited value the expander has to take the time itself.
    set_env(L"VORTEL_ONEFILE_START", nullptr);
    Expansion e = expand(L"{TIME}|{time}");
    ASSERT_TRUE(e.ok);
    // Both placeholders must give the same number, so the part before the bar is enough to rebuild
    // the whole text.
    std::wstring first = e.text.substr(0, e.text.find(L'|'));
    EXPECT_EQ(e.text, first + L"|" + first);
    EXPECT_GT(std::stoull(first), 130000000000000000ull);  // after 2012 in 100 ns units since 1601
    // A later expansion in the same process repeats the first time instead of reading the clock
    // again.
    EXPECT_EQ(expand(L"{TIME}").text, first);
    // A child (such as a launcher started by the application) inherits it.
    ProcessResult r = run_process(test_program_dir() + L"\\template_probe.exe", L"probe {TIME}");
    EXPECT_EQ(r.out, narrow(first) + "\n");
    // A value in the variable wins even after this process has taken a time of its own.
    set_env(L"VORTEL_ONEFILE_START", L"777");
    EXPECT_EQ(expand(L"t{TIME}").text, L"t777");
    set_env(L"VORTEL_ONEFILE_START", nullptr);
}

TEST(PathTemplate, CapacityExactAndOneUnitLess) {
    // GetTempPathW gives the folder with one final backslash.
    std::wstring temp_raw = without_trailing_backslashes(env_value(L"TEMP")) + L"\\";
    std::wstring cache = env_value(L"LOCALAPPDATA");
    std::wstring self = program();
    // Values of known length make the sizes below countable, each with one unit for the
    // terminator: "{PID}\ab" is 5 + 3 + 1 = 9 and "x{TIME}" is 1 + 3 + 1 = 5. {TEMP} needs room
    // for the final backslash and {PROGRAM_DIR} for the whole program path, although the results
    // are shorter, because the cutting is done in the buffer.
    set_env(L"VORTEL_ONEFILE_PARENT", L"12345");
    set_env(L"VORTEL_ONEFILE_START", L"777");
    // What fits in exactly `fits` units; with one unit less the expansion
    // either fails (the template's own text, or a system call that refuses to
    // cut its value) or is fatal.
    struct Case { std::wstring template_text; size_t fits; bool fails_softly; } cases[] = {
        {L"abcdef", 7, true},
        {L"{PID}\\ab", 9, true},
        {L"{PID}", 6, false},
        {L"x{TIME}", 5, false},
        {L"{CACHE_DIR}", cache.size() + 1, false},
        {L"{TEMP}", temp_raw.size() + 1, true},
        {L"{PROGRAM}", self.size() + 1, true},
        {L"{PROGRAM_DIR}", self.size() + 1, true},
    };
    for (const Case& c : cases) {
        std::string label = narrow(c.template_text);
        Expansion e = expand(c.template_text, c.fits);
        EXPECT_TRUE(e.ok && !e.report.reported) << label << " in " << c.fits << ": " << e.report.text;
        // The same template with one unit less proves that the size above is the exact limit, not
        // merely enough.
        e = expand(c.template_text, c.fits - 1);
        // A soft failure returns false and leaves the decision to the caller, so no report may
        // appear. The other rows must end with the report about the buffer.
        if (c.fails_softly) {
            EXPECT_FALSE(e.ok) << label;
            EXPECT_FALSE(e.report.reported) << label;
        } else {
            EXPECT_EQ(e.report.text, "Error, the expanded path does not fit its buffer.\n") << label;
        }
    }
    set_env(L"VORTEL_ONEFILE_PARENT", nullptr);
    set_env(L"VORTEL_ONEFILE_START", nullptr);
}

TEST(PathTemplate, ProgramShortenings) {
    // The suffix counts in either case and only at the very end, so "d.exe" as a folder name
    // stays. ".ex" is too short to match, while ".exe" leaves an empty string. Without a backslash
    // there is nothing to cut, and "app.exe" stays whole as the directory.
    struct Case { std::wstring in, base, dir; } cases[] = {
        {L"C:\\d\\APP.EXE", L"C:\\d\\APP", L"C:\\d"},
        {L"C:\\d\\app.Exe", L"C:\\d\\app", L"C:\\d"},
        {L"C:\\d\\app", L"C:\\d\\app", L"C:\\d"},
        {L"app.exe", L"app", L"app.exe"},
        {L".ex", L".ex", L".ex"},
        {L".exe", L"", L".exe"},
        {L"C:\\d.exe\\x", L"C:\\d.exe\\x", L"C:\\d.exe"},
    };
    for (const Case& c : cases) {
        wchar_t base[64], dir[64];
        // Both functions shorten the string in place, so each needs its own copy. The longest
        // input has 12 units and fits easily.
        wcscpy(base, c.in.c_str());
        wcscpy(dir, c.in.c_str());
        strip_exe_suffix(base);
        cut_at_last_backslash(dir);
        EXPECT_EQ(std::wstring(base), c.base) << narrow(c.in);
        EXPECT_EQ(std::wstring(dir), c.dir) << narrow(c.in);
    }
}

TEST(PathTemplate, ProgramBaseOfRealProgramNames) {
    std::wstring dir = without_trailing_backslashes(env_value(L"TEMP")) + L"\\vortel-names";
    // The result is not checked, because the folder may be left from an earlier run; if it is
    // really missing, the copy below fails.
    CreateDirectoryW(dir.c_str(), nullptr);
    std::wstring probe = test_program_dir() + L"\\template_probe.exe";
    struct Case { std::wstring name, expected; } cases[] = {
        {L"APP.EXE", L"APP"},
        {L"app", L"app"},
    };
    for (const Case& c : cases) {
        std::wstring copy = dir + L"\\" + c.name;
        ASSERT_TRUE(CopyFileW(probe.c_str(), copy.c_str(), FALSE));
        // The command line names the program "x", yet the result must hold the copy's full path.
        // So {PROGRAM_BASE} has to come from the running file, not from argv[0].
        ProcessResult r = run_process(copy, L"x {PROGRAM_BASE}");
        EXPECT_EQ(r.out, narrow(dir + L"\\" + c.expected) + "\n") << narrow(c.name);
        // Each copy has to go before the folder can, since RemoveDirectoryW removes only an empty
        // one.
        DeleteFileW(copy.c_str());
    }
    RemoveDirectoryW(dir.c_str());
}

TEST(Environment, GetAndSet) {
    // Includes a letter outside ASCII to show that values keep their full 16-bit units, while the
    // names are plain char strings.
    const wunit value[] = {'v', 0x00e9, 0};
    env_set("VORTEL_TEST_VARIABLE", value);
    wunit* got = env_get("VORTEL_TEST_VARIABLE");
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(wide_equal(got, value));
    // The returned value is the caller's own allocation and must be freed.
    free(got);
    // An empty value reads back as nullptr, just like a variable that was never set, so callers
    // need only one test for "no value".
    const wunit empty[] = {0};
    env_set("VORTEL_TEST_VARIABLE", empty);
    EXPECT_EQ(env_get("VORTEL_TEST_VARIABLE"), nullptr);
    SetEnvironmentVariableW(L"VORTEL_TEST_VARIABLE", nullptr);
    EXPECT_EQ(env_get("VORTEL_TEST_VARIABLE"), nullptr);
    // An overlong name is reported instead of being cut, since a cut name would look up a
    // different variable.
    CapturedReport r = CAPTURE_REPORT(env_get("A_NAME_OF_FORTY_CHARACTERS_IS_ONE_TOO_LONG"););
    EXPECT_EQ(r.text, "Error, an environment variable name does not fit its buffer.\n");
}

// Which folder names beside the target are other starts' or versions'.
TEST(PathTemplate, NamesThatFitTheLastComponent) {
    // Literal text matches in either case, a number needs at least one digit, and PAYLOAD_ID takes
    // exactly 16 hex digits. In "{PID}1" the number must leave the last digit to the literal:
    // "4421" splits into 442 and 1, while "442" has no final 1. Only the last component counts,
    // and it must hold something that varies, so "C:\{PID}\app" fits no name.
    struct Case { const wchar_t* template_text; const wchar_t* name; bool fits; } cases[] = {
        {L"C:\\runs\\{PID}", L"4242", true},
        {L"C:\\runs\\{PID}", L"7", true},
        {L"C:\\runs\\{PID}", L"", false},
        {L"C:\\runs\\{PID}", L"42a", false},
        {L"C:\\runs\\{PID}", L"123456789012345678901", false},  // 21 digits
        {L"C:\\runs\\app-{pid}", L"APP-17", true},
        {L"C:\\runs\\app-{PID}", L"app-", false},
        {L"C:\\runs\\app-{PID}", L"other-17", false},
        {L"C:\\runs\\{PID}1", L"4421", true},   // the literal digit after the number
        {L"C:\\runs\\{PID}1", L"442", false},
        {L"C:/runs/{TIME}-x", L"133000000000000000-x", true},
        {L"C:\\runs\\{PID}-{TIME}", L"12-34", true},
        {L"C:\\apps\\{PAYLOAD_ID}", L"0123456789abcdef", true},
        {L"C:\\apps\\{PAYLOAD_ID}", L"0123456789ABCDEF", true},
        {L"C:\\apps\\{PAYLOAD_ID}", L"0123456789abcde", false},
        {L"C:\\apps\\{PAYLOAD_ID}", L"0123456789abcdeg", false},
        {L"C:\\apps\\{PAYLOAD_ID}", L"0123456789abcdef0", false},
        {L"C:\\apps\\v{PAYLOAD_ID}.d", L"v0123456789abcdef.D", true},
        // Nothing varies, or something that is the same for every start.
        {L"C:\\apps\\fixed", L"fixed", false},
        {L"C:\\{PID}\\app", L"app", false},
        {L"C:\\apps\\{PROGRAM_BASE}-{PID}", L"x-1", false},
        {L"C:\\apps\\{PID", L"1", false},
        {L"C:\\apps\\{FOO}", L"1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(name_fits_last_component(c.template_text, c.name), c.fits)
            << "template " << std::string(c.template_text, c.template_text + wcslen(c.template_text)).c_str()
            << ", name " << std::string(c.name, c.name + wcslen(c.name)).c_str();
    }
}

// {HOME} and {CACHE_DIR} come without the shell's DLL, and agree with
// SHGetFolderPathW: with the shell's own setting as the system left it,
// changed, missing or relative, and with USERPROFILE missing or relative.
TEST(KnownFolders, AgreeWithTheShellWhateverItsSettingsSay) {
    // This is the real setting of the current user, so it is saved first and put back at the end.
    // The one ASSERT comes before anything is changed; the EXPECT checks do not leave the
    // function, so a mismatch still reaches the restoring code.
    static const wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key), ERROR_SUCCESS);
    wchar_t saved[MAX_PATH];
    // The size goes in as the room in the buffer and comes out as the bytes read. Size and type
    // are both kept, so the value can be written back exactly as it was.
    DWORD saved_bytes = sizeof saved, saved_type = 0;
    bool had = RegQueryValueExW(key, L"Local AppData", nullptr, &saved_type, reinterpret_cast<BYTE*>(saved),
                                &saved_bytes) == ERROR_SUCCESS;
    std::wstring saved_profile = env_value(L"USERPROFILE");
    struct Case {
        const wchar_t* what;
        const wchar_t* setting;  // nullptr: the value removed
        const wchar_t* profile;  // nullptr: USERPROFILE unset
    } cases[] = {
        {L"as the system left it", had ? saved : nullptr, saved_profile.c_str()},
        {L"moved", L"%USERPROFILE%\\Moved Local Data", saved_profile.c_str()},
        {L"missing", nullptr, nullptr},
        {L"relative", L"relative\\data", L"relative\\home"},
    };
    for (const Case& c : cases) {
        // Deleting a value that is not there fails harmlessly, so the result is not needed.
        if (c.setting == nullptr) {
            RegDeleteValueW(key, L"Local AppData");
        } else {
            // The expandable type is what lets %USERPROFILE% in the text be resolved. The size is
            // in bytes with the terminator: "relative\data" is (13 + 1) * 2 = 28.
            RegSetValueExW(key, L"Local AppData", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(c.setting),
                           (DWORD)((wcslen(c.setting) + 1) * sizeof(wchar_t)));
        }
        // Must come before the expansion below, which reads %USERPROFILE% from this process's
        // environment.
        SetEnvironmentVariableW(L"USERPROFILE", c.profile);
        // The shell answers only for a folder that is there.
        if (c.setting != nullptr) {
            wchar_t expanded[MAX_PATH];
            // The call returns the length with the terminator, or 0 on failure. Subtracting 1
            // turns 0 into the largest unsigned number, so one comparison rejects both a failure
            // and a text too long for the buffer.
            if (ExpandEnvironmentStringsW(c.setting, expanded, MAX_PATH) - 1 < MAX_PATH - 1)
                CreateDirectoryW(expanded, nullptr);
        }
        for (KnownFolder which : {kProfileFolder, kLocalAppDataFolder}) {
            // Both start as empty strings because the functions append. When neither finds a
            // folder, the comparison below is then between two empty strings.
            wunit ours[MAX_PATH] = {0}, shell[MAX_PATH] = {0};
            bool found = append_known_folder(which, ours, MAX_PATH);
            bool shell_found = append_shell_folder(which, shell, MAX_PATH);
            // Finding nothing is a valid answer too, as long as both sides agree on it.
            EXPECT_EQ(found, shell_found) << narrow(c.what);
            EXPECT_EQ(std::wstring(ours), std::wstring(shell)) << narrow(c.what) << (which == kProfileFolder ? " profile" : " local data");
        }
    }
    // Written back with the saved type and size, not as the type used for the cases. If there was
    // no value before, the one a case left behind is removed.
    if (had) {
        RegSetValueExW(key, L"Local AppData", 0, saved_type, reinterpret_cast<const BYTE*>(saved), saved_bytes);
    } else {
        RegDeleteValueW(key, L"Local AppData");
    }
    SetEnvironmentVariableW(L"USERPROFILE", saved_profile.c_str());
    RegCloseKey(key);
}
