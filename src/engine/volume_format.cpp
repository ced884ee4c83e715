// Formats of any FAT16 size, and the description of a mounted volume. Kept
// apart from the volume's mount, which every build links: only a caller of
// these pays for them.
#include <algorithm>
#include <array>
#include <iterator>

#include "chain.h"
#include "dir.h"
#include "cache.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

namespace {

// A volume's layout as the formatter of any size lays it out: the reserved
// sectors, each table and the root area each a whole number of clusters, so
// that every cluster starts on a multiple of its own size within the volume
// (what flash cards erase and write in), and the volume cut down to whole
// tracks. The choice of the cluster size below rests on these same sums.
struct Layout {
    std::uint32_t total_sectors;     // whole tracks
    std::uint32_t sectors_per_track;
    std::uint32_t heads;
    std::uint32_t reserved_sectors;
    std::uint32_t root_entries;
    std::uint32_t sectors_per_fat;
    std::uint32_t cluster_count;
};

constexpr std::uint32_t LAYOUT_ROOT_ENTRIES = 512;
constexpr std::uint8_t DEFAULT_CLUSTER_SECTORS = 4;
constexpr std::uint8_t FIXED_DISK_DRIVE = 0x80;
constexpr char NO_LABEL[] = "NO NAME    ";

// The disk geometry a PC gives a drive of `sectors`: 32 sectors a track up
// to 256 MiB, 63 beyond, and heads doubling with the size.
void geometry_for(std::uint32_t sectors, Layout& l) {
    struct Geometry {
        std::uint32_t up_to;  // sectors
        std::uint8_t sectors_per_track;
        std::uint8_t heads;
    };
    constexpr Geometry GEOMETRIES[] = {{32768, 32, 2},    {65536, 32, 4},    {262144, 32, 8},
                                       {524288, 32, 16},  {1032192, 63, 16}, {2064384, 63, 32},
                                       {4128768, 63, 64}, {8257536, 63, 128}};
    l.sectors_per_track = 63;
    l.heads = 255;
    for (const Geometry& g : GEOMETRIES) {
        if (sectors <= g.up_to) {
            l.sectors_per_track = g.sectors_per_track;
            l.heads = g.heads;
            return;
        }
    }
}

std::uint32_t round_up(std::uint32_t value, std::uint32_t step) { return (value + step - 1) / step * step; }

// Lays out a volume of `sectors` with clusters of `spc` sectors. The cluster
// count may fall outside FAT16's range: the caller checks it.
Layout lay_out(std::uint32_t sectors, std::uint32_t spc) {
    Layout l{};
    geometry_for(sectors, l);
    l.total_sectors = sectors / l.sectors_per_track * l.sectors_per_track;
    l.reserved_sectors = spc;
    const std::uint32_t root_sectors = round_up(LAYOUT_ROOT_ENTRIES * DIR_ENTRY_SIZE / SECTOR_SIZE, spc);
    l.root_entries = root_sectors * (SECTOR_SIZE / DIR_ENTRY_SIZE);
    const std::uint32_t overhead = l.reserved_sectors + root_sectors;
    if (l.total_sectors <= overhead) return l;
    const std::uint32_t rest = l.total_sectors - overhead;
    // Each cluster costs its sectors and an entry in each of the two tables.
    const std::uint64_t per_cluster = std::uint64_t{spc} * SECTOR_SIZE + 2 * FAT_ENTRY_BYTES;
    std::uint32_t spf = round_up(static_cast<std::uint32_t>((std::uint64_t{rest} * FAT_ENTRY_BYTES + per_cluster - 1) /
                                                              per_cluster),
                                 spc);
    for (;;) {
        const std::uint32_t tables = FORMAT_FAT_COUNT * spf;
        l.sectors_per_fat = spf;
        l.cluster_count = tables < rest ? (rest - tables) / spc : 0;
        if (spf * (SECTOR_SIZE / FAT_ENTRY_BYTES) >= l.cluster_count + 2) return l;
        spf += spc;
    }
}

bool fat16_count(std::uint32_t clusters) {
    return clusters >= MIN_FAT16_CLUSTERS && clusters <= MAX_FAT16_CLUSTERS;
}

// The eleven bytes of a label: upper case, padded with spaces. False for a
// text that no label entry can hold.
bool label_bytes(const char* text, std::span<std::uint8_t, SHORT_NAME_BYTES> out) {
    std::fill(out.begin(), out.end(), FORMAT_FILLER);
    if (text == nullptr || text[0] == '\0') return true;
    if (text[0] == ' ') return false;
    std::uint32_t n = 0;
    for (; text[n] != '\0'; ++n) {
        const char c = text[n];
        if (n == SHORT_NAME_BYTES || c < ' ' || c > '~') return false;
        for (const char bad : "\"*+,./:;<=>?[\\]|") {
            if (bad != '\0' && c == bad) return false;
        }
        out[n] = static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return true;
}

}  // namespace

std::uint8_t vol_default_cluster_sectors(std::uint32_t total_sectors) {
    // mkfs.fat starts from clusters of 4 sectors and doubles them while the
    // volume would have more clusters than FAT16 allows; it refuses a volume
    // too small for 4 of them, where smaller clusters still serve.
    for (std::uint32_t spc = DEFAULT_CLUSTER_SECTORS; spc <= MAX_SECTORS_PER_CLUSTER; spc *= 2) {
        const std::uint32_t clusters = lay_out(total_sectors, spc).cluster_count;
        if (clusters <= MAX_FAT16_CLUSTERS) {
            if (clusters >= MIN_FAT16_CLUSTERS) return static_cast<std::uint8_t>(spc);
            break;
        }
    }
    for (std::uint32_t spc = DEFAULT_CLUSTER_SECTORS / 2; spc >= 1; spc /= 2) {
        if (fat16_count(lay_out(total_sectors, spc).cluster_count)) return static_cast<std::uint8_t>(spc);
    }
    return 0;
}

namespace {

// The cluster count of `l` on a volume of its size, with `spc`-sector
// clusters; false when its tables cannot hold as many entries. Inline: the
// blank format's layout then stays constants, which its writer's sums fold.
[[gnu::always_inline]] inline bool count_clusters(Layout& l, std::uint32_t spc) {
    if (l.root_entries % (SECTOR_SIZE / DIR_ENTRY_SIZE) != 0) return false;
    // Each term is a 16-bit field of the boot sector: the sum fits 32 bits.
    const std::uint32_t overhead = l.reserved_sectors + FORMAT_FAT_COUNT * l.sectors_per_fat +
                                   l.root_entries * DIR_ENTRY_SIZE / SECTOR_SIZE;
    l.cluster_count = overhead < l.total_sectors ? (l.total_sectors - overhead) / spc : 0;
    return l.sectors_per_fat * (SECTOR_SIZE / FAT_ENTRY_BYTES) >= l.cluster_count + 2;
}

// The boot sector of the volume `l` lays out, its window's first sector at
// `hidden`, into the zeroed `sector`, but for the signature; `label`: the
// eleven bytes of the label, nullptr for none.
constexpr void put_boot_sector(std::span<std::uint8_t, SECTOR_SIZE> sector, const Layout& l, std::uint32_t spc,
                               const FormatRequest& request, std::uint32_t hidden, const std::uint8_t* label) {
    const bool pc_boot_sector = request.pc_boot_sector;
    const BootSector b{sector};
    std::copy(std::begin(FORMAT_JUMP), std::end(FORMAT_JUMP), b.jump().begin());
    put_text(b.oem_name(), FORMAT_OEM_NAME);
    b.set_bytes_per_sector(SECTOR_SIZE);
    b.set_sectors_per_cluster(static_cast<std::uint8_t>(spc));
    b.set_reserved_sectors(l.reserved_sectors);
    b.set_fat_count(FORMAT_FAT_COUNT);
    b.set_root_entries(l.root_entries);
    // A count that fits 16 bits is kept there, as PCs keep it.
    const bool short_count = pc_boot_sector && l.total_sectors <= 0xFFFF;
    b.set_total_sectors_16(short_count ? l.total_sectors : 0);
    b.set_total_sectors_32(short_count ? 0 : l.total_sectors);
    b.set_media(FORMAT_MEDIA);
    b.set_sectors_per_fat(l.sectors_per_fat);
    b.set_sectors_per_track(l.sectors_per_track);
    b.set_heads(l.heads);
    b.set_hidden_sectors(hidden);
    b.set_drive_number(pc_boot_sector ? FIXED_DISK_DRIVE : 0);
    b.set_boot_signature(EXTENDED_BOOT_SIGNATURE);
    b.set_serial(request.volume_id);
    if (label != nullptr) {
        std::copy(label, label + SHORT_NAME_BYTES, b.label().begin());
    } else if (pc_boot_sector) {
        put_text(b.label(), NO_LABEL);
    } else {
        std::fill(b.label().begin(), b.label().end(), FORMAT_FILLER);
    }
    put_text(b.fs_type(), FORMAT_FS_TYPE);
    if (pc_boot_sector) {
        // Started by a PC's firmware, the boot code hands the start back to it.
        constexpr std::uint8_t HAND_BACK[] = {0xCD, 0x18, 0xEB, 0xFE};  // int 18h; then wait
        std::copy(std::begin(HAND_BACK), std::end(HAND_BACK), b.boot_code().begin());
    } else {
        std::fill(b.boot_code().begin(), b.boot_code().end(), FORMAT_FILLER);
    }
}

// The layout the programs' blank format gives whole.
constexpr Layout blank_layout(const FormatRequest& request) {
    Layout l{};
    l.total_sectors = request.total_sectors;
    l.reserved_sectors = request.reserved_sectors;
    l.root_entries = request.root_entries;
    l.sectors_per_fat = request.sectors_per_fat;
    return l;
}

// The blank format's boot sector up to its boot code, made at compile time:
// all of it is the same on every blank volume but for the cluster size, the
// sector count and the window, which its writer sets.
constexpr std::array<std::uint8_t, BootSectorLayout::BOOT_CODE_AT> blank_boot_head() {
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    const FormatRequest request = vol_blank_format_request(0, 0);
    put_boot_sector(sector, blank_layout(request), 0, request, 0, nullptr);
    std::array<std::uint8_t, BootSectorLayout::BOOT_CODE_AT> head{};
    std::copy(sector.begin(), sector.begin() + head.size(), head.begin());
    return head;
}
constexpr std::array<std::uint8_t, BootSectorLayout::BOOT_CODE_AT> BLANK_BOOT_HEAD = blank_boot_head();

// What a format's writer is asked for: any request, or the programs' blank
// format alone (no label, no PC boot sector, no claim on the last sector),
// whose writer then holds none of those parts: a program that makes no other
// format links none of them.
enum class Request : std::uint8_t { ANY, BLANK };

// Writes the volume `l` lays out: what every format comes to, whether its
// layout was chosen for the size or given whole.
template <Request Kind>
std::uint8_t write_volume(VolumeState& v, const Layout& l, std::uint32_t spc, const FormatRequest& request) {
    if (!fat16_count(l.cluster_count)) return FS_ERR;
    constexpr bool any = Kind == Request::ANY;
    std::array<std::uint8_t, SECTOR_SIZE> sector;
    std::array<std::uint8_t, SHORT_NAME_BYTES> label;
    bool labelled = false;
    if constexpr (any) {
        if (!label_bytes(request.label, label)) return FS_ERR;
        labelled = label[0] != FORMAT_FILLER;
    }
    vol_unmount(v);
    // Whatever the cache held belongs to the volume being replaced.
    cache_forget(v);

    // The volume's last sector first: a storage too short for the volume
    // refuses it before anything else is written. Then the tables and the
    // root, and the boot sector last, so that an interrupted format never
    // leaves a volume that mounts over stale tables.
    const std::uint32_t root_start = l.reserved_sectors + FORMAT_FAT_COUNT * l.sectors_per_fat;
    const std::uint32_t data_start = root_start + l.root_entries * DIR_ENTRY_SIZE / SECTOR_SIZE;
    const std::uint32_t cleared_end =
        std::min(std::max(data_start, request.clear_through + 1), l.total_sectors);
    if (any && request.claim_whole_volume) {
        std::fill(sector.begin(), sector.end(), std::uint8_t{0});
        if (disk_write_sectors(v, sector.data(), l.total_sectors - 1, 1) != FS_OK) return FS_ERR;
    }
    for (std::uint32_t s = 1; s < cleared_end; ++s) {
        std::fill(sector.begin(), sector.end(), std::uint8_t{0});
        const std::uint32_t in_fat = (s - l.reserved_sectors) % l.sectors_per_fat;
        if (s >= l.reserved_sectors && s < root_start && in_fat == 0) {
            // Entries 0 and 1: the media byte widened with ones, and an end mark.
            store_le16(&sector[0], 0xFF00 | FORMAT_MEDIA);
            store_le16(&sector[FAT_ENTRY_BYTES], FAT_END_OF_CHAIN);
        }
        if (s == root_start && labelled) {
            const DirEntry entry{sector.data()};
            std::copy(label.begin(), label.end(), entry.name().begin());
            entry.set_attr(ATTR_VOLUME_LABEL);
            // A label carries the moment it was written, as a PC writes it.
            stamp_entry(v, DirEntryBytes(sector.data(), DIR_ENTRY_SIZE), false);
        }
        if (disk_write_sectors(v, sector.data(), s, 1) != FS_OK) return FS_ERR;
    }

    if constexpr (any) {
        std::fill(sector.begin(), sector.end(), std::uint8_t{0});
        put_boot_sector(sector, l, spc, request, disk_window_first(v), labelled ? label.data() : nullptr);
    } else {
        // The blank format's boot sector is its head, the same but for the
        // cluster size, the sector count and the window, then boot code of
        // spaces.
        std::copy(BLANK_BOOT_HEAD.begin(), BLANK_BOOT_HEAD.end(), sector.begin());
        const BootSector head{sector};
        head.set_sectors_per_cluster(static_cast<std::uint8_t>(spc));
        head.set_total_sectors_32(l.total_sectors);
        head.set_hidden_sectors(disk_window_first(v));
        std::fill(head.boot_code().begin(), head.boot_code().end(), FORMAT_FILLER);
    }
    BootSector{sector}.set_signature();
    if (disk_write_sectors(v, sector.data(), 0, 1) != FS_OK) return FS_ERR;
    v.free_from = 2;
    return FS_OK;
}

}  // namespace

std::uint8_t vol_format(VolumeState& v, const FormatRequest& request) {
    v.reason = FailReason::NONE;
    const std::uint32_t spc = request.sectors_per_cluster != 0 ? request.sectors_per_cluster
                                                               : vol_default_cluster_sectors(request.total_sectors);
    if (!is_power_of_two(spc) || spc > MAX_SECTORS_PER_CLUSTER) return FS_ERR;
    if (request.total_sectors > DISK_SECTOR_LIMIT) return FS_ERR;
    Layout l = lay_out(request.total_sectors, spc);
    if (!request.pc_boot_sector) {
        l.total_sectors = request.total_sectors;
        l.sectors_per_track = 0;
        l.heads = 0;
    }
    if (request.reserved_sectors != 0 || request.root_entries != 0 || request.sectors_per_fat != 0) {
        if (request.reserved_sectors != 0) l.reserved_sectors = request.reserved_sectors;
        if (request.root_entries != 0) l.root_entries = request.root_entries;
        if (request.sectors_per_fat != 0) l.sectors_per_fat = request.sectors_per_fat;
        if (!count_clusters(l, spc)) return FS_ERR;
    }
    return write_volume<Request::ANY>(v, l, spc, request);
}

namespace {

// True when sector 0 reads and lacks the boot signature: a blank image. An
// unreadable sector 0 is left alone. The storage is asked as it stands, not
// what the cache remembers of it: this runs before a mount.
bool blank_image(VolumeState& v) {
    std::array<std::uint8_t, SECTOR_SIZE> sector;
    cache_forget(v);
    return disk_read_sectors(v, sector.data(), 0, 1) == FS_OK && !ConstBootSector{sector}.has_signature();
}

// volsmith's clusters are 32 KiB; quickmint's 4 KiB.
constexpr std::uint8_t VOLSMITH_CLUSTER_SECTORS = 64;
constexpr std::uint8_t QUICKMINT_CLUSTER_SECTORS = 8;

}  // namespace

namespace {

// The programs' blank format: its layout is given whole, so that a program
// that makes no other format links none of the choosing above.
std::uint8_t format_blank(VolumeState& v, std::uint32_t total_sectors, std::uint8_t spc) {
    const FormatRequest request = vol_blank_format_request(total_sectors, spc);
    if (request.total_sectors > DISK_SECTOR_LIMIT) return FS_ERR;
    Layout l = blank_layout(request);
    if (!count_clusters(l, spc)) return FS_ERR;
    return write_volume<Request::BLANK>(v, l, spc, request);
}

}  // namespace

std::uint8_t vol_format_if_blank(VolumeState& v, std::uint8_t /*drive_index*/, std::uint8_t type_code,
                                 std::uint32_t total_sectors) {
    if (type_code == FAT16_TYPE_CODE && blank_image(v)) {
        (void)format_blank(v, total_sectors, VOLSMITH_CLUSTER_SECTORS);
    }
    return FS_OK;
}

std::uint8_t vol_format_if_blank(VolumeState& v, StartReport report) {
    if (blank_image(v) && format_blank(v, IMAGE_SECTORS, QUICKMINT_CLUSTER_SECTORS) == FS_OK &&
        report != nullptr) {
        report(StartEvent::FORMATTED);
    }
    return FS_OK;
}

std::uint8_t vol_describe(VolumeState& v, VolumeInfo& info) {
    info = VolumeInfo{};
    if (!vol_mounted(v)) return FS_ERR;
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    if (cache_read(v, sector, 0) != FS_OK) return FS_ERR;
    const ConstBootSector boot{sector};
    info.total_sectors = v.total_sectors;
    info.hidden_sectors = boot.hidden_sectors();
    info.reserved_sectors = v.reserved_sectors;
    info.fat_count = v.fat_count;
    info.sectors_per_fat = v.sectors_per_fat;
    info.root_entry_count = v.root_entry_count;
    info.sectors_per_cluster = v.sectors_per_cluster;
    info.cluster_count = v.cluster_count;
    info.volume_id = boot.boot_signature() == EXTENDED_BOOT_SIGNATURE ? boot.serial() : 0;
    std::array<std::uint8_t, SHORT_NAME_BYTES> label{};
    if (boot.boot_signature() == EXTENDED_BOOT_SIGNATURE) {
        std::copy(boot.label().begin(), boot.label().end(), label.begin());
    } else {
        put_text(std::span<std::uint8_t, SHORT_NAME_BYTES>(label), NO_LABEL);
    }
    // The root's label entry, where there is one, is what PCs show.
    bool ended = false;
    for (std::uint32_t s = 0; s < v.root_sectors && !ended; ++s) {
        if (cache_read(v, sector, v.root_start + s) != FS_OK) return FS_ERR;
        for (std::uint32_t at = 0; at < SECTOR_SIZE; at += DIR_ENTRY_SIZE) {
            const ConstDirEntry entry{sector.data() + at};
            if (entry.ends_folder()) {
                ended = true;
                break;
            }
            if (entry.is_deleted() || entry.is_long_name_slot() || (entry.attr() & ATTR_VOLUME_LABEL) == 0) continue;
            std::copy(entry.name().begin(), entry.name().end(), label.begin());
            ended = true;
            break;
        }
    }
    std::uint32_t length = SHORT_NAME_BYTES;
    while (length > 0 && label[length - 1] == ' ') --length;
    std::copy(label.begin(), label.begin() + length, info.label);
    info.label[length] = '\0';
    std::uint32_t capacity = 0;
    std::uint32_t free_sectors = 0;
    if (vol_get_info(v, static_cast<char>(v.drive_letter), capacity, free_sectors) != FS_OK) return FS_ERR;
    info.free_clusters = free_sectors / v.sectors_per_cluster;
    return FS_OK;
}

}  // namespace fat16
