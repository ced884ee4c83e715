// Corrupted volumes: real volumes, one made by this library and one by
// mkfs.fat and mcopy, are damaged from a fixed seed in their boot sector,
// FAT or directory sectors, and every operation is run on each. Nothing may
// crash, hang, trip a sanitizer, or write a sector outside the volume's FAT
// entries, root area and data clusters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "fuzz_exercise.h"
#include "test_support.h"

namespace fat16::test {
namespace {

// A volume as its non-zero sectors, and the sectors worth damaging.
struct Base {
    std::uint32_t sectors = 0;  // of the device: the volume plus a margin
    // Kept in ascending sector order, which the binary search in the test's put_back relies on; a
    // sector missing here was all zeros.
    std::vector<std::pair<std::uint32_t, std::array<std::uint8_t, SECTOR_SIZE>>> content;
    // The table sectors stand copy after copy, so with two copies the first half of fat_sectors is
    // the first copy.
    std::vector<std::uint32_t> fat_sectors, dir_sectors;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chain_entries;  // (sector, offset) of entries in use
    std::uint32_t cluster_count = 0;
};

// Sectors past the volume's end that the device still holds, so that a
// stray write there is counted rather than refused.
constexpr std::uint32_t MARGIN = 1024;

// Call it once the volume is complete. The contents are copied before the mount below, so they
// hold the volume as it was handed over.
void capture(Base& b, TestVolume& image) {
    static const std::array<std::uint8_t, SECTOR_SIZE> zeros{};
    for (std::uint32_t s = 0; s < image.sectors(); ++s) {
        if (std::memcmp(image.sector(s), zeros.data(), SECTOR_SIZE) == 0) continue;
        b.content.emplace_back(s, std::array<std::uint8_t, SECTOR_SIZE>{});
        std::memcpy(b.content.back().second.data(), image.sector(s), SECTOR_SIZE);
    }
    // The directory sectors are those a walk reads outside the FATs.
    const fuzz::WritableArea area = fuzz::writable_area(image.sector(0));
    // Byte 13 of the boot sector is the number of sectors per cluster, which turns the data area's
    // length into clusters.
    b.cluster_count = (area.data_end - area.data_start) / image.sector(0)[13];
    for (std::uint32_t k = 0; k < area.fats; ++k) {
        for (std::uint32_t s = 0; s < area.fat_sectors_used; ++s) b.fat_sectors.push_back(area.fat_start + k * area.per_fat + s);
    }
    for (std::uint32_t c = 2; c < b.cluster_count + 2; ++c) {
        // Entries are two bytes wide and clusters count from 2. Cluster 300 has its entry at byte
        // 600, which is offset 88 in the table's second sector.
        const std::uint32_t s = area.fat_start + c * 2 / SECTOR_SIZE, off = c * 2 % SECTOR_SIZE;
        if (image.sector(s)[off] != 0 || image.sector(s)[off + 1] != 0) b.chain_entries.emplace_back(s, off);
    }
    VolumeState& v = image.v;
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    // Clears the counts after the mount, so that the reads found below come from the walk alone.
    image.reset_counts();
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    WalkState walk;
    // The entries themselves are not used: the walk runs only for the reads it causes. The first
    // call starts it with resume 0 and later ones continue with 1, until a call returns something
    // other than FS_OK.
    for (std::uint8_t resume = 0; walk_next(v, walk, EntryText(text), resume, attr) == FS_OK; resume = 1) {
    }
    for (std::uint32_t s = area.root_start; s < area.data_end; ++s) {
        // Between the root's start and the end of the data, a sector that the walk read belongs to
        // the root or to a folder.
        if (image.reads_of(s) != 0) b.dir_sectors.push_back(s);
    }
}

Base mtools_base() {
    TempDir tmp;
    const auto img = tmp / "base.img";
    // Clusters of one sector make long chains out of small files: 40000 bytes take 79 clusters.
    mkfs_image(img, 8192, 1);
    const auto q = [&](const std::string& p) { return shell_quote(img.string()) + " " + shell_quote("::" + p); };
    write_host_file(tmp / "small", pattern_bytes(100, 1));
    write_host_file(tmp / "mid", pattern_bytes(5000, 2));
    write_host_file(tmp / "big", pattern_bytes(40000, 3));
    std::vector<std::string> cmds = {
        "mmd -i " + q("/DIR1"),
        "mmd -i " + q("/DIR1/SUB"),
        "mmd -i " + q("/Long Directory Name"),
        "mcopy -i " + shell_quote(img.string()) + " " + shell_quote((tmp / "small").string()) + " ::/SMALL.TXT",
        "mcopy -i " + shell_quote(img.string()) + " " + shell_quote((tmp / "mid").string()) + " " +
            shell_quote("::/a long file name.dat"),
        "mcopy -i " + shell_quote(img.string()) + " " + shell_quote((tmp / "big").string()) + " ::/DIR1/SUB/BIG.BIN",
        "mcopy -i " + shell_quote(img.string()) + " " + shell_quote((tmp / "mid").string()) + " " +
            shell_quote("::/Long Directory Name/inner file.bin"),
    };
    // Each of these names needs two long-name entries and a short one. With the two dot entries
    // and SUB that makes 123 entries, or 3936 bytes, so DIR1 itself becomes a chain of 8 clusters.
    for (int i = 0; i < 40; ++i) {
        cmds.push_back("mcopy -i " + shell_quote(img.string()) + " " + shell_quote((tmp / "small").string()) + " " +
                       shell_quote("::/DIR1/member file number " + std::to_string(i) + ".txt"));
    }
    for (const auto& c : cmds) {
        const CommandResult r = run_command(c);
        // Throws because gtest's fatal assertions need a function returning void, and this one
        // returns the base.
        if (r.status != 0) throw std::runtime_error(c + ": " + r.output);
    }
    Base b;
    b.sectors = 8192 + MARGIN;
    // The device is larger than the loaded image by MARGIN sectors, which lie beyond the volume.
    TestVolume image(b.sectors);
    image.load(img);
    capture(b, image);
    return b;
}

// The library's own volume: its formatter, its folders and files.
Base library_base() {
    Base b;
    b.sectors = IMAGE_SECTORS + MARGIN;
    TestVolume image(b.sectors);
    VolumeState& v = format_and_mount(image);
    const auto bytes = pattern_bytes(70000, 4);
    // Creates a file and writes the first n bytes of the shared pattern, so n must not exceed
    // 70000. A failure throws, since rounds on a half-built base would prove little.
    auto put = [&](const char* path, std::uint32_t n) {
        if (file_create(v, path) != FS_OK) throw std::runtime_error(std::string("cannot create ") + path);
        TestFile slot;
        if (slot.open(v, path) != FS_OK || file_write(slot, bytes.data(), n) != n) throw std::runtime_error(std::string("cannot write ") + path);
        file_close(slot);
    };
    for (const char* d : {"C:\\DOCS", "C:\\DOCS\\INNER", "C:\\A Long Folder Name"}) {
        if (dir_make(v, d) != FS_OK) throw std::runtime_error(std::string("cannot make ") + d);
    }
    put("C:\\README.TXT", 300);
    put("C:\\DOCS\\a long file name.bin", 70000);  // three 32 KiB clusters
    put("C:\\DOCS\\INNER\\X.DAT", 1000);
    put("C:\\A Long Folder Name\\another long name.txt", 5000);
    for (int i = 0; i < 20; ++i) {
        put(("C:\\DOCS\\member " + std::to_string(i) + ".txt").c_str(), 10);
    }
    capture(b, image);
    return b;
}

// The order matters: the numeric value goes into the random seed and indexes the names in
// param_name.
enum class Region { Boot, Fat, Directory };

struct Param {
    bool library_made;
    Region region;
};

const std::uint16_t interesting16[] = {0, 1, 2, 3, 0x7FFF, 0x8000, 0xFFF0, 0xFFF6, 0xFFF7, 0xFFF8, 0xFFFF};
const std::uint32_t interesting32[] = {0, 1, 511, 512, 513, 32768, 1u << 20, 0x7FFFFFFF, 0xFFFFFFFF};
const std::uint8_t interesting8[] = {0x00, 0x01, 0x05, 0x0F, 0x10, 0x20, 0x2E, 0x41, 0x80, 0xE5, 0xFF};

// Stores the low 16 bits, low byte first: 0x1234 becomes 34 12. Higher bits are dropped.
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Makes one random edit in the sector at s. The general edits suit each region; the default branch
// aims at fields that the region's layout gives a meaning.
void mutate(std::uint8_t* s, Region region, std::mt19937& rng, std::uint32_t cluster_count) {
    // Yields 0 to n - 1, so n must not be zero.
    const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    auto value16 = [&]() -> std::uint32_t {
        switch (pick(5)) {
        case 0: return interesting16[pick(std::size(interesting16))];
        // Cluster numbers run from 2 to cluster_count + 1. With 8000 clusters this gives 8000 to
        // 8003, of which the last two lie outside the volume.
        case 1: return cluster_count + pick(4);  // the last cluster and just past it
        case 2: return 2 + pick(64);             // a cluster in use, likely
        // The result stays at or below 0xFFF5. The range is empty, and the remainder undefined,
        // unless cluster_count is below 0xFFF4.
        case 3: return cluster_count + 2 + pick(0xFFF6 - cluster_count - 2);  // past the last cluster
        default: return pick(65536);
        }
    };
    switch (pick(6)) {
    case 0: s[pick(SECTOR_SIZE)] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
    case 1: s[pick(SECTOR_SIZE)] = static_cast<std::uint8_t>(rng()); break;
    case 2: s[pick(SECTOR_SIZE)] = interesting8[pick(std::size(interesting8))]; break;
    case 3: put16(s + 2 * pick(SECTOR_SIZE / 2), value16()); break;
    case 4: std::memcpy(s + 32 * pick(16), s + 32 * pick(16), 32); break;
    default:
        if (region == Region::Boot) {
            static const std::uint32_t fields[] = {11, 13, 14, 16, 17, 19, 22, 32, 34};
            const std::uint32_t f = fields[pick(std::size(fields))];
            // These two fields are one byte wide; a 16-bit value would spill into the field after
            // them.
            if (f == 13 || f == 16) s[f] = interesting8[pick(std::size(interesting8))];
            else put16(s + f, value16());
        } else if (region == Region::Directory) {
            std::uint8_t* e = s + 32 * pick(16);
            // Bytes 26 and 27 of an entry hold the first cluster and bytes 28 to 31 the size, so
            // this damages either where a file starts or how long it claims to be.
            if (pick(2) == 0) put16(e + 26, value16());
            else {
                const std::uint32_t v = interesting32[pick(std::size(interesting32))];
                for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<std::uint8_t>(v >> (8 * i));
            }
        } else {
            // A short cycle or a link into the reserved entries.
            const std::uint32_t at = 2 * (2 + pick(64) % 254);
            // The index counts within the sector. In the table's first sector, entry 10 set to 10
            // links cluster 10 to itself; in the second sector the same entry belongs to cluster
            // 266, which then links to cluster 10. The other half of the draws stores 0 or 1.
            put16(s + at, pick(2) ? at / 2 : pick(2));
        }
        break;
    }
}

class CorruptVolume : public ::testing::TestWithParam<Param> {};

constexpr int ROUNDS = 1500;
// A round that needs more transfers than this is taken to be stuck.
constexpr std::uint64_t TRANSFER_BUDGET = 4'000'000;

TEST_P(CorruptVolume, NoCrashHangOrStrayWrite) {
    const Param param = GetParam();
    const Base base = param.library_made ? library_base() : mtools_base();
    // One arm of the conditional is a temporary, so the whole expression yields a copy even for
    // the other regions, and the const reference keeps that copy alive to the end of the test.
    const std::vector<std::uint32_t>& targets =
        param.region == Region::Boot ? std::vector<std::uint32_t>{0}
        : param.region == Region::Fat ? base.fat_sectors : base.dir_sectors;
    // The size serves as a divisor below, so an empty list has to stop the test here.
    ASSERT_FALSE(targets.empty());

    // Gives each of the six parameter sets its own seed, from 1234 to 1269. The standard fixes
    // this generator's output, so a reported round comes out the same on a rerun.
    std::mt19937 rng(1234 + static_cast<unsigned>(param.region) * 17 + (param.library_made ? 1 : 0));
    int mounted = 0, failures = 0;
    std::uint64_t most_transfers = 0;
    // One image for all rounds: each round puts back what the last one
    // damaged or wrote.
    TestVolume image(base.sectors);
    for (const auto& [s, bytes] : base.content) std::memcpy(image.sector(s), bytes.data(), SECTOR_SIZE);
    std::vector<std::uint32_t> damaged;
    auto put_back = [&](std::uint32_t s) {
        // Finds the first held sector not below s. If that is not s itself, the base had only
        // zeros there.
        auto it = std::lower_bound(base.content.begin(), base.content.end(), s,
                                   [](const auto& entry, std::uint32_t v) { return entry.first < v; });
        if (it != base.content.end() && it->first == s) std::memcpy(image.sector(s), it->second.data(), SECTOR_SIZE);
        else std::memset(image.sector(s), 0, SECTOR_SIZE);
    };
    for (int round = 0; round < ROUNDS; ++round) {
        if (round != 0) {
            // Reads the write counts of the previous round, so it must run before reset_counts
            // clears them further down.
            for (std::uint32_t s = 0; s < image.sectors(); ++s) {
                if (image.writes_of(s) != 0) put_back(s);
            }
            // Damage is written straight into the image's memory and not through the device, so
            // the write counts miss it and it needs its own list.
            for (std::uint32_t s : damaged) put_back(s);
        }
        damaged.clear();
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) {
            // FAT damage goes mostly to the first copy, which is the one read.
            std::uint32_t s = targets[rng() % targets.size()];
            // Three draws in four are repeated among the first half of the targets. With two
            // copies of the table, about 7 in 8 of these picks therefore land in the first.
            if (param.region == Region::Fat && rng() % 4 != 0) s = targets[rng() % (targets.size() / 2)];
            if (param.region == Region::Fat && rng() % 2 == 0) {
                // Break a chain that a file or folder uses.
                const auto [cs, off] = base.chain_entries[rng() % base.chain_entries.size()];
                // Two times in three the link points just past the last cluster: with 8000
                // clusters, to between 8002 and 8101. Otherwise it is any 16-bit value.
                std::uint32_t v = rng() % 3 == 0 ? rng() % 65536 : base.cluster_count + 2 + rng() % 100;
                // One link in three is redirected to clusters 2 to 9, where it can join another
                // chain or close a loop.
                if (rng() % 3 == 0) v = 2 + rng() % 8;
                put16(image.sector(cs) + off, v);
                damaged.push_back(cs);
                continue;
            }
            mutate(image.sector(s), param.region, rng, base.cluster_count);
            damaged.push_back(s);
        }
        std::array<std::uint8_t, SECTOR_SIZE> boot;
        // Taken after the damage and before the operations, so that writes are judged by the
        // layout the mount saw, even if sector 0 is overwritten later.
        std::memcpy(boot.data(), image.sector(0), SECTOR_SIZE);
        image.reset_counts();
        // Transfers fail from this count on, so a loop that stops on errors ends instead of
        // hanging, and the totals checked below show that the budget ran out.
        image.device().fail_every_read_from = TRANSFER_BUDGET;
        image.device().fail_every_write_from = TRANSFER_BUDGET;

        fuzz::Misdeeds misdeeds;
        const bool ok = fuzz::exercise_volume(image.v, &misdeeds);
        mounted += ok;
        most_transfers = std::max(most_transfers, image.total_reads() + image.total_writes());

        std::string trouble;
        if (misdeeds.folder_moved_into_itself) trouble += " moves a folder into a folder inside it";
        if (image.total_reads() >= TRANSFER_BUDGET || image.total_writes() >= TRANSFER_BUDGET) {
            trouble += " runs away (" + std::to_string(image.total_reads()) + " reads)";
        }
        const fuzz::WritableArea area = fuzz::writable_area(boot.data());
        for (std::uint32_t s = 0; s < image.sectors(); ++s) {
            if (image.writes_of(s) == 0) continue;
            // On a volume that did not mount, any write at all is a fault. On a mounted one, only
            // writes outside the area described by the damaged boot sector are.
            if (!ok || !area.contains(s)) {
                // The first stray sector is enough to report the round, so the scan stops there.
                trouble += " writes sector " + std::to_string(s) + (ok ? "" : " of a volume it could not mount");
                break;
            }
        }
        // The count rises for each bad round, but only the first five are printed; the check after
        // the loop fails the test for any number of them.
        if (!trouble.empty() && ++failures <= 5) ADD_FAILURE() << "round " << round << ":" << trouble;
    }
    std::printf("corrupt volumes (%s, region %d): %d rounds, %d mounted, at most %llu transfers a round\n",
                param.library_made ? "library-made" : "mkfs.fat+mcopy", static_cast<int>(param.region), ROUNDS,
                mounted, static_cast<unsigned long long>(most_transfers));
    EXPECT_EQ(failures, 0);
}

std::vector<Param> all_params() {
    std::vector<Param> out;
    for (bool library_made : {false, true}) {
        for (Region r : {Region::Boot, Region::Fat, Region::Directory}) out.push_back({library_made, r});
    }
    return out;
}

// gtest accepts only letters, digits and underscores here and needs each name to be unique. The
// parts join to names such as LibraryBoot or MtoolsFat.
std::string param_name(const ::testing::TestParamInfo<Param>& p) {
    static const char* regions[] = {"Boot", "Fat", "Directory"};
    return std::string(p.param.library_made ? "Library" : "Mtools") + regions[static_cast<int>(p.param.region)];
}

// Runs the test once per parameter set, for example as
// Rounds/CorruptVolume.NoCrashHangOrStrayWrite/LibraryBoot, so one base and region can be picked
// with a filter.
INSTANTIATE_TEST_SUITE_P(Rounds, CorruptVolume, ::testing::ValuesIn(all_params()), param_name);

}  // namespace
}  // namespace fat16::test
