#include <gtest/gtest.h>

#include <string>

#include "payload/names.h"

TEST(EntryNames, OnlyPlainRelativePathsAreSafe) {
    struct Case { std::u16string name; bool safe; } cases[] = {
        {u"app.exe", true},
        {u"lib\\sub\\x.dll", true},
        {u"lib/x.dll", true},
        {u"..a\\b..\\.c", true},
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
    };
    for (const Case& c : cases) {
        std::u16string terminated = c.name + u'\0';
        EXPECT_EQ(entry_name_is_safe(reinterpret_cast<const wunit*>(terminated.c_str())), c.safe)
            << "name of " << c.name.size() << " units, first unit " << (c.name.empty() ? 0 : (int)c.name[0]);
    }
}
