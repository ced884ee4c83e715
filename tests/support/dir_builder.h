// Hand-built directory contents for tests that need a layout no tool would
// write: entries placed slot by slot in the root area or in a cluster chain,
// long-name runs of any length, deleted and damaged slots.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "chain.h"
#include "dir.h"
#include "test_support.h"
#include "volume.h"

namespace fat16::test {

// `count` letters running a, b, c ... from `first`, for names of a given length.
inline std::string letters(std::size_t count, char first = 'a') {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += static_cast<char>(first + i % 26);
    return s;
}

// "NAME.EXT" as the 11 bytes of a short entry, padded with spaces.
inline std::array<std::uint8_t, 11> short_name_bytes(std::string_view dotted) {
    std::array<std::uint8_t, 11> out;
    out.fill(' ');
    const auto dot = dotted.find('.');
    const std::string_view base = dotted.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    std::copy_n(base.begin(), std::min<std::size_t>(base.size(), 8), out.begin());
    std::copy_n(ext.begin(), std::min<std::size_t>(ext.size(), 3), out.begin() + 8);
    return out;
}

inline std::uint8_t short_name_checksum(const std::array<std::uint8_t, 11>& name) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : name) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + b);
    return sum;
}

// Sets a FAT entry in every copy of the table.
inline void put_fat(TestVolume& image, std::uint32_t cluster, std::uint16_t value) {
    const VolumeState& v = image.v;
    for (std::uint32_t k = 0; k < v.fat_count; ++k) {
        std::uint8_t* s = image.sector(v.fat1_start + k * v.sectors_per_fat + cluster / 256);
        s[(cluster % 256) * 2] = static_cast<std::uint8_t>(value);
        s[(cluster % 256) * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
    }
}

// One directory area of the volume mounted on a test image, addressed by
// slot index: the root, or the sectors of a chain of clusters in the order
// given.
class DirArea {
public:
    static DirArea root(TestVolume& image) {
        DirArea a(image);
        for (std::uint32_t i = 0; i < image.v.root_sectors; ++i) a.sectors_.push_back(image.v.root_start + i);
        return a;
    }
    // Links the clusters into a chain in the FAT (the last one ends it) and
    // clears them.
    static DirArea chain(TestVolume& image, const std::vector<std::uint32_t>& clusters) {
        DirArea a(image);
        for (std::size_t i = 0; i < clusters.size(); ++i) {
            put_fat(image, clusters[i], i + 1 < clusters.size() ? static_cast<std::uint16_t>(clusters[i + 1]) : 0xFFFF);
            for (std::uint32_t s = 0; s < image.v.sectors_per_cluster; ++s) {
                const std::uint32_t sector = cluster_to_sector(image.v, clusters[i]) + s;
                std::memset(image.sector(sector), 0, SECTOR_SIZE);
                a.sectors_.push_back(sector);
            }
        }
        return a;
    }

    std::uint8_t* slot(std::uint32_t index) {
        if (index / ENTRIES_PER_SECTOR >= sectors_.size()) throw std::out_of_range("slot outside the area");
        return image_->sector(sectors_[index / ENTRIES_PER_SECTOR]) + (index % ENTRIES_PER_SECTOR) * 32;
    }
    std::uint32_t sector_of(std::uint32_t index) const { return sectors_.at(index / ENTRIES_PER_SECTOR); }
    static std::uint32_t offset_of(std::uint32_t index) { return (index % ENTRIES_PER_SECTOR) * 32; }
    std::uint32_t slot_count() const { return static_cast<std::uint32_t>(sectors_.size()) * ENTRIES_PER_SECTOR; }

    // Where the next entry goes.
    std::uint32_t at = 0;
    // Moves `at` to the first slot that ends the directory.
    DirArea& seek_end() {
        at = 0;
        while (at < slot_count() && slot(at)[0] != 0) ++at;
        return *this;
    }

    // A short entry; returns its slot index.
    std::uint32_t add_short(std::string_view dotted, std::uint8_t attr, std::uint32_t cluster = 0,
                            std::uint32_t size = 0) {
        return add_short_bytes(short_name_bytes(dotted), attr, cluster, size);
    }
    std::uint32_t add_short_bytes(const std::array<std::uint8_t, 11>& name, std::uint8_t attr,
                                  std::uint32_t cluster = 0, std::uint32_t size = 0) {
        std::uint8_t* e = slot(at);
        std::memset(e, 0, 32);
        std::copy(name.begin(), name.end(), e);
        e[11] = attr;
        e[26] = static_cast<std::uint8_t>(cluster);
        e[27] = static_cast<std::uint8_t>(cluster >> 8);
        for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        return at++;
    }

    // The long-name run of `long_name` and its alias; returns the alias's
    // slot index. Runs longer than any writer would make are allowed.
    std::uint32_t add_long(std::string_view long_name, std::string_view alias, std::uint8_t attr,
                           std::uint32_t cluster = 0, std::uint32_t size = 0) {
        return add_long(widen(long_name), alias, attr, cluster, size);
    }
    // The same from UTF-16 units, for names past the bytes' range.
    std::uint32_t add_long(std::u16string_view long_name, std::string_view alias, std::uint8_t attr,
                           std::uint32_t cluster = 0, std::uint32_t size = 0) {
        const auto alias_bytes = short_name_bytes(alias);
        const std::uint8_t sum = short_name_checksum(alias_bytes);
        const std::uint32_t count = static_cast<std::uint32_t>((long_name.size() + 12) / 13);
        for (std::uint32_t k = count; k >= 1; --k) {
            std::uint8_t* e = slot(at++);
            fill_long_slot(e, long_name, k, k == count, sum);
        }
        return add_short_bytes(alias_bytes, attr, cluster, size);
    }

    // A long-name slot holding the given part of a name (13 characters at
    // most; fewer end with a 0x0000 unit).
    std::uint32_t add_long_slot(std::string_view part, std::uint8_t sequence) {
        std::uint8_t* e = slot(at);
        std::memset(e, 0xFF, 32);
        e[0] = sequence;
        e[11] = ATTR_LONG_NAME;
        e[12] = 0;
        e[13] = 0;
        e[26] = 0;
        e[27] = 0;
        put_units(e, widen(part));
        return at++;
    }

    // Marks a slot deleted, as a deletion leaves it.
    void delete_slot(std::uint32_t index) { slot(index)[0] = SLOT_DELETED; }

    TestVolume& image() { return *image_; }

private:
    explicit DirArea(TestVolume& image) : image_(&image) {}

    // Each byte as one unit.
    static std::u16string widen(std::string_view text) {
        std::u16string units;
        for (char c : text) units += static_cast<char16_t>(static_cast<std::uint8_t>(c));
        return units;
    }

    static void put_units(std::uint8_t* e, std::u16string_view part) {
        static constexpr std::array<std::uint8_t, 13> offsets = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (std::size_t i = 0; i < 13; ++i) {
            std::uint16_t unit = 0xFFFF;
            if (i < part.size()) unit = part[i];
            else if (i == part.size()) unit = 0;
            e[offsets[i]] = static_cast<std::uint8_t>(unit);
            e[offsets[i] + 1] = static_cast<std::uint8_t>(unit >> 8);
        }
    }

    static void fill_long_slot(std::uint8_t* e, std::u16string_view name, std::uint32_t k, bool last,
                               std::uint8_t sum) {
        std::memset(e, 0, 32);
        e[0] = static_cast<std::uint8_t>(k | (last ? LFN_LAST_SLOT_FLAG : 0));
        e[11] = ATTR_LONG_NAME;
        e[13] = sum;
        const std::size_t from = (k - 1) * 13;
        put_units(e, name.substr(from, std::min<std::size_t>(13, name.size() - from)));
    }

    TestVolume* image_;
    std::vector<std::uint32_t> sectors_;
};

// A subdirectory in `parent`: its entry (short or long-named), its cluster
// chain with "." and ".." at the start. Returns the new directory's area.
inline DirArea make_subdir(DirArea& parent, std::string_view name, const std::vector<std::uint32_t>& clusters,
                           std::uint32_t parent_cluster = 0, std::string_view alias = {}) {
    if (alias.empty()) {
        parent.add_short(name, ATTR_DIRECTORY, clusters.front());
    } else {
        parent.add_long(name, alias, ATTR_DIRECTORY, clusters.front());
    }
    DirArea d = DirArea::chain(parent.image(), clusters);
    auto dot = short_name_bytes("");
    dot[0] = '.';
    d.add_short_bytes(dot, ATTR_DIRECTORY, clusters.front());
    auto dotdot = dot;
    dotdot[1] = '.';
    d.add_short_bytes(dotdot, ATTR_DIRECTORY, parent_cluster);
    return d;
}

}  // namespace fat16::test
