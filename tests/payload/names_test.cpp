#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payload/names.h"

TEST(EntryNames, OnlyPlainRelativePathsOfOrdinaryFilesAreSafe) {
    struct Case { std::u16string name; bool safe; } cases[] = {
        {u"app.exe", true},
        {u"lib\\sub\\x.dll", true},
        {u"lib/x.dll", true},
        {u"..a\\.b\\.c", true},
        {u"a b\\\u00e9\\\U0001F600", true},
        {u"", false},
        {u"\\abs.dll", false},
        {u"/abs.dll", false},
        {u"C:\\x.dll", false},
        {u"C:x.dll", false},
        {u"\\\\?\\C:\\x", false},
        {u"\\\\server\\share\\x", false},
        {u"file.txt:stream", false},
        {u"..\\up.dll", false},
        {u"a\\..\\..\\up.dll", false},
        {u"a/../b", false},
        {u".\\x", false},
        {u"a\\.\\x", false},
        {u"a\\\\x", false},
        {u"a\\", false},
        {u"a/", false},
        {u"..", false},
        // Components Windows drops the end of: two names would meet.
        {u"dup.", false},
        {u"sp ", false},
        {u"dir.\\x", false},
        {u"a\\b..", false},
        // Devices, in any case, with any extension, spaces before it.
        {u"NUL", false},
        {u"nul.txt", false},
        {u"nul .txt", false},
        {u"Nul.tar.gz", false},
        {u"lib\\con", false},
        {u"prn\\x", false},
        {u"aux.h", false},
        {u"COM1", false},
        {u"com1.log", false},
        {u"com0", false},
        {u"LPT9.x", false},
        {u"com\u00b9", false},
        {u"LPT\u00b2.txt", false},
        {u"lpt\u00b3", false},
        {u"CONIN$", false},
        {u"conout$.txt", false},
        // Characters Windows refuses in file names.
        {u"a\x01b", false},
        {u"tab\there", false},
        {u"a<b", false},
        {u"a>b", false},
        {u"say\"hi\"", false},
        {u"a|b", false},
        {u"what?", false},
        {u"dir\\*.dll", false},
        {u"plus+equals=ok#[]{}", true},
        // Surrogates come in pairs; a lone one has no UTF-8 form.
        {u"\xD83D\xDE00.bin", true},
        {u"a\xD83D.bin", false},
        {u"a\xDE00.bin", false},
        {u"a\xDE00\xD83D.bin", false},
        {u"end\xD83D", false},
        {u"\xD83D\\x", false},
        // Close to devices, but ordinary files.
        {u"nul_", true},
        {u"nully.txt", true},
        {u"com10", true},
        {u"com", true},
        {u"comx", true},
        {u"com\u00b4", true},
        {u"lpt", true},
        {u"conin", true},
        {u"x.nul", true},
        {u" nul", true},
        {u"a\\auxiliary.c", true},
        // The launcher's own names.
        {u"~vortel-onefile.partial", false},
        {u"sub\\~VORTEL-ONEFILE.record", false},
        {u"~vortel-onefile", false},
        {u"~vortel-one", true},
        {u"x~vortel-onefile", true},
    };
    for (const Case& c : cases) {
        std::u16string terminated = c.name + u'\0';
        std::string shown;
        for (char16_t unit : c.name) shown += unit < 128 ? (char)unit : '?';
        EXPECT_EQ(entry_name_is_safe(reinterpret_cast<const wunit*>(terminated.c_str())), c.safe) << shown;
    }
}

// The names of a payload's entries, in order (already folded): the first
// that cannot be written beside the ones before it, and which earlier
// entry it meets.
TEST(EntryNames, TwoFilesInOnePlaceAreFoundWithTheEntryTheyMeet) {
    struct Case {
        std::vector<std::u16string> names;
        size_t clashing;  // index of the first refused name; names.size() when none
        NameClash clash;
        size_t other;
    } cases[] = {
        {{u"A.EXE", u"LIB\\B.DLL", u"LIB\\C\\D.DLL"}, 3, kNoClash, 0},
        {{u"A.EXE", u"B.DLL", u"A.EXE"}, 2, kNameClashSameFile, 0},
        // A file where an earlier entry has a folder, at any depth.
        {{u"A.EXE", u"LIB\\SUB\\X.DLL", u"LIB"}, 2, kNameClashFileAndFolder, 1},
        {{u"A.EXE", u"LIB\\SUB\\X.DLL", u"LIB\\SUB"}, 2, kNameClashFileAndFolder, 1},
        // A folder where an earlier entry is a file, at any depth.
        {{u"A.EXE", u"LIB", u"LIB\\X.DLL"}, 2, kNameClashFileAndFolder, 1},
        {{u"LIB\\X", u"A.EXE", u"LIB\\X\\Y\\Z.DLL"}, 2, kNameClashFileAndFolder, 0},
        // The folder names the first entry below it.
        {{u"LIB\\A.DLL", u"LIB\\B.DLL", u"LIB"}, 2, kNameClashFileAndFolder, 0},
        // Prefixes of a name that are not whole components are no folders.
        {{u"LIB\\X.DLL", u"LI", u"LIB.DLL", u"LIB\\X"}, 4, kNoClash, 0},
    };
    for (const Case& c : cases) {
        TakenNames taken = {};
        size_t i = 0;
        NameClash got = kNoClash;
        size_t other = 0;
        for (; i < c.names.size(); i++) {
            got = take_entry_name(&taken, reinterpret_cast<const wunit*>(c.names[i].c_str()), i, &other);
            if (got != kNoClash) break;
        }
        std::string shown;
        for (char16_t unit : c.names.back()) shown += (char)unit;
        EXPECT_EQ(i, c.clashing) << shown;
        EXPECT_EQ(got, c.clash) << shown;
        if (c.clash != kNoClash) {
            EXPECT_EQ(other, c.other) << shown;
        }
        // A refused name is not noted: the entries before it stand alone.
        if (c.clash == kNameClashSameFile) {
            size_t found = 99;
            EXPECT_TRUE(name_index_find(&taken.files, reinterpret_cast<const wunit*>(c.names[i].c_str()), &found));
            EXPECT_EQ(found, c.other);
        }
        free_taken_names(&taken);
    }
}
