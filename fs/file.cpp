/*
 * Keeps the fixed table of open-file slots: claiming one, freeing one, and comparing a file's
 * short-entry location with those in use.
 */
#include "file.h"

#include "chain.h"
#include "dir.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

std::array<FileSlot, MAX_OPEN_FILES> file_slots{};

std::uint8_t slot_acquire() {
    for (std::uint8_t i = 0; i < MAX_OPEN_FILES; ++i) {
        if (file_slots[i].in_use == 0) {
            // Only these two fields are reset; the others keep the previous file's values until
            // the caller fills them.
            file_slots[i].in_use = 1;
            file_slots[i].dirty = 0;
            return i;
        }
    }
    return NO_SLOT;
}

std::uint8_t slot_release(std::uint8_t slot) {
    if (slot >= MAX_OPEN_FILES || file_slots[slot].in_use == 0) return FS_NOT_OPEN;
    file_slots[slot].in_use = 0;
    // Clearing the mark writes nothing, so unsaved window data must be flushed before release.
    file_slots[slot].dirty = 0;
    return FS_OK;
}

std::uint8_t file_is_open(std::uint32_t entry_sector, std::uint32_t entry_offset, std::uint8_t skip) {
    for (std::uint8_t i = 0; i < MAX_OPEN_FILES; ++i) {
        if (i == skip) continue;
        const FileSlot& s = file_slots[i];
        if (s.in_use == 1 && s.entry_sector == entry_sector && s.entry_offset == entry_offset) {
            return FS_OK;
        }
    }
    return FS_ERR;
}

}  // namespace fat16
