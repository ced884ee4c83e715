// Helpers shared by the directory-writer tests: slots of the root area and of
// folders, read straight from the memory image.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>

#include "cache.h"
#include "chain.h"
#include "dir.h"
#include "host_device.h"
#include "file.h"
#include "test_support.h"
#include "volume.h"

namespace fat16::test {

class DirWriteTest : public ::testing::Test {
public:
    TestVolume image;
    VolumeState& v = image.v;

    void SetUp() override { format_and_mount(image); }

    // The image's own bytes, read or changed behind the library's back: the
    // volume's cache (which every operation leaves written back) forgets
    // what it holds, so that the library reads them again.
    void settle() {
        EXPECT_EQ(cache_write_back(v), FS_OK);
        cache_forget(v);
    }

    std::uint8_t* root_slot(std::uint32_t i) {
        settle();
        return image.sector(v.root_start + i / ENTRIES_PER_SECTOR) + (i % ENTRIES_PER_SECTOR) * DIR_ENTRY_SIZE;
    }
    std::uint8_t* cluster_slot(std::uint32_t cluster, std::uint32_t i) {
        settle();
        return image.sector(cluster_to_sector(v, cluster) + i / ENTRIES_PER_SECTOR) +
               (i % ENTRIES_PER_SECTOR) * DIR_ENTRY_SIZE;
    }
    static std::string name11(const std::uint8_t* slot) { return std::string(reinterpret_cast<const char*>(slot), 11); }
    static std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
    static std::uint32_t le32(const std::uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }
    static std::uint32_t first_cluster_of(const std::uint8_t* slot) { return le16(slot + 26); }

    // The 13 characters of a long-name slot as text: the terminator ends it,
    // padding units show as '#'.
    static std::string lfn_units(const std::uint8_t* slot) {
        static constexpr int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        std::string out;
        for (int k : at) {
            const std::uint32_t u = le16(slot + k);
            if (u == 0xFFFF) out += '#';
            else if (u == 0) out += '|';
            else out += static_cast<char>(u);
        }
        return out;
    }

    std::uint32_t fat_entry(std::uint32_t cluster, std::uint32_t copy = 0) {
        settle();
        return le16(image.sector(v.fat1_start + copy * v.sectors_per_fat + cluster / 256) + (cluster % 256) * 2);
    }

    std::uint32_t free_clusters() {
        std::uint32_t n = 0;
        for (std::uint32_t c = 2; c < v.cluster_count + 2; ++c) n += fat_entry(c) == 0;
        return n;
    }

    // First cluster of the folder a path names.
    std::uint32_t folder_cluster(const char* path) {
        EXPECT_EQ(path_resolve(v, path, Kind::DIR), FS_OK) << path;
        return v.found.first_cluster;
    }

    bool file_exists(const char* path) {
        return path_resolve(v, path, Kind::FILE) == FS_OK;
    }

    bool folder_exists(const char* path) {
        return path_resolve(v, path, Kind::DIR) == FS_OK && v.cursor.in_chain == 1;
    }

    // The eleven name bytes of every live short entry of a folder (the root
    // when cluster is 0), in directory order, up to its end.
    std::vector<std::string> short_names(std::uint32_t cluster) {
        std::vector<std::string> names;
        const std::uint32_t slots = cluster == 0 ? v.root_entry_count : v.sectors_per_cluster * 16u;
        for (std::uint32_t c = cluster;;) {
            for (std::uint32_t i = 0; i < slots; ++i) {
                const std::uint8_t* s = c == 0 ? root_slot(i) : cluster_slot(c, i);
                if (s[0] == 0) return names;
                if (s[0] == 0xE5 || s[11] == 0x0F) continue;
                names.push_back(name11(s));
            }
            if (c == 0) return names;
            c = fat_entry(c);
            if (c >= 0xFFF8) return names;
        }
    }

    // Fills slots [from, to) of a folder (the root when cluster is 0) with
    // plain file entries named Fnnnnn.
    void fill_slots(std::uint32_t cluster, std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t i = from; i < to; ++i) {
            std::uint8_t* s = cluster == 0 ? root_slot(i) : cluster_slot(cluster, i);
            std::array<std::uint8_t, 32> e{};
            const std::string name = "F" + std::to_string(100000 + i).substr(1);
            dir_build_short_entry(v, e, name.c_str(), 0, 0, ATTR_ARCHIVE);
            std::memcpy(s, e.data(), 32);
        }
    }
};

}  // namespace fat16::test
