#include "dir.h"

#include "chain.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

DirCursor cursor{};
FoundEntry found{};
std::uint8_t search_kind = 0;
std::uint8_t element_kind = 0;

std::array<char, MAX_PATH_LEN> cwd_path{};
std::uint32_t cwd_cluster = 0;
std::uint8_t cwd_in_subdir = 0;

std::array<SavedCursor, 2> saved_cursor{};
std::array<char, MAX_PATH_LEN> walk_path{};

}  // namespace fat16
