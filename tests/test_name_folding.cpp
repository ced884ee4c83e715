// Case folding over the Basic Multilingual Plane: the table against known
// pairs of Unicode's simple upper-case mapping, its closure, and names that
// differ only in such case being one name to every operation.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dir_builder.h"
#include "dir_text.h"

namespace fat16::test {
namespace {

TEST(CaseFolding, KnownPairsOfTheSimpleUpperCaseMapping) {
    const std::pair<char32_t, char32_t> pairs[] = {
        {U'a', U'A'},           {U'z', U'Z'},           {U'\u00E9', U'\u00C9'}, {U'\u00FF', U'\u0178'},
        {U'\u00B5', U'\u039C'},  // micro sign to Greek capital mu
        {U'\u0101', U'\u0100'}, {U'\u011F', U'\u011E'}, {U'\u0133', U'\u0132'}, {U'\u0142', U'\u0141'},
        {U'\u017E', U'\u017D'}, {U'\u0131', U'I'},      {U'\u017F', U'S'},      {U'\u01C6', U'\u01C4'},
        {U'\u01C5', U'\u01C4'},  // title case folds to upper case
        {U'\u03C9', U'\u03A9'}, {U'\u03C2', U'\u03A3'}, {U'\u03AC', U'\u0386'}, {U'\u0345', U'\u0399'},
        {U'\u044F', U'\u042F'}, {U'\u0450', U'\u0400'}, {U'\u04CF', U'\u04C0'}, {U'\u0561', U'\u0531'},
        {U'\u1E01', U'\u1E00'}, {U'\u1E9B', U'\u1E60'}, {U'\u1F00', U'\u1F08'},
        {U'\u1F80', U'\u1F88'}, {U'\u1FA7', U'\u1FAF'}, {U'\u1FB3', U'\u1FBC'}, {U'\u1FF3', U'\u1FFC'},
        {U'\u2170', U'\u2160'}, {U'\u24D0', U'\u24B6'}, {U'\u2C30', U'\u2C00'}, {U'\u0250', U'\u2C6F'},
        {U'\u1D79', U'\uA77D'}, {U'\uA641', U'\uA640'}, {U'\uFF41', U'\uFF21'}, {U'\uFF5A', U'\uFF3A'},
    };
    for (const auto& [lower, upper] : pairs) {
        EXPECT_EQ(fold_case(lower), upper) << std::hex << static_cast<std::uint32_t>(lower);
        EXPECT_EQ(fold_case(upper), upper) << std::hex << static_cast<std::uint32_t>(upper);
    }
    // No simple upper case of their own, or past the plane, or no character.
    for (char32_t same : {U'\u00DF', U'\u00D7', U'\u00F7', U'\u0130', U'\u0149', U'\u1F88', U'\u1FB2', U'\u212A',
                          U'\uFB00', U'\uFFFF', char32_t{0xD800}, U'\U00010428', U'\U0001E922', char32_t{0x110041},
                          U'0', U'~'}) {
        EXPECT_EQ(fold_case(same), same) << std::hex << static_cast<std::uint32_t>(same);
    }
}

TEST(CaseFolding, FoldingTwiceChangesNothingAndStaysInThePlane) {
    for (char32_t c = 0; c <= 0xFFFF; ++c) {
        const char32_t once = fold_case(c);
        ASSERT_LE(once, 0xFFFFu) << std::hex << static_cast<std::uint32_t>(c);
        ASSERT_EQ(fold_case(once), once) << std::hex << static_cast<std::uint32_t>(c);
    }
}

// Names equal but for case, created and sought through the public operations.
class FoldedNames : public ::testing::Test {
protected:
    void SetUp() override { format_and_mount(image); }
    TestVolume image;
    VolumeState& v = image.v;
};

TEST_F(FoldedNames, NamesAlikeButForCaseAreOneNameToEveryOperation) {
    struct Case {
        const char* stored;
        const char* alike;
    };
    const Case cases[] = {
        {"\xCE\xA9mega.txt", "\xCF\x89MEGA.txt"},   // Ωmega / ωMEGA
        {"\xC4\x9E\xC3\xBCl.txt", "\xC4\x9F\xC3\x9CL.TXT"},  // Ğül / ğÜL
        {"\xC4\xB2sel", "\xC4\xB3SEL"},             // Ĳsel / ĳSEL
        {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "\xC5\x82\xC3\x93" "D\xC5\xB9"},  // Łódź / łÓDŹ
        {"FIX.TXT", "f\xC4\xB1x.txt"},              // dotless i folds to I
    };
    for (const Case& c : cases) {
        ASSERT_EQ(file_create(v, c.stored), FS_OK) << c.stored;
        EXPECT_EQ(file_create(v, c.alike), FS_ERR) << c.alike;
        EXPECT_EQ(dir_make(v, c.alike), FS_ERR) << c.alike;
        // Written under one spelling, read under the other.
        TestFile w;
        ASSERT_EQ(w.open(v, c.stored), FS_OK);
        EXPECT_EQ(file_write(w, reinterpret_cast<const std::uint8_t*>(c.stored), std::strlen(c.stored)),
                  std::strlen(c.stored));
        file_close(w);
        TestFile r;
        ASSERT_EQ(r.open(v, c.alike), FS_OK) << c.alike;
        std::array<char, 64> back{};
        EXPECT_EQ(file_read(r, reinterpret_cast<std::uint8_t*>(back.data()), 63), std::strlen(c.stored));
        EXPECT_STREQ(back.data(), c.stored);
        file_close(r);
    }
    // A rename or a move onto such a name is refused too.
    ASSERT_EQ(file_create(v, "other.txt"), FS_OK);
    EXPECT_EQ(file_rename(v, "other.txt", "\xCF\x89MEGA.TXT"), FS_ERR);
    EXPECT_EQ(fs_move(v, "other.txt", "\xCF\x89MEGA.TXT"), FS_ERR);

    // One folder, whichever way its name is spelt.
    ASSERT_EQ(dir_make(v, "\xD0\xAF\xD1\x89\xD0\xB8\xD0\xBA"), FS_OK);                   // Ящик
    EXPECT_EQ(dir_make(v, "\xD1\x8F\xD0\xA9\xD0\x98\xD0\x9A"), FS_ERR);                  // яЩИК
    EXPECT_EQ(file_create(v, "\xD1\x8F\xD0\xA9\xD0\x98\xD0\x9A"), FS_ERR);
    ASSERT_EQ(dir_change(v, "\xD1\x8F\xD1\x89\xD0\xB8\xD0\xBA", 0), FS_OK);              // ящик
    EXPECT_EQ(file_create(v, "in.txt"), FS_OK);
    ASSERT_EQ(dir_change(v, "\\", 0), FS_OK);
    EXPECT_EQ(TestFile().open(v, "\xD0\xAF\xD0\xA9\xD0\x98\xD0\x9A\\IN.TXT"), FS_OK);         // ЯЩИК\IN.TXT

    // The root holds one entry for each name, no more.
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    std::vector<std::string> listed;
    ListingState listing;
    for (std::uint8_t resume = 0; dir_list_next(v, listing, text, resume, attr) == FS_OK; resume = 1) listed.emplace_back(text.data());
    EXPECT_EQ(listed.size(), std::size(cases) + 2);
}

}  // namespace
}  // namespace fat16::test
