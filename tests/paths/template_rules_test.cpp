// The template rules the launcher and the packer share, natively and under
// Wine: one table of placeholders and what each means.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "paths/template_rules.h"

namespace {

// The cast needs wunit to be 16 bits wide like char16_t. Wide L"" literals would not do natively,
// where wchar_t can have 32 bits.
const wunit* W(const char16_t* s) { return reinterpret_cast<const wunit*>(s); }

}  // namespace

// Names match in either case but only as a whole: "PAYLOAD" and "CACHE_DIR " with its final space
// are both unknown. An unknown placeholder must answer false to all three questions.
TEST(TemplateRules, EachPlaceholderAndWhatItMeans) {
    struct Case {
        const char16_t* name;
        Placeholder which;
        // What is per start also varies, but not the reverse: PAYLOAD_ID varies without being tied
        // to one start.
        bool absolute, per_start, varies;
    } cases[] = {
        {u"TEMP", kTemp, true, false, false},          {u"program", kProgram, true, false, false},
        {u"Program_Base", kProgramBase, true, false, false}, {u"PROGRAM_DIR", kProgramDir, true, false, false},
        {u"HOME", kHome, true, false, false},          {u"cache_dir", kCacheDir, true, false, false},
        {u"PID", kPid, false, true, true},             {u"TIME", kTime, false, true, true},
        {u"PAYLOAD_ID", kPayloadId, false, false, true}, {u"PAYLOAD", kUnknown, false, false, false},
        {u"", kUnknown, false, false, false},          {u"CACHE_DIR ", kUnknown, false, false, false},
    };
    for (const Case& c : cases) {
        // Narrowed unit by unit for the failure message, which is enough as the names are plain
        // ASCII.
        std::u16string name = c.name;
        Placeholder which = placeholder_of(W(c.name));
        EXPECT_EQ(which, c.which) << std::string(name.begin(), name.end());
        EXPECT_EQ(placeholder_is_absolute(which), c.absolute) << std::string(name.begin(), name.end());
        EXPECT_EQ(placeholder_is_per_start(which), c.per_start) << std::string(name.begin(), name.end());
        EXPECT_EQ(placeholder_varies(which), c.varies) << std::string(name.begin(), name.end());
    }
}

TEST(TemplateRules, WhatATemplateHoldsAndWhereItStarts) {
    struct Case {
        const char16_t* text;
        bool per_start, varies, absolute_text;
        // The placeholder the template begins with, not the first one found anywhere:
        // "x{PAYLOAD_ID}" and "C:\Apps\{TIME}" both give kUnknown.
        Placeholder first;
    } cases[] = {
        {u"{CACHE_DIR}\\App\\{PAYLOAD_ID}", false, true, false, kCacheDir},
        {u"{TEMP}\\run-{pid}", true, true, false, kTemp},
        {u"C:\\Apps\\{TIME}", true, true, true, kUnknown},
        {u"\\\\server\\share\\app", false, false, true, kUnknown},
        {u"C:relative", false, false, false, kUnknown},
        {u"c:\\fixed", false, false, true, kUnknown},
        {u"{PID", false, false, false, kUnknown},          // never closed: no placeholder
        {u"{PID{HOME}", false, false, false, kHome},        // the expansion drops the first "{"
        {u"x{PAYLOAD_ID}", false, true, false, kUnknown},
    };
    for (const Case& c : cases) {
        std::u16string text = c.text;
        std::string shown(text.begin(), text.end());
        // The question is passed in as a function and holds if one placeholder in the text
        // satisfies it. In "{CACHE_DIR}\App\{PAYLOAD_ID}" none is per start, but PAYLOAD_ID
        // varies.
        EXPECT_EQ(template_has(W(c.text), placeholder_is_per_start), c.per_start) << shown;
        EXPECT_EQ(template_has(W(c.text), placeholder_varies), c.varies) << shown;
        // Judges the literal text alone. A template that begins with {TEMP} is false here,
        // although the placeholder itself stands for an absolute path, so a caller has to look at
        // first_placeholder as well.
        EXPECT_EQ(is_absolute_target(W(c.text)), c.absolute_text) << shown;
        EXPECT_EQ(first_placeholder(W(c.text)), c.first) << shown;
    }
}

// The one reading of a template every reader follows: each case spells the
// parts as "text|{which}" strings, a dropped "{" as "text|~".
TEST(TemplateRules, OneReadingOfTextAndPlaceholders) {
    struct Case {
        const char16_t* text;
        const char* parts;
    } cases[] = {
        {u"plain", "plain|"},
        {u"{PID}", "|PID"},
        {u"a{TEMP}b{pid}", "a|TEMP b|PID"},
        {u"a}b", "a}b|"},                        // a "}" with none open is text
        {u"a{b{PID}c", "a|~ |PID c|"},           // a "{" never closed before the next is dropped
        {u"x{TEMP", "x|~"},                      // ... and one never closed at all
        {u"{NOPE}{}", "|? |?"},                  // names that are none
    };
    for (const Case& c : cases) {
        std::string got;
        for (const wunit* p = W(c.text); *p != 0;) {
            TemplatePart part;
            next_template_part(p, &part);
            if (!got.empty()) got += " ";
            for (const wunit* u = p; u < part.literal_end; u++) got += (char)*u;
            got += "|";
            if (part.found) got += part.which == kPid ? "PID" : part.which == kTemp ? "TEMP" : part.which == kUnknown ? "?" : "other";
            else if (!part.closed) got += "~";
            p = part.next;
        }
        EXPECT_EQ(got, c.parts) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    }
}

// The list texts are made from names every placeholder once, each read back
// as itself.
TEST(TemplateRules, TheListNamesEveryPlaceholderOnce) {
    bool seen[kUnpackedDir + 1] = {};
    for (size_t i = 0; i < placeholder_count(); i++) {
        const char* name = nullptr;
        Placeholder which = placeholder_listed(i, &name);
        std::u16string wide(name, name + strlen(name));
        EXPECT_EQ(placeholder_of(W(wide.c_str())), which) << name;
        EXPECT_FALSE(seen[which]) << name;
        seen[which] = true;
    }
    for (int which = kTemp; which <= kUnpackedDir; which++) EXPECT_TRUE(seen[which]) << which;
}
