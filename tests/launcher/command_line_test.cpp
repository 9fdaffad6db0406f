// The child's command line under Windows' own parsers: CommandLineToArgvW
// and the C runtime's split in a real child process.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "launcher/quote.h"
#include "launcher/split.h"
#include "tests/common/win_process.h"

typedef std::vector<std::wstring> Args;

static std::wstring join_quoted(const Args& args) {
    static wunit line[kCommandLineCapacityUnits];
    line[0] = 0;
    for (size_t i = 0; i < args.size(); i++) {
        if (i > 0) wide_append_unit(line, kCommandLineCapacityUnits, ' ', "test");
        append_quoted_argument(line, kCommandLineCapacityUnits, args[i].c_str());
    }
    return line;
}

static Args split_with_shell(const std::wstring& line) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    Args out(argv, argv + argc);
    LocalFree(argv);
    return out;
}

static std::string hex(const std::wstring& s) {
    std::string out;
    char h[8];
    for (wchar_t c : s) {
        snprintf(h, sizeof h, "%04x", (unsigned)c);
        out += h;
    }
    return out;
}

static std::wstring unhex(const std::string& s) {
    std::wstring out;
    for (size_t i = 0; i + 4 <= s.size(); i += 4) out.push_back((wchar_t)std::stoul(s.substr(i, 4), nullptr, 16));
    return out;
}

// The "arg" lines of the echo child, decoded.
static Args echoed_args(const std::string& out) {
    Args args;
    size_t pos = 0;
    while ((pos = out.find("arg ", pos)) != std::string::npos) {
        size_t end = out.find('\n', pos);
        args.push_back(unhex(out.substr(pos + 4, end - pos - 4)));
        pos = end;
    }
    return args;
}

static std::string describe(const Args& args) {
    std::string s;
    for (const std::wstring& a : args) s += "[" + hex(a) + "] ";
    return s;
}

static Args random_args(std::mt19937* rng, const std::wstring& argv0) {
    static const std::vector<std::wstring> pieces = {
        L"a", L"bc", L" ", L"\t", L"\n", L"\v", L"\"", L"\\", L"\\\\", L"\\\"", L"\u00e9", L"\U0001F600", L"x y"};
    Args args = {argv0};
    int count = (*rng)() % 6;
    for (int i = 0; i < count; i++) {
        std::wstring arg;
        int length = (*rng)() % 6;  // 0 gives an empty argument
        for (int k = 0; k < length; k++) arg += pieces[(*rng)() % pieces.size()];
        args.push_back(arg);
    }
    return args;
}

TEST(ChildCommandLine, RandomArgumentsComeBackUnchanged) {
    std::wstring echo = test_program_dir() + L"\\echo_child.exe";
    std::mt19937 rng(20261215);
    for (int round = 0; round < 300; round++) {
        Args args = random_args(&rng, echo);
        std::wstring line = join_quoted(args);
        ASSERT_EQ(split_with_shell(line), args) << "round " << round << ": " << describe(args);
        // Every tenth list also goes through a real child's C runtime.
        if (round % 10 == 0) {
            ProcessResult r = run_process(echo, line);
            ASSERT_EQ(echoed_args(r.out), args) << "round " << round << ": " << describe(args) << "\n" << r.out;
        }
    }
}

static Args probe(const std::wstring& application, const std::wstring& command_line, ProcessResult* result) {
    *result = run_process(application, command_line);
    std::string out = result->out.substr(0, result->out.find('\n'));
    return split_with_shell(unhex(out));
}

TEST(ChildCommandLine, LauncherPathReplacesArgumentZero) {
    // A copy of the probe in a folder with a space in its name.
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring dir = std::wstring(temp) + L"vortel probe dir";
    CreateDirectoryW(dir.c_str(), nullptr);
    std::wstring copy = dir + L"\\probe copy.exe";
    ASSERT_TRUE(CopyFileW((test_program_dir() + L"\\cmdline_probe.exe").c_str(), copy.c_str(), FALSE));

    struct Case { std::wstring command_line; Args rest; } cases[] = {
        {L"probe", {}},
        {L"..\\somewhere\\else.exe report.pdf", {L"report.pdf"}},
        {L"\"shortcut name\" \"my file.txt\" \"\" a\\\\b \"c\\\\\\\"d\"", {L"my file.txt", L"", L"a\\\\b", L"c\\\"d"}},
    };
    for (const Case& c : cases) {
        ProcessResult r;
        Args got = probe(copy, c.command_line, &r);
        Args want = {copy};
        want.insert(want.end(), c.rest.begin(), c.rest.end());
        EXPECT_EQ(got, want) << narrow(c.command_line) << " gave " << r.out;
    }
    // Without arguments the command line is just the quoted path.
    ProcessResult r;
    probe(copy, L"probe", &r);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), hex(L"\"" + copy + L"\""));
    DeleteFileW(copy.c_str());
    RemoveDirectoryW(dir.c_str());
}

TEST(ChildCommandLine, JustUnderAndJustOverWhatTheSystemTakes) {
    std::wstring application = test_program_dir() + L"\\cmdline_probe.exe";
    ASSERT_EQ(application.find(L' '), std::wstring::npos);
    // 32,766 units and the terminator are the most CreateProcessW passes on
    // whole; the probe rebuilds one line of that length and one a unit longer.
    const size_t kMost = 32766;
    // a\"b grows by two units when re-quoted as "a\"b".
    for (size_t rebuilt : {kMost, kMost + 1}) {
        size_t fixed = application.size() + 1 + 1 + 6;
        std::wstring tail = std::wstring(rebuilt - fixed, L'x') + L" a\\\"b";
        std::wstring line = application + L" " + tail;
        ASSERT_EQ(line.size() + 2, rebuilt);
        ProcessResult r;
        Args got = probe(application, line, &r);
        if (rebuilt == kMost) {
            EXPECT_EQ(r.exit_code, 0u);
            ASSERT_EQ(got.size(), 3u);
            EXPECT_EQ(got[2], L"a\"b");
            EXPECT_EQ(r.out.find('\n'), 4 * rebuilt);
            // A real child started with a line of that length gets its last
            // argument whole.
            std::wstring echo = test_program_dir() + L"\\echo_child.exe";
            ASSERT_EQ(echo.find(L' '), std::wstring::npos);
            std::wstring echo_line = echo + L" " + std::wstring(100, L'x') + L" ";
            size_t last = kMost - echo_line.size();
            echo_line += std::wstring(last, L'y');
            ProcessResult child = run_process(echo, echo_line);
            Args echoed = echoed_args(child.out);
            ASSERT_EQ(echoed.size(), 3u);
            EXPECT_EQ(echoed[2], std::wstring(last, L'y'));
        } else {
            EXPECT_EQ(r.exit_code, 3u);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Error, the child's command line does not fit its buffer.\n");
        }
    }
}

static Args split_with_launcher(const std::wstring& line) {
    wunit** argv = nullptr;
    size_t argc = split_command_line(line.c_str(), &argv);
    Args out(argv, argv + argc);
    free(argv);
    return out;
}

// The launcher splits its own line without the shell's DLL: every line
// comes apart as CommandLineToArgvW takes it, argument 0 included. The
// lines: a table of hard cases, every quoting fuzz corpus input read as a
// raw line and as arguments quoted and joined behind each of several
// program names, and random runs of the characters that matter.
TEST(ChildCommandLine, SplitAsTheShellSplits) {
    std::vector<std::wstring> lines = {
        L"a", L"a b", L" a b", L"\ta\tb\t", L"a  \t b  ", L"\"a b\" c", L"\"a b\"c d", L"\"a\"b c", L"\"\" a",
        L"\"a", L"\"a b", L"a\"b\" c", L"x\\\"y z", L"\"C:\\dir\\\" a",  // argument 0 has no escapes
        L"p a\\\\\"b c\" d", L"p a\\\\\\\"b", L"p a\\b\\\\c\\", L"p \"a\\\\\"", L"p \"\"", L"p \"\"\"", L"p \"\"\"\"",
        L"p \"\"\"\"\"", L"p \"\"\"\"\"\"", L"p a\"\"b", L"p a\"\"\"b c", L"p \"a\"\"b c\" d", L"p \"a\"\"\"b c\" d",
        L"p \"", L"p \\", L"p \\\"", L"p a\"b c\"d e", L"p \u00e9 \U0001F600", L"p a\nb\vc", L"p \"a\tb\"\t\"c\"",
    };
    std::vector<std::wstring> programs = {L"p", L"\"C:\\Program Files\\p.exe\"", L"C:\\p\\q.exe", L"\"\"", L"\"a"};
    WIN32_FIND_DATAW found;
    std::wstring corpus = VORTEL_QUOTE_CORPUS;
    HANDLE search = FindFirstFileW((corpus + L"\\*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << narrow(corpus);
    size_t inputs = 0;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        HANDLE file = CreateFileW((corpus + L"\\" + found.cFileName).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        std::vector<unsigned char> bytes(found.nFileSizeLow);
        DWORD got = 0;
        ReadFile(file, bytes.data(), (DWORD)bytes.size(), &got, nullptr);
        CloseHandle(file);
        Args args(1);
        std::wstring raw;
        for (size_t i = 0; i + 1 < got; i += 2) {
            wchar_t unit = (wchar_t)(bytes[i] | bytes[i + 1] << 8);
            if (unit == 0) continue;  // a line ends at its first 0
            raw.push_back(unit == 0xFFFF ? L' ' : unit);
            if (unit == 0xFFFF) args.emplace_back();
            else args.back().push_back(unit);
        }
        lines.push_back(raw);
        lines.push_back(L"p " + raw);
        std::wstring quoted = join_quoted(args);
        for (const std::wstring& program : programs) lines.push_back(program + L" " + quoted);
        inputs++;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    EXPECT_GT(inputs, 100u);
    std::mt19937 rng(20261216);
    static const wchar_t kUnits[] = L"ab \t\"\\";
    for (int round = 0; round < 3000; round++) {
        std::wstring line;
        for (int length = rng() % 16; length > 0; length--) line.push_back(kUnits[rng() % 6]);
        if (line.empty()) continue;  // the shell gives the program's own path there
        lines.push_back(line);
    }
    for (const std::wstring& line : lines) {
        if (line.empty()) continue;
        ASSERT_EQ(split_with_launcher(line), split_with_shell(line)) << hex(line);
    }
}
