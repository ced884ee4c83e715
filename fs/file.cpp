#include "file.h"

#include "chain.h"
#include "dir.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

std::array<FileSlot, MAX_OPEN_FILES> file_slots{};

}  // namespace fat16
