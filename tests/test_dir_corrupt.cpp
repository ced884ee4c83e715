// Damaged volumes: random bytes over the directories and the FAT of a real
// volume must never make resolution, listing or the walk crash, hang, write
// past a buffer or read outside the volume.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cache.h"
#include "chain.h"
#include "dir.h"
#include "test_support.h"
#include "volume.h"

namespace fat16::test {
namespace {

constexpr std::uint32_t VOLUME_SECTORS = 20480;
constexpr std::uint32_t GUARD_SECTORS = 2048;  // beyond the volume: must never be read
constexpr std::size_t ENTRY_CAP = 2000000;     // far above anything a finite walk returns here

class CorruptVolumes : public ::testing::Test {
protected:
    void SetUp() override {
        const auto img = dir / "c.img";
        mkfs_image(img, VOLUME_SECTORS, 2);
        write_host_file(dir / "data", pattern_bytes(1500, 7));
        const std::string i = " -i " + shell_quote(img.string()) + " ";
        const std::string data = shell_quote((dir / "data").string());
        std::ostringstream script;
        script << "set -e;"
               << "mmd" << i << "::/Alpha ::/Alpha/Nested ::/Alpha/Nested/Deep ::/Beta '::/Gamma Folder';";
        for (int n = 0; n < 12; ++n) {
            script << "mcopy" << i << data << " ::/Alpha/file_number_" << n << ".txt;"
                   << "mcopy" << i << data << " ::/Beta/B" << n << ".DAT;";
        }
        script << "mcopy" << i << data << " '::/Alpha/Nested/Deep/a rather long file name.text';"
               << "mcopy" << i << data << " ::/ROOT.TXT;"
               << "mcopy" << i << data << " '::/Gamma Folder/inside.txt';";
        const CommandResult r = run_command(script.str());
        ASSERT_EQ(r.status, 0) << r.output;
        image.load(img);
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
        dir_area_end = v.first_data_sector + 600;  // the tree's folders and files all lie below
        pristine.assign(image.data(), image.data() + std::size_t{dir_area_end} * SECTOR_SIZE);
    }

    void restore() { std::memcpy(image.data(), pristine.data(), pristine.size()); }

    // Runs every read-side operation once over whatever the volume holds.
    void exercise(std::mt19937& rng) {
        std::array<char, ENTRY_TEXT_BYTES> text{};
        std::uint8_t attr = 0;
        std::vector<std::string> folders;
        walked = 0;
        WalkState walk;
        for (std::uint8_t resume = 0; walk_next(v, walk, text, resume, attr) == FS_OK; resume = 1) {
            ASSERT_LT(++walked, ENTRY_CAP) << "the walk does not end";
            ASSERT_LT(std::strlen(text.data()), ENTRY_TEXT_BYTES);
            if ((attr & ATTR_DIRECTORY) != 0 && folders.size() < 40) folders.emplace_back(text.data());
        }
        for (const std::string& f : folders) {
            if (dir_change(v, f.c_str(), 0) != FS_OK) continue;
            std::size_t listed = 0;
            ListingState listing;
            for (std::uint8_t resume = 0; dir_list_next(v, listing, text, resume, attr) == FS_OK; resume = 1) {
                ASSERT_LT(++listed, ENTRY_CAP) << "the listing does not end";
            }
            dir_change(v, " ", 1);
        }
        dir_change(v, "C:\\", 0);
        for (const char* path : {"C:\\Alpha\\Nested\\Deep\\a rather long file name.text", "\\ROOT.TXT",
                                 "Alpha\\file_number_3.txt", "C:\\Beta\\B11.DAT", "C:\\Gamma Folder\\inside.txt",
                                 "C:\\Alpha\\Nested\\Deep", "C:\\Alpha\\missing\\x"}) {
            path_resolve(v, path, (rng() & 1) != 0 ? Kind::FILE : Kind::DIR);
        }
        std::string name = "inside.txt";
        file_find(v, name.data(), 1, text);
        name = "b7.dat";
        file_find(v, name.data(), 0, text);
    }

    TempDir dir;
    TestVolume image{VOLUME_SECTORS + GUARD_SECTORS};
    VolumeState& v = image.v;
    std::vector<std::uint8_t> pristine;
    std::uint32_t dir_area_end = 0;
    std::size_t walked = 0;
};

TEST_F(CorruptVolumes, RandomBytesOverDirectoriesAndTheFat) {
    std::mt19937 rng(20240611);
    const std::uint32_t root_first = v.root_start;
    const std::uint32_t root_count = v.root_sectors;
    const std::uint32_t fat_first = v.fat1_start;
    const std::uint32_t data_first = v.first_data_sector;
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };

    // The undamaged tree first: every folder and file is walked.
    exercise(rng);
    ASSERT_EQ(walked, 5u + 27u);  // five folders, twenty-seven files
    std::size_t total = 0;
    for (int round = 0; round < 1500; ++round) {
        restore();
        const int damages = 1 + static_cast<int>(pick(4));
        for (int d = 0; d < damages; ++d) {
            const std::uint32_t kind = pick(5);
            if (kind == 0) {
                // A whole directory sector of noise: the root's or a folder's.
                const std::uint32_t s = pick(2) != 0 ? root_first + pick(2) : data_first + pick(120);
                for (std::uint32_t b = 0; b < SECTOR_SIZE; ++b) image.sector(s)[b] = static_cast<std::uint8_t>(rng());
            } else if (kind == 1 || kind == 2) {
                // A few bytes of one directory slot: names, attributes, clusters.
                const std::uint32_t s = pick(3) == 0 ? root_first + pick(root_count) : data_first + pick(120);
                for (int k = 0; k < 4; ++k) image.sector(s)[pick(SECTOR_SIZE)] = static_cast<std::uint8_t>(rng());
            } else if (kind == 3) {
                // FAT entries of the tree's clusters, in the first table that chains are read from.
                for (int k = 0; k < 6; ++k) {
                    const std::uint32_t cluster = 2 + pick(120);
                    std::uint16_t value = static_cast<std::uint16_t>(rng());
                    if (pick(2) != 0) value = static_cast<std::uint16_t>(2 + pick(120));  // often a cycle
                    std::uint8_t* e = image.sector(fat_first + cluster / 256) + (cluster % 256) * 2;
                    e[0] = static_cast<std::uint8_t>(value);
                    e[1] = static_cast<std::uint8_t>(value >> 8);
                }
            } else {
                // A whole FAT sector of noise.
                const std::uint32_t s = fat_first + pick(2);
                for (std::uint32_t b = 0; b < SECTOR_SIZE; ++b) image.sector(s)[b] = static_cast<std::uint8_t>(rng());
            }
        }
        str_copy("C:\\", v.cwd_path.data());
        v.cwd_in_subdir = 0;
        cache_forget(v);  // the damage was done behind the library's back
        image.reset_counts();
        exercise(rng);
        if (HasFatalFailure()) return;
        total += walked;
        for (std::uint32_t s = VOLUME_SECTORS; s < VOLUME_SECTORS + GUARD_SECTORS; ++s) {
            ASSERT_EQ(image.reads_of(s), 0u) << "round " << round << " read sector " << s;
        }
        ASSERT_EQ(image.total_writes(), 0u);
    }
    EXPECT_GT(total, 1500u * 10);  // the damage left most of the tree to walk
}

}  // namespace
}  // namespace fat16::test
