// Name texts: UTF-8 in and out, UTF-16 units of long names, code page 437
// bytes of short names, the case folding of every comparison, and the plain
// byte strings of paths.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "dir_text.h"

using namespace fat16;

namespace {

std::string to_utf8(std::u16string_view units, std::uint32_t capacity = 64) {
    std::array<char, 64> out;
    out.fill('#');
    if (utf16_to_utf8(units.data(), static_cast<std::uint32_t>(units.size()), out.data(), capacity) != FS_OK) {
        EXPECT_EQ(out[0], '\0');  // a text that does not fit leaves nothing half written
        return "<too long>";
    }
    return out.data();
}

TEST(NameText, UnitsBecomeUtf8WithPairsJoinedAndLoneSurrogatesReplaced) {
    struct Case {
        std::u16string units;
        std::string utf8;
    };
    const Case cases[] = {
        {u"plain.txt", "plain.txt"},
        {u"Caf\u00E9", "Caf\xC3\xA9"},
        {u"\u65E5\u672C", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {u"\xD834\xDD1E", "\xF0\x9D\x84\x9E"},                 // a pair: one character of four bytes
        {u"a\xD834", "a\xEF\xBF\xBD"},                           // high surrogate at the end
        {u"\xDD1E" u"b", "\xEF\xBF\xBD" "b"},                        // low surrogate alone
        {u"\xD834\xD834\xDD1E", "\xEF\xBF\xBD\xF0\x9D\x84\x9E"},  // high, then a whole pair
        {u"\u0100", "\xC4\x80"},                                 // a unit whose low byte is 0
    };
    for (const Case& c : cases) EXPECT_EQ(to_utf8(c.units), c.utf8);
    // Exactly the room for the text and its NUL, and one byte less.
    EXPECT_EQ(to_utf8(u"\u65E5\u672C", 7), "\xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(to_utf8(u"\u65E5\u672C", 6), "<too long>");
}

TEST(NameText, Utf8BecomesUnitsAndMalformedTextIsRefused) {
    std::array<char16_t, 8> units{};
    std::uint32_t count = 0;
    ASSERT_EQ(utf8_to_utf16("x\xF0\x9F\x98\x80\xC3\xA9", units.data(), 8, count), FS_OK);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(units[0], u'x');
    EXPECT_EQ(units[1], 0xD83D);
    EXPECT_EQ(units[2], 0xDE00);
    EXPECT_EQ(units[3], 0x00E9);
    // A pair does not fit where only one unit is left.
    EXPECT_EQ(utf8_to_utf16("ab\xF0\x9F\x98\x80", units.data(), 3, count), FS_ERR);

    const char* malformed[] = {
        "\xE9",              // a Latin-1 byte
        "\x80",              // a continuation byte alone
        "\xC3",              // a lead byte cut short
        "\xE6\x97",          // a lead byte cut short, two bytes in
        "\xC0\xAF",          // overlong '/'
        "\xE0\x80\xAF",      // overlong, three bytes
        "\xED\xA0\x80",      // a surrogate spelt in UTF-8
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xFF",
    };
    for (const char* text : malformed) {
        EXPECT_EQ(utf8_to_utf16(text, units.data(), 8, count), FS_ERR) << text;
        TextSize size{};
        EXPECT_EQ(text_measure(text, 260, size), FS_ERR) << text;
    }
}

TEST(NameText, MeasureCountsUnitsAndStopsPastTheLimit) {
    TextSize size{};
    ASSERT_EQ(text_measure("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", 5, size), FS_OK);
    EXPECT_EQ(size.units, 5u);  // 1 + 1 + 1 + 2
    EXPECT_EQ(size.bytes, 10u);
    EXPECT_EQ(text_measure("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", 4, size), FS_PATH_TOO_LONG);
    const std::string huge(100000, 'x');
    EXPECT_EQ(text_measure(huge.c_str(), 260, size), FS_PATH_TOO_LONG);
    EXPECT_EQ(size.bytes, 261u);  // read no further than one past the limit
    EXPECT_EQ(text_units("\xF0\x9F\x98\x80\xE4\xB8\xAD"), 3u);
}

TEST(NameText, ShortNameBytesReadAsCodePage437) {
    EXPECT_EQ(cp437_char('A'), U'A');
    EXPECT_EQ(cp437_char(0x80), U'\u00C7');
    EXPECT_EQ(cp437_char(0x81), U'\u00FC');
    EXPECT_EQ(cp437_char(0x8E), U'\u00C4');
    EXPECT_EQ(cp437_char(0x9A), U'\u00DC');
    EXPECT_EQ(cp437_char(0xE1), U'\u00DF');
    EXPECT_EQ(cp437_char(0xE5), U'\u03C3');
    EXPECT_EQ(cp437_char(0xFF), U'\u00A0');
}

TEST(NameText, FoldingIgnoresCaseByTheSimpleUpperCaseMapping) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"readme.TXT", "README.txt", true},
        {"caf\xC3\xA9", "CAF\xC3\x89", true},               // é and É
        {"\xC3\xA0\xC3\xBE", "\xC3\x80\xC3\x9E", true},     // the ends of the range: à..þ, À..Þ
        {"\xC3\x97", "\xC3\xB7", false},                    // × and ÷ are not a pair
        {"\xC3\xBF", "\xC5\xB8", true},                     // ÿ and Ÿ, apart in the plane
        {"\xC3\x9F", "SS", false},                          // ß stays itself
        {"\xCE\xB1", "\xCE\x91", true},                     // Greek folds too
        {"\xE6\x97\xA5", "\xE6\x97\xA5", true},
        {"a", "a\xC3\xA9", false},
        {"a\xC3\xA9", "a", false},
        {"", "", true},
        {"\xE9", "\xC9", false},                            // malformed bytes equal only themselves
        {"\xE9", "\xE9", true},
    };
    for (const Case& c : cases) EXPECT_EQ(text_equal_folded(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(fold_case(U'\u00E0'), U'\u00C0');
    EXPECT_EQ(fold_case(U'\u00F7'), U'\u00F7');
    EXPECT_EQ(fold_case(U'\u00D7'), U'\u00D7');
}

TEST(ByteStrings, NameEqualIgnoresCaseAndUpperCasesBoth) {
    struct Case {
        const char* a;
        const char* b;
        bool expected;
    };
    const Case cases[] = {{"readme", "README", true},   {"A", "AB", false},    {"AB", "A", false},
                          {"", "", true},               {"x1.Txt", "X1.TXT", true}, {"\xe9t\xe9", "\xc9T\xc9", false}};
    for (const Case& c : cases) {
        std::string a = c.a, b = c.b;
        EXPECT_EQ(name_equal(a.data(), b.data()), c.expected) << c.a << " / " << c.b;
        std::string ua = c.a;
        str_upper(ua.data());
        EXPECT_EQ(a, ua);
    }
    std::string t = "readme";
    std::string u = "README";
    name_equal(t.data(), u.data());
    EXPECT_EQ(t, "README");
    // Only a to z change; bytes above 0x7F are left alone.
    std::string high = "a\xe9z{";
    str_upper(high.data());
    EXPECT_EQ(high, "A\xe9Z{");
    char buffer[16] = "C:";
    str_append(buffer, "\\DIR");
    EXPECT_STREQ(buffer, "C:\\DIR");
    EXPECT_EQ(str_length(buffer), 6u);
}

}  // namespace
