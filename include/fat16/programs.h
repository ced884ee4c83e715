// The programs' layer: the functions of fat16.h over one default volume,
// with two file slots, one listing and one walk. This is the only state the
// library's build keeps at namespace scope; the engine keeps none.
#pragma once

#include <cstdint>

#include "engine.h"
#include "fat16.h"
#include "port.h"

namespace fat16 {

// The volume every function of fat16.h works on.
VolumeState& default_volume();
// The file open in `slot` (0 .. MAX_OPEN_FILES - 1); closed when none is.
FileState& program_file(std::uint8_t slot);

// Makes `port` the default volume's storage (nullptr: none, and every
// transfer fails). The port must outlive its attachment. The window
// (disk_set_window) is reset to the whole storage.
void disk_attach_port(const SectorPort* port);
// The clock of the default volume (see ClockHook).
void fs_set_clock(ClockHook clock);

}  // namespace fat16
