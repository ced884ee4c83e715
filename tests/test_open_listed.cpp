// file_open_listed: a file opened by the place of the entry a listing gave,
// so that two entries a damaged folder shows under one name are each read as
// themselves, and a place that no longer holds that file opens nothing.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cache.h"
#include "dir.h"
#include "records.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

constexpr std::uint32_t SECTORS = 32768;

class OpenListed : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vol_format(v, {SECTORS, 0, nullptr, 1}), FS_OK);
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
        write("\\first.txt", "first");
        write("\\Second.txt", "second, longer");
    }

    void write(const char* path, const std::string& bytes) {
        ASSERT_EQ(file_create(v, path), FS_OK);
        TestFile slot;
        ASSERT_EQ(slot.open(v, path), FS_OK);
        ASSERT_EQ(file_write(slot, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             static_cast<std::uint32_t>(bytes.size())),
                  bytes.size());
        file_close(slot);
    }

    // The root's entries as the listing gives them: name and details.
    std::vector<std::pair<std::string, EntryDetails>> listing() {
        std::vector<std::pair<std::string, EntryDetails>> entries;
        EXPECT_EQ(dir_change(v, "\\", 0), FS_OK);
        std::array<char, ENTRY_TEXT_BYTES> text{};
        std::uint8_t attr = 0;
        ListingState root;
        for (std::uint8_t resume = 0; dir_list_next(v, root, text, resume, attr) == FS_OK; resume = 1) {
            EntryDetails details{};
            EXPECT_EQ(dir_listed_details(v, root, details), FS_OK);
            entries.emplace_back(path_last_element(text.data()), details);
        }
        return entries;
    }

    static std::string read_all(FileState& slot) {
        std::array<std::uint8_t, 64> bytes{};
        const std::uint32_t got = file_read(slot, bytes.data(), bytes.size());
        return {bytes.begin(), bytes.begin() + got};
    }

    TestVolume image_{SECTORS};
    VolumeState& v = image_.v;
};

}  // namespace

TEST_F(OpenListed, TwoEntriesShownUnderOneNameAreEachReadAsThemselves) {
    // The second entry's long name is made to spell the first's: by name,
    // both resolve to the first.
    const auto before = listing();
    ASSERT_EQ(before.size(), 2u);
    std::uint8_t* sector = image_.sector(before[1].second.entry_sector);
    LfnSlot slot{sector + before[1].second.entry_offset - DIR_ENTRY_SIZE};
    const std::u16string spelled = u"FIRST.TXT";
    std::array<char16_t, LFN_CHARS_PER_SLOT> units{};
    units.fill(0xFFFF);
    std::copy(spelled.begin(), spelled.end(), units.begin());
    units[spelled.size()] = 0;
    for (std::uint32_t k = 0; k < LFN_CHARS_PER_SLOT; ++k) slot.set_unit(k, units[k]);
    cache_forget(v);  // the name changed behind the library's back

    const auto shown = listing();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, "FIRST.TXT");
    EXPECT_EQ(shown[1].first, "FIRST.TXT");
    const std::string expected[] = {"first", "second, longer"};
    for (std::size_t i = 0; i < 2; ++i) {
        TestFile opened;
        ASSERT_EQ(opened.open_listed(v, shown[i].second), FS_OK) << i;
        EXPECT_EQ(read_all(opened), expected[i]);
        // Opened for reading only.
        EXPECT_EQ(file_write(opened, reinterpret_cast<const std::uint8_t*>("x"), 1), 0u);
        file_close(opened);
    }
}

TEST_F(OpenListed, APlaceThatNoLongerHoldsTheListedFileOpensNothing) {
    const auto listed = listing();
    ASSERT_EQ(listed.size(), 2u);
    EntryDetails first = listed[0].second;

    EntryDetails moved_on = first;
    moved_on.size += 1;  // another size: the entry there changed since
    EntryDetails off_slot = first;
    off_slot.entry_offset += 1;
    EntryDetails in_the_tables = first;
    in_the_tables.entry_sector = 1;
    EntryDetails root{};
    root.attr = ATTR_DIRECTORY;
    for (const EntryDetails& d : {moved_on, off_slot, in_the_tables, root}) EXPECT_EQ(TestFile().open_listed(v, d), FS_ERR);

    ASSERT_EQ(file_delete(v, "\\first.txt"), FS_OK);
    EXPECT_EQ(TestFile().open_listed(v, first), FS_ERR);
    // A folder's entry is never opened as a file.
    ASSERT_EQ(dir_make(v, "\\Folder"), FS_OK);
    int folders = 0;
    for (const auto& [name, details] : listing()) {
        if (name != "Folder") continue;
        ++folders;
        EXPECT_EQ(TestFile().open_listed(v, details), FS_ERR);
    }
    EXPECT_EQ(folders, 1);
}
