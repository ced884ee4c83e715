// Drives the library's public operations over whatever volume the attached
// test device holds, however damaged: mount, free space, listing, the tree
// walk, open/read/seek, append, create, make folder, rename, delete,
// remove, replace and move. Shared by the deterministic corruption test and
// the libFuzzer target; it depends on nothing but the library.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host_device.h"
#include "engine.h"
#include "fat16.h"

namespace fat16::fuzz {

inline std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
inline std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Where a volume with this boot sector may be written: the FAT entries of its
// data clusters in every copy, the root area, and the data clusters. Sector
// 0 and anything past the last cluster are never written.
struct WritableArea {
    bool valid = false;
    std::uint32_t fat_start = 0, fat_sectors_used = 0, per_fat = 0, fats = 0;
    std::uint32_t root_start = 0, root_sectors = 0;
    std::uint32_t data_start = 0, data_end = 0;

    bool contains(std::uint32_t s) const {
        if (!valid) return false;
        for (std::uint32_t k = 0; k < fats; ++k) {
            const std::uint32_t first = fat_start + k * per_fat;
            if (s >= first && s < first + fat_sectors_used) return true;
        }
        if (s >= root_start && s < root_start + root_sectors) return true;
        return s >= data_start && s < data_end;
    }
};

inline WritableArea writable_area(const std::uint8_t* boot) {
    WritableArea a;
    const std::uint32_t bps = le16(boot + 11), spc = boot[13], reserved = le16(boot + 14), fats = boot[16];
    const std::uint32_t root_entries = le16(boot + 17), per_fat = le16(boot + 22);
    const std::uint32_t total = le16(boot + 19) != 0 ? le16(boot + 19) : le32(boot + 32);
    if (bps != SECTOR_SIZE || spc == 0) return a;
    const std::uint64_t root_sectors = (std::uint64_t{root_entries} * 32 + SECTOR_SIZE - 1) / SECTOR_SIZE;
    const std::uint64_t data_start = std::uint64_t{reserved} + std::uint64_t{fats} * per_fat + root_sectors;
    if (data_start >= total) return a;
    const std::uint64_t clusters = (total - data_start) / spc;
    a.valid = true;
    a.fat_start = reserved;
    a.per_fat = per_fat;
    a.fats = fats;
    a.fat_sectors_used = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_fat, ((clusters + 2) * 2 + SECTOR_SIZE - 1) / SECTOR_SIZE));
    a.root_start = static_cast<std::uint32_t>(reserved + std::uint64_t{fats} * per_fat);
    a.root_sectors = static_cast<std::uint32_t>(root_sectors);
    a.data_start = static_cast<std::uint32_t>(data_start);
    a.data_end = static_cast<std::uint32_t>(data_start + clusters * spc);
    return a;
}

// What a run of the operations did that no volume, however damaged, may make
// it do, beyond a crash, a hang or a write outside the volume.
struct Misdeeds {
    bool folder_moved_into_itself = false;  // and so cut off from the root
};

// Runs the operations on `v` (attached to its storage); returns whether the
// volume mounted. Every loop is bounded here, so a library call that never
// returns is the only way for this to hang.
inline bool exercise_volume(VolumeState& v, Misdeeds* misdeeds = nullptr) {
    const bool mounted = fs_init(v) == FS_OK;
    std::uint32_t capacity = 0, free_space = 0;
    vol_get_info(v, 'C', capacity, free_space);

    ListingState listing;
    WalkState walk;
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    for (int i = 0; i < 200 && dir_list_next(v, listing, EntryText(text), i != 0, attr) == FS_OK; ++i) {
    }

    std::vector<std::string> files, dirs;
    for (int i = 0; i < 300 && walk_next(v, walk, EntryText(text), i != 0, attr) == FS_OK; ++i) {
        const std::string path(text.data(), strnlen(text.data(), text.size()));
        if (attr & ATTR_DIRECTORY) {
            if (dirs.size() < 4) dirs.push_back(path);
        } else if (files.size() < 6) {
            files.push_back(path);
        }
    }

    std::vector<std::uint8_t> buffer(5000);
    // Each file's own object, and its window: a sector.
    FileState slot;
    std::array<std::uint8_t, SECTOR_SIZE> window{};
    for (const auto& f : files) {
        if (file_open(v, slot, window, f.c_str()) != FS_OK) continue;
        for (int i = 0; i < 20; ++i) {
            if (file_read(slot, buffer.data(), static_cast<std::uint32_t>(buffer.size())) == 0) break;
        }
        file_seek(slot, 0, 0);
        file_seek(slot, -1, 2);
        file_read(slot, buffer.data(), 100);
        file_close(slot);
    }

    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
    if (!files.empty()) {
        if (file_open(v, slot, window, files[0].c_str()) == FS_OK) {
            file_seek(slot, 0, 2);
            file_write(slot, buffer.data(), 1500);
            file_close(slot);
        }
    }
    const std::string in_dir = dirs.empty() ? std::string("C:\\SOMEDIR") : dirs[0];
    for (const std::string& p : {std::string("C:\\NEWFILE.TXT"), in_dir + "\\a new long file name.txt"}) {
        if (file_create(v, p.c_str()) != FS_OK) continue;
        if (file_open(v, slot, window, p.c_str()) != FS_OK) continue;
        file_write(slot, buffer.data(), 3000);
        file_close(slot);
    }
    dir_make(v, "C:\\NEWDIR");
    dir_make(v, (in_dir + "\\Sub Folder").c_str());
    if (files.size() > 1) file_rename(v, files[1].c_str(), "renamed file.txt");
    for (std::size_t i = 2; i < files.size(); ++i) file_delete(v, files[i].c_str());
    if (!dirs.empty()) dir_remove(v, dirs.back().c_str());

    if (dir_change(v, in_dir.c_str(), 0) == FS_OK) {
        for (int i = 0; i < 100 && dir_list_next(v, listing, EntryText(text), i != 0, attr) == FS_OK; ++i) {
        }
        dir_change(v, " ", 1);
    }
    char name[] = "x.bin";
    file_find(v, name, 1, EntryText(text));

    // Replaces and moves, last, so that what runs above stays as it was:
    // entries of the damaged tree and the ones made here, across folders
    // and within one.
    const std::string made = in_dir + "\\a new long file name.txt";
    if (!files.empty()) {
        file_replace(v, made.c_str(), files[0].c_str());  // the damaged chain released
        file_replace(v, files[0].c_str(), files[0].c_str());
        fs_move(v, files[0].c_str(), "C:\\Moved File.txt");
    }
    if (files.size() > 1) {
        // The renamed file's damaged chain goes to the new file.
        const std::string renamed = files[1].substr(0, files[1].rfind('\\') + 1) + "renamed file.txt";
        file_replace(v, renamed.c_str(), "C:\\NEWFILE.TXT");
    }
    fs_move(v, "C:\\NEWFILE.TXT", (in_dir + "\\moved.txt").c_str());
    const std::string moved_dir = "C:\\NEWDIR\\Moved Folder";
    fs_move(v, in_dir.c_str(), moved_dir.c_str());  // a damaged subtree, its ".." repointed
    if (fs_move(v, "C:\\NEWDIR", (moved_dir + "\\inside").c_str()) == FS_OK && misdeeds != nullptr) {
        misdeeds->folder_moved_into_itself = true;
    }
    fs_move(v, "C:\\NEWDIR", "C:\\newdir");                      // its case only
    if (dirs.size() > 1) fs_move(v, dirs[1].c_str(), (moved_dir + "\\second").c_str());
    return mounted;
}

}  // namespace fat16::fuzz
