// The two builds of the library. volsmith and quickmint are compiled from
// the same sources; they differ only in the settings below, which the build
// picks once with FAT16_QUICKMINT (0 or 1). Code that depends on a setting
// includes this header and branches with `if constexpr`.
//
// Only the library's own sources and per-build code (the programs, tests
// compiled for one build) may include it: a part compiled once and linked
// with either build would otherwise carry one build's values into the other.
// Such a part is compiled without FAT16_QUICKMINT, and the #error below stops
// it from taking a profile by accident.
#pragma once

#include <cstdint>

#include "fat16.h"

#ifndef FAT16_QUICKMINT
#error "FAT16_QUICKMINT must be set to 0 (volsmith) or 1 (quickmint) by the build"
#endif

namespace fat16 {

struct BuildProfile {
    // Sectors per cluster that the formatter writes into a new volume.
    std::uint8_t format_cluster_sectors;
    // Sectors an open file's window holds.
    std::uint32_t window_sectors;
    // An open file remembers where its last load and its last write-back
    // stopped in its chain, and the next walk of that kind starts there
    // instead of at the first cluster.
    bool resume_chain_walks;
    // A short name whose base or extension is all lower case is stored upper
    // case with the lower-case flags of the entry's byte 12 set, so that it
    // lists as given; otherwise it lists as stored.
    bool keep_lower_case_names;
    // disk_open_image always makes the image file afresh (empty: the program
    // fills it) instead of opening one that exists.
    bool fresh_image;
};

inline constexpr BuildProfile VOLSMITH_PROFILE{
    .format_cluster_sectors = 64,
    .window_sectors = 1,
    .resume_chain_walks = true,
    .keep_lower_case_names = false,
    .fresh_image = false,
};

inline constexpr BuildProfile QUICKMINT_PROFILE{
    .format_cluster_sectors = 8,
    .window_sectors = 10,
    .resume_chain_walks = false,
    .keep_lower_case_names = true,
    .fresh_image = true,
};

// The image tool serves volumes that PCs read and write: it keeps names as
// PCs store them (an all-lower-case 8.3 name through the case flags) and
// resumes its chain walks, so that a large file is read and written in one
// pass. It is the volsmith build otherwise, and is picked by FAT16_IMAGE_TOOL
// set to 1 beside FAT16_QUICKMINT 0.
inline constexpr BuildProfile IMAGE_TOOL_PROFILE{
    .format_cluster_sectors = VOLSMITH_PROFILE.format_cluster_sectors,
    .window_sectors = VOLSMITH_PROFILE.window_sectors,
    .resume_chain_walks = true,
    .keep_lower_case_names = true,
    .fresh_image = false,
};

#ifndef FAT16_IMAGE_TOOL
#define FAT16_IMAGE_TOOL 0
#endif

inline constexpr BuildProfile PROFILE = FAT16_QUICKMINT    ? QUICKMINT_PROFILE
                                        : FAT16_IMAGE_TOOL ? IMAGE_TOOL_PROFILE
                                                           : VOLSMITH_PROFILE;

inline constexpr std::uint8_t FORMAT_SECTORS_PER_CLUSTER = PROFILE.format_cluster_sectors;
inline constexpr std::uint32_t WINDOW_SECTORS = PROFILE.window_sectors;
inline constexpr std::uint32_t WINDOW_BYTES = WINDOW_SECTORS * SECTOR_SIZE;

}  // namespace fat16
