// The check of files already in the target directory, on real files.
#include <windows.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

#include "folder/file_checksum.h"

// Gives each test a new directory under the temporary folder, into which write puts its files.
class FileChecksum : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // A directory left by an earlier process with the same id makes creation fail with
        // ERROR_ALREADY_EXISTS, and the next number is tried. Another error ends the set-up
        // instead of looping forever.
        for (int attempt = 0;; attempt++) {
            dir_ = std::wstring(temp) + L"vortel-checksum-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   std::to_wstring(attempt);
            if (CreateDirectoryW(dir_.c_str(), nullptr)) break;
            ASSERT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
        }
    }
    // The file is closed before returning, as share mode 0 would keep the check from opening it.
    std::wstring write(const wchar_t* name, const std::string& bytes) {
        std::wstring path = dir_ + L"\\" + name;
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        if (!bytes.empty()) WriteFile(h, bytes.data(), (DWORD)bytes.size(), &n, nullptr);
        CloseHandle(h);
        return path;
    }
    std::wstring dir_;
};

// 0 stands for no usable file, so content whose CRC-32 really is 0 has to come out as 1 to be told
// apart.
TEST_F(FileChecksum, UsableFilesAndTheZeroRule) {
    struct Case { const wchar_t* name; std::string bytes; uint32_t expected; } cases[] = {
        {L"abc.txt", "abc", 0x352441c2},
        {L"empty.txt", "", 0},                          // cannot be mapped: no usable file
        {L"crc-zero.bin", "\x9d\x0a\xd9\x6d", 1},       // CRC-32 0 is reported as 1
    };
    for (const Case& c : cases) {
        std::wstring path = write(c.name, c.bytes);
        EXPECT_EQ(file_checksum(path.c_str()), c.expected) << c.bytes.size() << " bytes";
    }
    EXPECT_EQ(file_checksum((dir_ + L"\\missing.txt").c_str()), 0u);
    EXPECT_EQ(file_checksum(dir_.c_str()), 0u);  // a directory is no usable file
}

TEST_F(FileChecksum, FileHeldForWritingIsStillChecked) {
    std::wstring path = write(L"busy.txt", "abc");
    // While this handle holds write access, an open that does not share writing fails, and
    // file_checksum would return 0.
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(file_checksum(path.c_str()), 0x352441c2u);
    CloseHandle(writer);
}

TEST_F(FileChecksum, FilesOfFourGibibytesAndMoreAreCheckedWhole) {
    // A sparse file: 4 GiB of zeros, then "xyz". A 32-bit length would see
    // only the last three bytes.
    std::wstring path = dir_ + L"\\large.bin";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER at;
    // Writing from 2^32 makes the length 4294967299, whose low 32 bits are just 3. The ll matters:
    // a 32-bit 1 cannot be shifted by 32.
    at.QuadPart = 1ll << 32;
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "xyz", 3, &n, nullptr));
    CloseHandle(h);

    // Static storage starts zeroed and keeps this megabyte off the stack, which it could exhaust.
    static unsigned char zeros[1 << 20];
    uLong expected = 0;
    // 4096 rounds of 1 MiB cover the 4 GiB gap, each continuing from the CRC before it.
    for (int i = 0; i < 4096; i++) expected = crc32(expected, zeros, sizeof zeros);
    expected = crc32(expected, reinterpret_cast<const Bytef*>("xyz"), 3);
    EXPECT_EQ(file_checksum(path.c_str()), (uint32_t)expected);
    DeleteFileW(path.c_str());
}
