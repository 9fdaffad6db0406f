// Directory creation on the real file system, with the creation calls
// counted through the test seam.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paths/directories.h"
#include "tests/common/win_process.h"

// Paths passed to the creation function, in call order, including calls that failed.
static std::vector<std::wstring> g_calls;

// Records the path first and then really creates the directory, so a test can check both the calls
// and what is on the disk. The result and last error are those of CreateDirectoryW.
static int __stdcall counting_create(const wunit* path, void* security) {
    g_calls.push_back(path);
    return CreateDirectoryW(path, static_cast<LPSECURITY_ATTRIBUTES>(security));
}

class Directories : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Wine reuses process ids, so a fresh folder needs a counter too.
        for (int attempt = 0;; attempt++) {
            // The test's name, the process id and the attempt together make the folder name. A
            // name already taken moves on to the next number; any other error fails the set-up
            // instead of looping forever.
            root_ = std::wstring(temp) + L"vortel-dirs-" + std::wstring(test.begin(), test.end()) + L"-" +
                    std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
            if (CreateDirectoryW(root_.c_str(), nullptr)) break;
            ASSERT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
        }
        // Installed only after the root exists, and the list is cleared, so each test starts with
        // no calls counted.
        set_create_directory_function(counting_create);
        g_calls.clear();
    }
    void TearDown() override { set_create_directory_function(nullptr); }
    std::wstring root_;
};

static bool is_directory(const std::wstring& path) {
    // The invalid value has all bits set, the directory bit too, so it must be ruled out before
    // the bit is tested.
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(Directories, CreatesFromTheTopDownOnceEach) {
    std::wstring q = root_ + L"\\Quillbeam", rt = q + L"\\runtime", lib = rt + L"\\lib";
    EXPECT_TRUE(create_parent_directories((lib + L"\\x.dll").c_str()));
    // The deepest folder is tried first: lib fails as rt is missing, rt fails as q is missing, and
    // q succeeds since the root exists. Then rt and lib are created on the way back down.
    std::vector<std::wstring> expected = {lib, rt, q, rt, lib};
    EXPECT_EQ(g_calls, expected);
    EXPECT_TRUE(is_directory(lib));

    // Directories created above are remembered, so files in them cost no call. For the new folder
    // "other" one call is enough, because its parent is there and the first try succeeds.
    g_calls.clear();
    EXPECT_TRUE(create_parent_directories((lib + L"\\y.dll").c_str()));
    EXPECT_TRUE(create_parent_directories((rt + L"\\z.dat").c_str()));
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(create_parent_directories((rt + L"\\other\\z.dat").c_str()));
    EXPECT_EQ(g_calls, std::vector<std::wstring>{rt + L"\\other"});
}

TEST_F(Directories, NoCallsForKnownPlaces) {
    wchar_t home[MAX_PATH];
    SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, home);
    EXPECT_TRUE(create_parent_directories(L"x.dll"));     // no backslash: nothing to create
    EXPECT_TRUE(create_parent_directories(L"\\x.dll"));   // only a leading backslash
    EXPECT_TRUE(create_directory(home));                  // the profile folder
    EXPECT_TRUE(create_directory(L"C:"));                 // a bare drive
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Directories, ExistingDirectoryIsAcceptedAndRemembered) {
    std::wstring existing = root_ + L"\\existing";
    // Made directly, not through the counted function, so the first create_directory below cannot
    // know it yet. That costs one call, which finds the folder already there; the second call
    // costs none.
    ASSERT_TRUE(CreateDirectoryW(existing.c_str(), nullptr));
    EXPECT_TRUE(create_directory(existing.c_str()));
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_TRUE(create_directory(existing.c_str()));
    EXPECT_EQ(g_calls.size(), 1u);
    // Compared with regard to case: another spelling costs one more call.
    std::wstring upper = root_ + L"\\EXISTING";
    EXPECT_TRUE(create_directory(upper.c_str()));
    EXPECT_EQ(g_calls.size(), 2u);
}

TEST_F(Directories, FileInTheWayFails) {
    std::wstring file = root_ + L"\\afile";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Here a component of the path exists but is a file, so nothing can be created below it and
    // the failure must reach the caller.
    EXPECT_FALSE(create_parent_directories((file + L"\\sub\\x.dll").c_str()));
    EXPECT_FALSE(is_directory(file + L"\\sub"));
}

TEST_F(Directories, RelativePathUnderCurrentDirectory) {
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(root_.c_str()));
    EXPECT_TRUE(create_directory(L"reldir"));
    EXPECT_TRUE(create_parent_directories(L"a\\b\\c.txt"));
    // The current directory belongs to the whole process, so it is put back before the checks,
    // which use full paths under the root.
    SetCurrentDirectoryW(previous);
    EXPECT_TRUE(is_directory(root_ + L"\\reldir"));
    EXPECT_TRUE(is_directory(root_ + L"\\a\\b"));
}

// Last: it fills the list for the rest of the process.
TEST_F(Directories, BeyondTheListStillCreates) {
    // Must be larger than the number of directories the list can hold. If the list grew beyond it,
    // the final check would see no call instead of one.
    const int count = 1100;
    for (int i = 0; i < count; i++) {
        ASSERT_TRUE(create_directory((root_ + L"\\d" + std::to_wstring(i)).c_str())) << i;
    }
    EXPECT_EQ(g_calls.size(), size_t(count));
    g_calls.clear();
    // An early one is on the list; the last came after it was full.
    EXPECT_TRUE(create_directory((root_ + L"\\d0").c_str()));
    EXPECT_TRUE(g_calls.empty());
    // Not remembered, so the creation is tried again; the folder is already there and that counts
    // as success.
    EXPECT_TRUE(create_directory((root_ + L"\\d" + std::to_wstring(count - 1)).c_str()));
    EXPECT_EQ(g_calls.size(), 1u);
}
