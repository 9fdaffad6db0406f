#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "payload/entry_list.h"
#include "payload/record.h"

namespace {

// Literals as the wide type of the platform (wchar_t on Windows).
const wunit* W(const char16_t* s) {
    // The cast converts nothing. It relies on wunit being 16 bits wide like char16_t, and the
    // result points into the literal itself.
    return reinterpret_cast<const wunit*>(s);
}

std::u16string text_of(const wunit* s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s));
}

// Bytes of a record put together field by field, for the earlier forms and
// for damage the builder never writes.
struct Bytes {
    std::vector<unsigned char> data;
    Bytes& put(uint64_t value, size_t bytes) {
        // Low byte first, whatever the machine's own order: put(0x0102, 2) appends 02 01. Bytes of
        // the value beyond the given width are dropped.
        for (size_t i = 0; i < bytes; i++) data.push_back((unsigned char)(value >> (8 * i)));
        return *this;
    }
    Bytes& text(const char* s) {
        data.insert(data.end(), s, s + strlen(s));
        return *this;
    }
    Bytes& name(const std::u16string& s) {
        // A count of UTF-16 units, then the units with no zero after them: "app.exe" takes 2 + 7 *
        // 2 = 16 bytes.
        put(s.size(), 2);
        for (char16_t u : s) put(u, 2);
        return *this;
    }
    std::vector<unsigned char> sealed() const {
        // The hash covers everything before it, so it must go on last. Sealing a copy leaves this
        // object without a trailer.
        Bytes whole = *this;
        whole.put(payload_hash(data.data(), data.size()), 8);
        return whole.data;
    }
};

struct Parsed {
    bool ok;
    uint64_t hash, observed, boot;
    wunit application[kNameCapacityUnits];
    EntryList entries, pending, folders;
    ~Parsed() {
        entry_list_free(&entries);
        entry_list_free(&pending);
        entry_list_free(&folders);
    }
};

// Windows' case mapping, as far as these names need it.
void fold_ascii(wunit* folded, const wunit* name) {
    size_t i = 0;
    for (; name[i] != 0; i++) {
        // Both separators fold to one, so lib/a.dll and LIB\A.DLL end as the same folded name.
        wunit c = name[i] == '/' ? '\\' : name[i];
        folded[i] = c >= 'a' && c <= 'z' ? (wunit)(c - 'a' + 'A') : c;
    }
    folded[i] = 0;
}

void parse(const std::vector<unsigned char>& bytes, Parsed* out) {
    *out = Parsed{};
    out->ok = record_parse(bytes.data(), bytes.size(), &out->hash, &out->observed, &out->boot, out->application,
                           &out->entries, &out->pending, &out->folders, fold_ascii);
}

std::vector<unsigned char> build(const EntryList* entries, const EntryList* pending, uint64_t observed) {
    size_t n = 0;
    unsigned char* record =
        record_build(entries, pending, nullptr, 0x1122334455667788ull, observed, 0x0a0b0c0d01020304ull,
                     W(u"Maker\\Tool"), &n);
    std::vector<unsigned char> bytes(record, record + n);
    free(record);
    return bytes;
}

}  // namespace

TEST(Record, KeepsWhatTheListingShowedAndWhatWasWritten) {
    EntryList entries = {}, pending = {};
    entry_list_add(&entries, W(u"app.exe"), W(u"APP.EXE"), 100, 7);
    entry_list_add(&entries, W(u"lib/a.dll"), W(u"LIB\\A.DLL"), 0, 1);
    entries.entries[0].written = true;
    entries.entries[0].listed = true;
    entries.entries[0].write_time = 133000000000000001ull;
    entries.entries[0].volume = 0xdeadbeef;
    entries.entries[0].file_index = 0x0001000000000042ull;
    entries.entries[0].durable = true;
    // Facts for the record's boot alone.
    entry_list_add(&entries, W(u"lib/b.dll"), W(u"LIB\\B.DLL"), 4, 2);
    entries.entries[2].listed = true;
    entries.entries[2].write_time = 133000000000000002ull;
    entry_list_add(&pending, W(u"old.dll"), W(u"OLD.DLL"), 5, 9);
    pending.entries[0].written = true;
    Parsed got;
    parse(build(&entries, &pending, 133000000020000000ull), &got);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.hash, 0x1122334455667788ull);
    EXPECT_EQ(got.observed, 133000000020000000ull);
    EXPECT_EQ(got.boot, 0x0a0b0c0d01020304ull);
    EXPECT_EQ(text_of(got.application), u"Maker\\Tool");
    ASSERT_EQ(got.entries.count, 3u);
    ASSERT_EQ(got.pending.count, 1u);
    const EntryInfo& a = got.entries.entries[0];
    EXPECT_TRUE(a.written && a.listed && a.durable);
    EXPECT_EQ(a.write_time, 133000000000000001ull);
    EXPECT_EQ(a.volume, 0xdeadbeefu);
    EXPECT_EQ(a.file_index, 0x0001000000000042ull);
    EXPECT_FALSE(got.entries.entries[1].written || got.entries.entries[1].listed || got.entries.entries[1].durable);
    EXPECT_TRUE(got.entries.entries[2].listed);
    EXPECT_FALSE(got.entries.entries[2].durable);
    EXPECT_EQ(got.entries.entries[2].write_time, 133000000000000002ull);
    EXPECT_TRUE(got.pending.entries[0].written);
    entry_list_free(&entries);
    entry_list_free(&pending);
}

// A record decides which files the child is started among and which are
// removed: it may name nothing the unpacking pass would refuse to write.
TEST(Record, NamesThePassWouldRefuseMakeItNoRecord) {
    const char16_t* refused[] = {u"..\\x", u"a\\..\\..\\x", u"C:\\x", u"\\x", u"\\\\server\\share\\x",
                                 u"~vortel-onefile.record", u"sub\\~vortel-onefile.inuse", u"nul", u"a:stream"};
    for (const char16_t* name : refused) {
        for (bool in_pending : {false, true}) {
            EntryList entries = {}, pending = {};
            // A good first entry in both rounds, so that a refusal comes from the bad name and not
            // from an empty entry list.
            entry_list_add(&entries, W(u"app.exe"), W(u"APP.EXE"), 1, 1);
            entry_list_add(in_pending ? &pending : &entries, W(name), W(name), 1, 1);
            Parsed got;
            parse(build(&entries, &pending, 0), &got);
            EXPECT_FALSE(got.ok) << std::string(name, name + std::char_traits<char16_t>::length(name))
                                 << (in_pending ? " in pending" : "");
            entry_list_free(&entries);
            entry_list_free(&pending);
        }
    }
}

// Two names for one file: the pass refuses the second, so no record of
// its can hold both; found by the folded name, whatever case a lookup uses.
TEST(Record, TwoNamesForOneFileMakeItNoRecord) {
    const char16_t* pairs[][2] = {{u"app.exe", u"APP.exe"}, {u"lib/a.dll", u"LIB\\A.DLL"}, {u"app.exe", u"app.exe"}};
    for (const auto& pair : pairs) {
        EntryList entries = {}, pending = {};
        // The folded names "1" and "2" are placeholders that differ on purpose. A record carries
        // only the plain names, and parsing folds them anew with fold_ascii, which is where the
        // pair meets.
        entry_list_add(&entries, W(pair[0]), W(u"1"), 1, 1);
        entry_list_add(&entries, W(pair[1]), W(u"2"), 1, 1);
        Parsed got;
        parse(build(&entries, &pending, 0), &got);
        EXPECT_FALSE(got.ok) << std::string(pair[1], pair[1] + std::char_traits<char16_t>::length(pair[1]));
        entry_list_free(&entries);
    }
    EntryList entries = {}, pending = {};
    entry_list_add(&entries, W(u"App.Exe"), W(u"1"), 1, 1);
    Parsed got;
    parse(build(&entries, &pending, 0), &got);
    ASSERT_TRUE(got.ok);
    // The list was built with the folded name "1", so finding APP.EXE shows that the parsed list
    // holds the name folded during parsing.
    EXPECT_NE(entry_list_find(&got.entries, W(u"APP.EXE")), nullptr);
    entry_list_free(&entries);
}

// The first entry is the program a start runs: a record of no entries,
// whole and sealed, names none and is no record.
TEST(Record, NoEntriesMakeItNoRecord) {
    EntryList entries = {}, pending = {};
    entry_list_add(&pending, W(u"old.dll"), W(u"old.dll"), 1, 1);
    // The first round passes the empty list as both arguments; the second adds one pending file,
    // which does not make up for the missing entries.
    for (const EntryList* with_pending : {&entries, &pending}) {
        Parsed got;
        parse(build(&entries, with_pending, 0), &got);
        EXPECT_FALSE(got.ok) << (with_pending == &pending ? "with a pending file" : "empty");
    }
    entry_list_free(&pending);
}

// Before boots were recorded the launcher recorded facts only once the
// files were flushed: a listed file of such a record is durable.
TEST(Record, FactsOfARecordWithoutBootAreDurable) {
    Bytes b;
    b.text("VOFREC05").put(42, 8).put(133000000020000000ull, 8).name(u"Tool");
    b.put(1, 8).name(u"app.exe").put(3, 8).put(5, 4).put(1 | 2, 1);
    b.put(133000000000000000ull, 8).put(0xbeef, 4).put(0x42, 8);
    b.put(0, 8).put(0, 8);
    Parsed got;
    parse(b.sealed(), &got);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.boot, 0u);
    EXPECT_TRUE(got.entries.entries[0].listed && got.entries.entries[0].durable);
}

TEST(Record, EarlierFormsAreReadAndTrustedForNothing) {
    // One entry written (flag 1) where the form has flags, one pending file.
    auto entry = [](Bytes& b, bool flags) {
        // Name, size 3 in eight bytes, checksum 5 in four, then the flags byte if the form has
        // one.
        b.name(u"app.exe").put(3, 8).put(5, 4);
        if (flags) b.put(1, 1);
    };
    struct Case {
        const char* magic;
        bool application, flags, pending;
        size_t pending_count;
    } cases[] = {
        {"VOFREC03", true, true, true, 1},
        {"VOFREC02", false, false, true, 1},
        {"VOFREC01", false, false, false, 0},
    };
    for (const Case& c : cases) {
        Bytes b;
        // The hash is followed directly by the application or the entry count. These forms have no
        // observed time, which is why it must come back as 0 below.
        b.text(c.magic).put(42, 8);
        if (c.application) b.name(u"Tool");
        b.put(1, 8);
        entry(b, c.flags);
        if (c.pending) {
            b.put(1, 8).name(u"old.dll").put(1, 8).put(2, 4);
            if (c.flags) b.put(1, 1);
        }
        Parsed got;
        parse(b.sealed(), &got);
        ASSERT_TRUE(got.ok) << c.magic;
        EXPECT_EQ(got.hash, 42u);
        EXPECT_EQ(got.observed, 0u);
        EXPECT_EQ(text_of(got.application), c.application ? u"Tool" : u"");
        // Without a flags byte nothing says the file was written, so the oldest two forms must
        // give false.
        EXPECT_EQ(got.entries.entries[0].written, c.flags) << c.magic;
        EXPECT_FALSE(got.entries.entries[0].listed) << c.magic;
        EXPECT_EQ(got.pending.count, c.pending_count) << c.magic;
    }
}

TEST(Record, DamageMakesItNoRecord) {
    EntryList entries = {}, pending = {};
    entry_list_add(&entries, W(u"app.exe"), W(u"APP.EXE"), 3, 5);
    std::vector<unsigned char> good = build(&entries, &pending, 9);
    entry_list_free(&entries);
    // The first entry's flags byte: magic, hash, observed, boot, application, count, name, size, checksum.
    size_t flags = 8 + 8 + 8 + 8 + 2 + 2 * 10 + 8 + 2 + 2 * 7 + 8 + 4;
    auto resealed = [&](size_t at, unsigned char value) {
        std::vector<unsigned char> bytes(good.begin(), good.end() - 8);
        bytes[at] = value;
        Bytes b;
        b.data = bytes;
        return b.sealed();
    };
    std::vector<unsigned char> cut(good.begin(), good.end() - 9);
    std::vector<unsigned char> flipped = good;
    flipped[20] ^= 1;
    struct Case {
        const char* label;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"unknown flag", resealed(flags, 8)},
        {"durable without the listed flag", resealed(flags, 4)},
        {"facts without the listed flag", resealed(flags + 1, 1)},
        {"trailer does not match", flipped},
        {"cut short", cut},
    };
    Parsed got;
    parse(good, &got);
    ASSERT_TRUE(got.ok);
    for (const Case& c : cases) {
        Parsed damaged;
        parse(c.bytes, &damaged);
        EXPECT_FALSE(damaged.ok) << c.label;
    }
}
