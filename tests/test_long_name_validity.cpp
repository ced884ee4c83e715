// Long names PCs do not accept (a character FAT forbids in a long name, or
// "." or ".."): their entries go by their 8.3 names, as if the slots were not
// there, in the listing, the walk, file_find and path resolution, so that no
// such text is ever shown or taken for another entry's name.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "dir_builder.h"

namespace fat16::test {
namespace {

using Listed = std::vector<std::pair<std::string, int>>;

template <typename Next>
Listed collect(Next next) {
    Listed out;
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    for (std::uint8_t resume = 0; out.size() < 1000 && next(text, resume, attr) == FS_OK; resume = 1) {
        out.emplace_back(text.data(), attr);
    }
    return out;
}

struct Crafted {
    std::u16string long_name;
    const char* alias;
    const char* shown;  // the 8.3 name the entry goes by
    std::uint8_t case_flags;
};

// Each crafted file has a cluster of its own, from 40 on, so that a lookup
// that lands on it is told apart from one that lands on the real NOTES.TXT.
const std::vector<Crafted> CRAFTED = {
    {u"x\\notes.txt", "XNOTES~1.TXT", "XNOTES~1.TXT", 0},
    {u"..\\..\\pwned_b", "PWNED_~1", "PWNED_~1", 0},
    {u".", "DOT~1", "dot~1", CASE_LOWER_NAME},  // the alias's case flags apply
    {u"..", "DOTDOT~1.TXT", "DOTDOT~1.txt", CASE_LOWER_EXTENSION},
    {u"bell\u0007.txt", "BELL_~1.TXT", "BELL_~1.TXT", 0},
    {u"unit\u001F.txt", "UNIT_~1.TXT", "UNIT_~1.TXT", 0},
    {u"q\".txt", "Q_~1.TXT", "Q_~1.TXT", 0},
    {u"star*.txt", "STAR_~1.TXT", "STAR_~1.TXT", 0},
    {u"a/notes.txt", "A_NOTE~1.TXT", "A_NOTE~1.TXT", 0},
    {u"c:notes.txt", "C_NOTE~1.TXT", "C_NOTE~1.TXT", 0},
    {u"lt<.txt", "LT_~1.TXT", "LT_~1.TXT", 0},
    {u"gt>.txt", "GT_~1.TXT", "GT_~1.TXT", 0},
    {u"what?.txt", "WHAT_~1.TXT", "WHAT_~1.TXT", 0},
    {u"pipe|.txt", "PIPE_~1.TXT", "PIPE_~1.TXT", 0},
};
constexpr std::uint32_t FIRST_CRAFTED_CLUSTER = 40;
constexpr std::uint32_t REAL_NOTES_CLUSTER = 30;

// Root: the crafted files, a folder whose long name holds a backslash
// (cluster 5, holding INSIDE.TXT), the real NOTES.TXT, and a file whose name
// holds units that only look like forbidden ones (fullwidth backslash,
// U+015C whose low byte is a backslash's) and keeps its long name.
class LongNameValidity : public ::testing::Test {
protected:
    void SetUp() override {
        format_and_mount(image);
        DirArea root = DirArea::root(image);
        for (std::size_t i = 0; i < CRAFTED.size(); ++i) {
            const Crafted& c = CRAFTED[i];
            const std::uint32_t at =
                root.add_long(c.long_name, c.alias, ATTR_ARCHIVE, FIRST_CRAFTED_CLUSTER + static_cast<std::uint32_t>(i));
            root.slot(at)[12] = c.case_flags;
        }
        DirArea sub = make_subdir(root, "sub\\dir", {5}, 0, "SUBDIR~1");
        sub.add_short("INSIDE.TXT", ATTR_ARCHIVE, 31);
        root.add_short("NOTES.TXT", ATTR_ARCHIVE, REAL_NOTES_CLUSTER);
        root.add_long(u"look\uFF3C\u015C.txt", "LOOK__~1.TXT", ATTR_ARCHIVE, 32);
    }
    TestVolume image;
    VolumeState& v = image.v;
};

TEST_F(LongNameValidity, ListingAndWalkShowTheAliasNeverTheForbiddenText) {
    Listed listed;
    Listed walked;
    for (const Crafted& c : CRAFTED) {
        listed.emplace_back(std::string("C:\\") + c.shown, ATTR_ARCHIVE);
        walked.emplace_back(std::string("C:\\") + c.shown, ATTR_ARCHIVE);
    }
    listed.emplace_back("C:\\SUBDIR~1", ATTR_DIRECTORY);
    walked.emplace_back("C:\\SUBDIR~1", ATTR_DIRECTORY);
    walked.emplace_back("C:\\SUBDIR~1\\INSIDE.TXT", ATTR_ARCHIVE);
    for (Listed* l : {&listed, &walked}) {
        l->emplace_back("C:\\NOTES.TXT", ATTR_ARCHIVE);
        l->emplace_back("C:\\look\xEF\xBC\xBC\xC5\x9C.txt", ATTR_ARCHIVE);
    }
    ListingState listing;
    WalkState walk;
    EXPECT_EQ(collect([&](EntryText text, std::uint8_t resume, std::uint8_t& attr) {
                  return dir_list_next(v, listing, text, resume, attr);
              }),
              listed);
    EXPECT_EQ(collect([&](EntryText text, std::uint8_t resume, std::uint8_t& attr) {
                  return walk_next(v, walk, text, resume, attr);
              }),
              walked);
}

TEST_F(LongNameValidity, ResolutionFindsTheAliasAndNeverTheForbiddenText) {
    std::array<char, ENTRY_TEXT_BYTES> text{};
    for (std::size_t i = 0; i < CRAFTED.size(); ++i) {
        const Crafted& c = CRAFTED[i];
        const std::string by_alias = std::string("C:\\") + c.alias;
        ASSERT_EQ(path_resolve(v, by_alias.c_str(), Kind::FILE), FS_OK) << by_alias;
        EXPECT_EQ(v.found.first_cluster, FIRST_CRAFTED_CLUSTER + i) << by_alias;
        EXPECT_EQ(file_find(v, std::string(c.shown).data(), 0, text), FS_OK) << c.shown;
    }
    // The texts the slots spell name nothing: not as a whole element, not
    // split at their backslashes.
    for (const char* path : {"x\\notes.txt", "C:\\x\\notes.txt", "..\\..\\pwned_b", "C:\\.", "C:\\..", "bell\a.txt",
                             "star*.txt", "what?.txt", "pipe|.txt", "sub\\dir\\INSIDE.TXT"}) {
        EXPECT_NE(path_resolve(v, path, Kind::ANY), FS_OK) << path;
        EXPECT_EQ(TestFile().open(v, path), FS_ERR) << path;
    }
    EXPECT_EQ(path_resolve(v, "C:\\SUBDIR~1\\INSIDE.TXT", Kind::FILE), FS_OK);
    EXPECT_EQ(dir_change(v, "SUBDIR~1", 0), FS_OK);
    EXPECT_EQ(dir_change(v, "\\", 0), FS_OK);

    // notes.txt is the real one alone, whichever way it is sought.
    ASSERT_EQ(path_resolve(v, "notes.txt", Kind::FILE), FS_OK);
    EXPECT_EQ(v.found.first_cluster, REAL_NOTES_CLUSTER);
    std::string name = "notes.txt";
    ASSERT_EQ(file_find(v, name.data(), 1, text), FS_OK);
    EXPECT_STREQ(text.data(), "C:\\NOTES.TXT");
    EXPECT_EQ(v.found.first_cluster, REAL_NOTES_CLUSTER);
    name = "pwned_b";
    EXPECT_EQ(file_find(v, name.data(), 1, text), FS_ERR);
    EXPECT_EQ(file_create(v, "C:\\pwned_b"), FS_OK);  // nothing holds that name

    // The name whose units only look forbidden keeps its long name.
    EXPECT_EQ(path_resolve(v, "look\xEF\xBC\xBC\xC5\x9C.txt", Kind::FILE), FS_OK);
    EXPECT_EQ(v.found.first_cluster, 32u);
}

}  // namespace
}  // namespace fat16::test
