// Cluster chains: FAT entries, cluster addressing, allocation and release.
#pragma once

#include <cstdint>

#include "fat16.h"

namespace fat16 {

inline constexpr std::uint32_t FAT_FREE = 0x0000;
inline constexpr std::uint32_t FAT_END_OF_CHAIN = 0xFFFF;
// Returned by fat_next_cluster when the table sector could not be read or the
// cluster's entry lies outside the table: above every 16-bit entry value, so
// every classification below treats it as "no next cluster". Code that would
// grow a chain at its end must test for it and give up instead.
inline constexpr std::uint32_t FAT_BAD_READ = 0x10000;
inline constexpr std::uint32_t FAT_NOT_FOUND = 255;  // fat_find_predecessor's answer

// Data cluster numbers are 2 .. cluster_count + 1.
bool cluster_is_data(std::uint32_t cluster);
// Longest chain a walk may follow before it is taken for a cycle.
std::uint32_t chain_step_limit();

std::uint32_t fat_next_cluster(std::uint32_t cluster);
std::uint32_t cluster_to_sector(std::uint32_t cluster);

std::uint8_t fat_alloc_cluster(std::uint32_t& new_cluster, SectorBuffer scratch);
std::uint8_t fat_extend_chain(std::uint32_t after, std::uint32_t& new_cluster,
                              SectorBuffer scratch);
// Makes `cluster` the last of its chain again, in every copy; what followed
// it is left for fat_free_chain.
std::uint8_t fat_end_chain_at(std::uint32_t cluster, SectorBuffer scratch);
std::uint8_t fat_free_chain(std::uint32_t first_cluster);
std::uint32_t fat_find_predecessor(std::uint32_t cluster);

}  // namespace fat16
