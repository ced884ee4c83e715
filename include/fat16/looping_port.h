// Hardware that moves one sector per call (an SD card in SPI mode, a flash
// translation layer with a sector interface) served as a port (port.h): a
// run becomes one call per sector, in order.
#pragma once

#include <cstdint>

#include "port.h"

namespace fat16 {

struct SingleSectorDevice {
    PortError (*read_one)(void* context, std::uint8_t* buffer, std::uint32_t sector);
    PortError (*write_one)(void* context, const std::uint8_t* buffer, std::uint32_t sector);
    void* context;
    std::uint32_t sector_count;  // the storage's size: a run reaching past it is refused whole
    // Reported for such a run; one code the primitives never give themselves.
    PortError past_end_error = -1;
};

namespace looping_port_detail {

inline bool within(const SingleSectorDevice& device, std::uint32_t first, std::uint32_t count) {
    return first < device.sector_count && count <= device.sector_count - first;
}

// The first failure ends the run: the sectors after it are never asked for,
// so a failed write has written exactly the sectors before it.
inline PortError read_run(void* context, std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    const SingleSectorDevice& device = *static_cast<const SingleSectorDevice*>(context);
    if (!within(device, first, count)) return device.past_end_error;
    for (std::uint32_t i = 0; i < count; ++i) {
        const PortError error = device.read_one(device.context, buffer + std::uint64_t{i} * SECTOR_SIZE, first + i);
        if (error != PORT_OK) return error;
    }
    return PORT_OK;
}

inline PortError write_run(void* context, const std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    const SingleSectorDevice& device = *static_cast<const SingleSectorDevice*>(context);
    if (!within(device, first, count)) return device.past_end_error;
    for (std::uint32_t i = 0; i < count; ++i) {
        const PortError error = device.write_one(device.context, buffer + std::uint64_t{i} * SECTOR_SIZE, first + i);
        if (error != PORT_OK) return error;
    }
    return PORT_OK;
}

inline std::uint32_t sectors(void* context) { return static_cast<const SingleSectorDevice*>(context)->sector_count; }

}  // namespace looping_port_detail

// The port of `device`, which must outlive it. It has no sync: the
// primitives' writes are durable when they return.
inline SectorPort looping_port(SingleSectorDevice& device) {
    return SectorPort{looping_port_detail::read_run, looping_port_detail::write_run, nullptr,
                      looping_port_detail::sectors, &device};
}

}  // namespace fat16
