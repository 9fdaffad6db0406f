// Report forms that carry system error codes and wide paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/report.h"
#include "tests/common/report_capture.h"

// The expected wording is asked of the running system, so the comparison does not rest on a fixed
// text.
TEST(Reports, SystemErrorFormsWithAndWithoutSystemText) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the call stores a pointer to memory of its own in text, hence the cast
    // of its address; LocalFree must release it once it has been copied. No arguments are passed,
    // so inserts are left unexpanded.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                   nullptr, ERROR_FILE_NOT_FOUND, 1033, (LPSTR)&text, 0, nullptr);
    ASSERT_NE(text, nullptr);
    std::string system_text = text;
    LocalFree(text);
    // One line: the system's own line end is dropped.
    while (!system_text.empty() && (system_text.back() == '\n' || system_text.back() == '\r' || system_text.back() == ' '))
        system_text.pop_back();

    CapturedReport r = CAPTURE_REPORT(report_system_error("Error, couldn't launch child", ERROR_FILE_NOT_FOUND););
    EXPECT_EQ(r.text, "Error, couldn't launch child ([Error 2] " + system_text + ")\n");
    EXPECT_TRUE(r.to_stderr);
    EXPECT_EQ(r.status, 2);

    // A code the system has no text for still shows its number.
    r = CAPTURE_REPORT(report_system_error("Error, couldn't launch child", 0x2000ffff););
    // 0x2000ffff is 536936447 in decimal. Bit 29 is set aside for codes that applications define,
    // so no system message uses it.
    EXPECT_EQ(r.text, "Error, couldn't launch child ([Error 536936447] no system text for this code)\n");
    // Codes print as signed decimals. The first 20 characters run through the closing bracket;
    // what follows depends on whether the system knows the code, so it is not compared.
    r = CAPTURE_REPORT(report_system_error("Error, x", -5););
    EXPECT_EQ(r.text.substr(0, 20), "Error, x ([Error -5]");
    r = CAPTURE_REPORT(report_system_error_at("Error, couldn't unpack file to target path.", ERROR_DISK_FULL,
                                              L"C:\\t\\big.bin"););
    EXPECT_EQ(r.text.find('\n'), r.text.size() - 1) << r.text;
    const std::string tail = "): 'C:\\t\\big.bin'\n";
    EXPECT_EQ(r.text.substr(r.text.size() - tail.size()), tail) << r.text;
}

// These whole texts hold while no folder advice is set; with it, an open failure may gain a
// further sentence.
TEST(Reports, PathForms) {
    CapturedReport r = CAPTURE_REPORT(report_open_failure(L"C:\\dir\\file.dll"););
    EXPECT_EQ(r.text, "Error, failed to open 'C:\\dir\\file.dll' for writing.\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.to_stderr);
    r = CAPTURE_REPORT(report_expand_failure(L"{FOO}\\runtime"););
    EXPECT_EQ(r.text, "Error, couldn't runtime expand spec '{FOO}\\runtime'.\n");
    EXPECT_EQ(r.status, kAbnormalEndStatus);
    EXPECT_TRUE(r.to_stderr);
}

// A start that cannot write its folder, or may not run programs there, says
// which folder and what moves it; other failures stay as they were.
TEST(Reports, FolderFailuresSayWhatMovesTheFolder) {
    static const char kHint[] = "the variable V";
    static const char kUnwritable[] = " The folder 'C:\\c\\app' cannot be written; move it to one that can be with the variable V.\n";
    static const char kBlocked[] = " A policy blocks programs in 'C:\\c\\app'; move the folder to one the policy allows with the variable V.\n";
    // launching picks the report form, and one code can differ between the two: access denied
    // earns the folder advice when writing but none when launching. A null hint means that no
    // variable moves the folder, which changes the wording of the advice.
    struct Case {
        const char* what;
        bool launching;
        long code;
        const char* hint;
        const char* tail;  // nullptr: no advice
    } cases[] = {
        {"access denied", false, ERROR_ACCESS_DENIED, kHint, kUnwritable},
        {"read-only medium", false, ERROR_WRITE_PROTECT, kHint, kUnwritable},
        {"full disk", false, ERROR_DISK_FULL, kHint, kUnwritable},
        {"quota", false, 1295, kHint, kUnwritable},
        {"missing drive", false, ERROR_PATH_NOT_FOUND, kHint, kUnwritable},
        {"held file", false, ERROR_SHARING_VIOLATION, kHint, nullptr},
        {"blocked by policy", true, ERROR_ACCESS_DISABLED_BY_POLICY, kHint, kBlocked},
        {"blocked by code integrity", true, 4551, kHint, kBlocked},
        {"launch denied otherwise", true, ERROR_ACCESS_DENIED, kHint, nullptr},
        {"nothing moves it", false, ERROR_ACCESS_DENIED, nullptr,
         " The folder 'C:\\c\\app' cannot be written; the executable was built to use that folder alone.\n"},
    };
    for (const Case& c : cases) {
        // The reports take no hint as an argument; they use what was set here, so each case sets
        // its own first.
        set_folder_advice(L"C:\\c\\app", c.hint);
        CapturedReport r = c.launching ? CAPTURE_REPORT(report_system_error("Error, couldn't launch child", c.code);)
                                       : CAPTURE_REPORT(report_system_error_at("Error, x.", c.code, L"C:\\c\\app\\f"););
        // Without advice the text must stop at the form's own ending, a bracket for a launch and
        // the path's closing quote otherwise; advice would end in a full stop.
        std::string tail = c.tail != nullptr ? c.tail : (c.launching ? ")\n" : "'\n");
        // Ends the test on a shorter text, for which the subtraction below would wrap and substr
        // would throw.
        ASSERT_GE(r.text.size(), tail.size()) << c.what;
        EXPECT_EQ(r.text.substr(r.text.size() - tail.size()), tail) << c.what << ": " << r.text;
        EXPECT_EQ(r.text.find('\n'), r.text.size() - 1) << c.what;
    }
    // The open failure takes its code from the failed call.
    set_folder_advice(L"C:\\c\\app", kHint);
    // report_open_failure has no code parameter, so the last error must be set right before it,
    // with no call between that could replace it.
    SetLastError(ERROR_WRITE_PROTECT);
    CapturedReport r = CAPTURE_REPORT(report_open_failure(L"C:\\c\\app\\f.dll"););
    EXPECT_EQ(r.text, std::string("Error, failed to open 'C:\\c\\app\\f.dll' for writing.") + kUnwritable);
    // Cleared so that reports in later tests come without this folder's advice.
    set_folder_advice(nullptr, nullptr);
}
