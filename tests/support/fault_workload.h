// A small scripted workload for the fault sweeps (power cuts, failing
// transfers), the state it should leave behind, and the check of a volume
// after a fault: the library must mount it, walk it and read every file to
// its end; every file that was settled before the fault must hold its bytes;
// and fsck.fat may report nothing but the damage a FAT volume cannot avoid
// when a sequence of sector writes is interrupted.
//
// Compiled once with the rest of the test support, for both builds: it asks
// the mounted volume for its geometry and leaves formatting to
// format_and_mount, so that nothing here depends on the build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace fat16::test::fault {

// A volume to start from: the bytes of its first sectors (the rest is zero).
struct Template {
    std::vector<std::uint8_t> bytes;
    std::uint32_t sectors = 0;
    std::uint32_t cluster_bytes = 0;
};

enum class Geometry {
    SmallClusters,   // mkfs.fat, 8 MiB, 1 KiB clusters: many cluster boundaries, a folder that grows
    LibraryFormat,   // the build's own formatter: the full image, the build's cluster size
};

Template make_template(Geometry g, const TempDir& tmp);
// Puts the template on the image and mounts its volume.
void install(TestVolume& image, const Template& t);
// Brings an image that held the template back to it: only the sectors
// written since then change, which keeps a sweep over the full-size image
// cheap. The device's faults are cleared.
void restore(TestVolume& image, const Template& t);

struct SweepReport {
    std::string baseline_failure;   // the workload fails without any fault
    std::uint64_t transfers = 0;    // writes (power cuts) or reads/writes (failures) of the workload
    std::uint32_t runs = 0;         // faults injected
    std::uint32_t failures = 0;     // runs that showed a library fault
    std::uint32_t fsck_runs = 0;
    bool power_cut = true;  // false: the fault was a failed transfer
    std::vector<std::string> messages;  // the first few failures, in full
};

// Whether the device makes a write durable as it returns, or holds it in a
// volatile cache until the next sync (TestDevice::volatile_log).
enum class WriteCache { DURABLE, VOLATILE };

// Every k = shard, shard + shards, ... up to W, the workload's count of
// sector writes: the power is cut after k writes. Behind a volatile cache
// the writes since the last sync are at risk, and each cut is checked with
// several sets of them surviving: the tail lost from a few points and a few
// random subsets. `runs` counts the distinct images checked.
SweepReport sweep_power_cuts(Geometry g, std::uint32_t shard, std::uint32_t shards,
                             WriteCache cache = WriteCache::DURABLE);
// Every n = 1 + shard, 1 + shard + shards, ...: the n-th read (or write) fails.
SweepReport sweep_io_errors(Geometry g, bool writes, std::uint32_t shard, std::uint32_t shards);

}  // namespace fat16::test::fault
