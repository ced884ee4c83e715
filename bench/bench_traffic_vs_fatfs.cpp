// Sector traffic of this library against FatFs (the js-fatfs package under
// node, driven by traffic_fatfs.mjs beside this file), on byte-identical
// images: the same workloads, the same calls and sync points, counted at the
// port from the mount to the workload's end, on a fresh mount each time.
//
// The images are made here with mkfs.fat (FAT16, a fixed volume id) and
// filled with mtools, once per cluster size (4 KiB and 512 bytes); each run
// of each side starts from a copy of the same file. Our side runs with the
// volume's own one-sector cache and a one-sector file window, as FatFs has
// one window per volume and one buffer per file; `--cache N` adds a second
// table with an N-sector cache and N-sector windows.
//
// Printed per cluster size and workload: sectors read, sectors written,
// transfer calls (syncs counted apart), the most writes any one sector took,
// each with the ratio ours / FatFs and whether ours is at most FatFs's. The
// figures are not judged: the exit status is non-zero only when a workload
// fails on either side (wrong bytes, an error) or a peer is missing.
//
// Usage: bench_traffic_vs_fatfs [--cache N]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fat16.hpp"

using namespace fat16;
namespace fs = std::filesystem;

namespace {

// ---- what both sides do (traffic_fatfs.mjs holds the same) --------------------

constexpr std::uint32_t SECTOR = 512;
constexpr std::uint32_t BIG_BYTES = 1u << 20;
constexpr std::uint32_t RECORDS = 200;
constexpr std::uint32_t RECORD_FILE_BYTES = 100;
constexpr std::uint32_t LOG_RECORDS = 2000;
constexpr std::uint32_t LOG_RECORD_BYTES = 64;
constexpr std::uint32_t LOG_SYNC_EVERY = 10;
constexpr std::uint32_t DEEP_BYTES = 1000;
constexpr std::uint32_t DEEP_READ = 100;
constexpr std::uint32_t SEEKS = 200;
constexpr std::uint32_t SEEK_READ = 16;
constexpr std::uint32_t SEEK_SEED = 0x2545F491;
constexpr int DEEP_LEVELS = 8;

// Every file's bytes are this function of their offset, so that a sector read
// from the wrong place shows.
std::uint8_t pattern_byte(std::uint32_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 24); }
std::vector<std::uint8_t> pattern(std::uint32_t from, std::uint32_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::uint32_t k = 0; k < length; ++k) bytes[k] = pattern_byte(from + k);
    return bytes;
}
std::string record_name(std::uint32_t n) {
    return "Measurement record number " + std::to_string(n) + " of the run.txt";
}
std::string renamed_name(std::uint32_t n) {
    return "Renamed measurement " + std::to_string(n) + " of the whole run.txt";
}
std::string deep_folder(int level) { return "Level " + std::to_string(level); }

// ---- our side ---------------------------------------------------------------

// A memory image behind a port that counts what the library asks of it. The
// image's bytes are shared by every run on it and never changed: a run's
// writes land in sectors of its own, laid over them.
struct CountingDisk {
    using Sector = std::array<std::uint8_t, SECTOR>;
    const std::vector<std::uint8_t>& image;
    std::unordered_map<std::uint32_t, Sector> written;
    std::unordered_map<std::uint32_t, std::uint32_t> sector_writes;
    bool counting = false;
    bool trace = false;  // each counted transfer on standard error
    std::uint64_t reads = 0, writes = 0, read_calls = 0, write_calls = 0, syncs = 0, size_asks = 0;

    explicit CountingDisk(const std::vector<std::uint8_t>& bytes) : image(bytes) {}
    std::uint32_t sectors() const { return static_cast<std::uint32_t>(image.size() / SECTOR); }
    bool inside(std::uint32_t first, std::uint32_t count) const {
        return std::uint64_t{first} + count <= sectors();
    }
    std::uint64_t most_writes() const {
        std::uint32_t most = 0;
        for (const auto& [sector, count] : sector_writes) most = std::max(most, count);
        return most;
    }
    SectorPort port() { return SectorPort{read, write, sync, sector_count, this}; }

    static PortError read(void* context, std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
        auto& d = *static_cast<CountingDisk*>(context);
        if (!d.inside(first, count)) return ENXIO;
        if (d.counting) {
            ++d.read_calls;
            d.reads += count;
            if (d.trace) std::fprintf(stderr, "read %u+%u\n", first, count);
        }
        for (std::uint32_t s = first; s < first + count; ++s, buffer += SECTOR) {
            const auto found = d.written.find(s);
            const std::uint8_t* from =
                found != d.written.end() ? found->second.data() : d.image.data() + std::size_t{s} * SECTOR;
            std::memcpy(buffer, from, SECTOR);
        }
        return PORT_OK;
    }
    static PortError write(void* context, const std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
        auto& d = *static_cast<CountingDisk*>(context);
        if (!d.inside(first, count)) return ENXIO;
        if (d.counting) {
            ++d.write_calls;
            d.writes += count;
            if (d.trace) std::fprintf(stderr, "write %u+%u\n", first, count);
        }
        for (std::uint32_t s = first; s < first + count; ++s, buffer += SECTOR) {
            if (d.counting) ++d.sector_writes[s];
            std::memcpy(d.written[s].data(), buffer, SECTOR);
        }
        return PORT_OK;
    }
    static PortError sync(void* context) {
        auto& d = *static_cast<CountingDisk*>(context);
        if (d.counting) ++d.syncs;
        return PORT_OK;
    }
    static std::uint32_t sector_count(void* context) {
        auto& d = *static_cast<CountingDisk*>(context);
        if (d.counting) ++d.size_asks;
        return d.sectors();
    }
};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void need(Status status, const std::string& what) {
    if (!status.ok()) throw Failure(what + ": " + std::string(error_name(status.error())));
}
void need(bool ok, const std::string& what) {
    if (!ok) throw Failure(what);
}

// What a workload is given: the volume, and the window its files use.
struct Ours {
    Volume& volume;
    std::span<std::uint8_t> window;
};

std::uint32_t read_piece(File& file, std::vector<std::uint8_t>& into, std::uint32_t length) {
    into.resize(length);
    const auto got = file.read(into);
    need(got.status(), "read");
    into.resize(*got);
    return *got;
}

void read_all(Ours& o, const std::string& path, std::uint32_t piece, std::uint32_t length) {
    File file;
    need(file.open(o.volume, path, o.window, OpenMode::READ_ONLY), "open " + path);
    std::vector<std::uint8_t> got;
    std::uint32_t at = 0;
    while (read_piece(file, got, piece) != 0) {
        const auto length_got = static_cast<std::uint32_t>(got.size());
        need(got == pattern(at, length_got), path + ": wrong bytes at " + std::to_string(at));
        at += length_got;
    }
    need(file.close(), "close " + path);
    need(at == length, path + ": " + std::to_string(at) + " bytes read, " + std::to_string(length) + " expected");
}

// One call, as f_open with FA_CREATE_NEW on the other side.
void create_and_open(Ours& o, File& file, const std::string& path) {
    need(file.open(o.volume, path, o.window, OpenMode::CREATE_NEW), "create " + path);
}

void write_piece(File& file, const std::vector<std::uint8_t>& bytes) { need(file.write(bytes), "write"); }

std::map<std::string, std::uint32_t> list(Ours& o, const std::string& path) {
    std::map<std::string, std::uint32_t> entries;
    Dir dir;
    need(dir.open(o.volume, path), "list " + path);
    Entry entry;
    for (;;) {
        const auto more = dir.next(entry);
        need(more.status(), "list " + path);
        if (!*more) break;
        entries[std::string(entry.name)] = entry.details.size;
    }
    return entries;
}

void expect_folder(const std::map<std::string, std::uint32_t>& got, std::string (*name)(std::uint32_t),
                   std::uint32_t count, std::uint32_t size, const std::string& path) {
    bool ok = got.size() == count;
    for (std::uint32_t n = 1; ok && n <= count; ++n) {
        const auto found = got.find(name(n));
        ok = found != got.end() && found->second == size;
    }
    need(ok, path + ": " + std::to_string(got.size()) + " entries, not the " + std::to_string(count) +
                 " expected of " + std::to_string(size) + " bytes");
}
std::string no_name(std::uint32_t) { return {}; }

std::uint32_t next_seek(std::uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x % (BIG_BYTES - SEEK_READ);
}

// A workload: `run` is counted; `check`, when there is one, reads back what
// it wrote on a fresh mount, uncounted. Those that change the volume without
// ending on a close end with a volume sync, so that nothing it holds back is
// left out of the count.
struct Workload {
    const char* key;    // as traffic_fatfs.mjs names it
    const char* label;  // the row
    void (*run)(Ours&);
    void (*check)(Ours&);
};

const Workload WORKLOADS[] = {
    {"write_4k", "write 1 MiB, 4 KiB pieces",
     [](Ours& o) {
         File file;
         create_and_open(o, file, "\\new.bin");
         for (std::uint32_t at = 0; at < BIG_BYTES; at += 4096) write_piece(file, pattern(at, 4096));
         need(file.close(), "close");
     },
     [](Ours& o) { read_all(o, "\\new.bin", 4096, BIG_BYTES); }},
    {"read_4k", "read 1 MiB, 4 KiB pieces", [](Ours& o) { read_all(o, "\\big.bin", 4096, BIG_BYTES); }, nullptr},
    {"read_100", "read 1 MiB, 100-byte pieces", [](Ours& o) { read_all(o, "\\big.bin", 100, BIG_BYTES); },
     nullptr},
    {"logger", "log 2,000 x 64 B, sync per 10",
     [](Ours& o) {
         File file;
         create_and_open(o, file, "\\log.txt");
         for (std::uint32_t r = 0; r < LOG_RECORDS; ++r) {
             write_piece(file, pattern(r * LOG_RECORD_BYTES, LOG_RECORD_BYTES));
             if ((r + 1) % LOG_SYNC_EVERY == 0) need(file.sync(), "sync");
         }
         need(file.close(), "close");
     },
     [](Ours& o) { read_all(o, "\\log.txt", 4096, LOG_RECORDS * LOG_RECORD_BYTES); }},
    {"names_create", "200 long names: create",
     [](Ours& o) {
         for (std::uint32_t n = 1; n <= RECORDS; ++n) {
             File file;
             create_and_open(o, file, "\\New records\\" + record_name(n));
             need(file.close(), "close");
         }
     },
     [](Ours& o) { expect_folder(list(o, "\\New records"), record_name, RECORDS, 0, "\\New records"); }},
    {"names_list", "200 long names: list",
     [](Ours& o) { expect_folder(list(o, "\\Records"), record_name, RECORDS, RECORD_FILE_BYTES, "\\Records"); },
     nullptr},
    {"names_rename", "200 long names: rename",
     [](Ours& o) {
         for (std::uint32_t n = 1; n <= RECORDS; ++n) {
             need(o.volume.rename("\\Records\\" + record_name(n), renamed_name(n)), "rename " + std::to_string(n));
         }
         need(o.volume.sync(), "volume sync");
     },
     [](Ours& o) { expect_folder(list(o, "\\Records"), renamed_name, RECORDS, RECORD_FILE_BYTES, "\\Records"); }},
    {"names_delete", "200 long names: delete",
     [](Ours& o) {
         for (std::uint32_t n = 1; n <= RECORDS; ++n) {
             need(o.volume.remove_file("\\Records\\" + record_name(n)), "delete " + std::to_string(n));
         }
         need(o.volume.sync(), "volume sync");
     },
     [](Ours& o) { expect_folder(list(o, "\\Records"), no_name, 0, 0, "\\Records"); }},
    {"deep_open", "open 8 folders deep, read 100",
     [](Ours& o) {
         std::string path;
         for (int level = 1; level <= DEEP_LEVELS; ++level) path += "\\" + deep_folder(level);
         path += "\\deep.txt";
         File file;
         need(file.open(o.volume, path, o.window, OpenMode::READ_ONLY), "open " + path);
         std::vector<std::uint8_t> got;
         read_piece(file, got, DEEP_READ);
         need(got == pattern(0, DEEP_READ), "deep.txt: wrong bytes");
         need(file.close(), "close");
     },
     nullptr},
    {"random_seek", "200 seeks, 16-byte reads",
     [](Ours& o) {
         File file;
         need(file.open(o.volume, "\\big.bin", o.window, OpenMode::READ_ONLY), "open \\big.bin");
         std::uint32_t x = SEEK_SEED;
         std::vector<std::uint8_t> got;
         for (std::uint32_t k = 0; k < SEEKS; ++k) {
             const std::uint32_t at = next_seek(x);
             need(file.seek(static_cast<std::int32_t>(at)), "seek " + std::to_string(at));
             read_piece(file, got, SEEK_READ);
             need(got == pattern(at, SEEK_READ), "big.bin: wrong bytes at " + std::to_string(at));
         }
         need(file.close(), "close");
     },
     nullptr},
};

struct Figures {
    bool ok = false;
    std::string message;
    std::uint64_t reads = 0, writes = 0, calls = 0, syncs = 0, most_writes = 0, size_asks = 0;
};

// Runs one workload on `image` (the run's writes laid over it), with an
// N-sector cache and window (N = 1: the volume's own one-sector cache).
Figures run_ours(const std::vector<std::uint8_t>& image, const Workload& workload, std::uint32_t cache_sectors) {
    CountingDisk disk(image);
    // FAT16_TRAFFIC_TRACE=KEY prints the transfers of workload KEY.
    const char* trace = std::getenv("FAT16_TRAFFIC_TRACE");
    disk.trace = trace != nullptr && std::string(trace) == workload.key;
    const SectorPort port = disk.port();
    std::vector<CacheSector> cache(cache_sectors > 1 ? cache_sectors : 0);
    std::vector<std::uint8_t> window(std::size_t{cache_sectors} * SECTOR);
    Figures f;
    try {
        {
            Volume volume;
            disk.counting = true;
            need(volume.mount(port), "mount");
            if (!cache.empty()) need(volume.use_cache(cache), "use_cache");
            Ours o{volume, window};
            workload.run(o);
            disk.counting = false;
        }
        if (workload.check != nullptr) {
            Volume volume;
            need(volume.mount(port), "mount again");
            Ours o{volume, window};
            workload.check(o);
        }
        f.ok = true;
    } catch (const Failure& failure) {
        f.message = failure.what();
    }
    f.reads = disk.reads;
    f.writes = disk.writes;
    f.calls = disk.read_calls + disk.write_calls;
    f.syncs = disk.syncs;
    f.size_asks = disk.size_asks;
    f.most_writes = disk.most_writes();
    return f;
}

// ---- the images and the peer ---------------------------------------------------

struct Layout {
    const char* label;
    int sectors_per_cluster;
    int kib;  // the image's size; FAT16 with 512-byte clusters stops short of 32 MiB of clusters
};
const Layout LAYOUTS[] = {
    {"4 KiB clusters, 64 MiB volume", 8, 64 * 1024},
    {"512-byte clusters, 32 MiB volume", 1, 32 * 1024},
};

std::string shell_quoted(const fs::path& path) {
    std::string out = "'";
    for (const char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw Failure("setup failed: " + command);
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw Failure("cannot write " + path.string());
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(fs::file_size(path));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) throw Failure("cannot read " + path.string());
    return bytes;
}

// The host files the images are filled from, in `scratch`.
void make_sources(const fs::path& scratch) {
    write_file(scratch / "big.bin", pattern(0, BIG_BYTES));
    write_file(scratch / "deep.txt", pattern(0, DEEP_BYTES));
    fs::create_directory(scratch / "records");
    for (std::uint32_t n = 1; n <= RECORDS; ++n) {
        write_file(scratch / "records" / record_name(n), pattern(0, RECORD_FILE_BYTES));
    }
}

// One image: /big.bin (1 MiB), /Records with 200 long-named files of 100
// bytes, an empty /New records, and deep.txt eight folders down.
fs::path make_image(const fs::path& scratch, const Layout& layout) {
    const fs::path image = scratch / ("fat16-" + std::to_string(layout.sectors_per_cluster) + ".img");
    const std::string i = " -i " + shell_quoted(image) + " ";
    shell("mkfs.fat -F 16 -s " + std::to_string(layout.sectors_per_cluster) + " -i 1234ABCD -n BENCH -C " +
          shell_quoted(image) + " " + std::to_string(layout.kib) + " >/dev/null");
    std::string folders = "'::/New records' '::/Records'";
    std::string deep = "::";
    for (int level = 1; level <= DEEP_LEVELS; ++level) {
        deep += "/" + deep_folder(level);
        folders += " " + shell_quoted(deep);
    }
    shell("mmd" + i + folders);
    shell("mcopy" + i + shell_quoted(scratch / "big.bin") + " ::/big.bin");
    shell("mcopy" + i + shell_quoted(scratch / "deep.txt") + " " + shell_quoted(deep + "/deep.txt"));
    // In one order on every host: the order of the folder's entries is what its searches pass over.
    shell("LC_ALL=C; export LC_ALL; cd " + shell_quoted(scratch / "records") + " && mcopy" + i + "* ::/Records/");
    return image;
}

// Runs every workload of every image under FatFs, in one node process.
std::map<std::string, Figures> run_fatfs(const fs::path& scratch, const std::vector<fs::path>& images) {
    const fs::path script = fs::path(__FILE__).parent_path() / "traffic_fatfs.mjs";
    const fs::path requests = scratch / "requests.txt";
    const fs::path answers = scratch / "answers.txt";
    {
        std::ofstream out(requests);
        for (const fs::path& image : images) {
            for (const Workload& w : WORKLOADS) out << image.string() << '\t' << w.key << '\n';
        }
    }
    const std::string command =
        "node " + shell_quoted(script) + " " + shell_quoted(requests) + " > " + shell_quoted(answers);
    if (std::system(command.c_str()) != 0) throw Failure("the FatFs side did not run: " + command);
    std::map<std::string, Figures> figures;
    std::ifstream in(answers);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() < 10) continue;
        Figures f;
        f.ok = fields[2] == "ok";
        const auto number = [&](int k) { return std::stoull(fields[k]); };
        f.reads = number(3);
        f.writes = number(4);
        f.calls = number(5) + number(6);
        f.syncs = number(7);
        f.most_writes = number(8);
        f.size_asks = number(9);
        f.message = fields.size() > 10 ? fields[10] : "";
        figures[fields[1] + '\t' + fields[0]] = f;
    }
    return figures;
}

// ---- the tables -------------------------------------------------------------

std::string cell(std::uint64_t ours, std::uint64_t theirs) {
    char text[64];
    if (theirs == 0) {
        std::snprintf(text, sizeof text, "%8llu %8llu %7s %-2s", static_cast<unsigned long long>(ours), 0ull,
                      ours == 0 ? "-" : "inf", ours == 0 ? "<=" : ">");
    } else {
        std::snprintf(text, sizeof text, "%8llu %8llu %7.2f %-2s", static_cast<unsigned long long>(ours),
                      static_cast<unsigned long long>(theirs), static_cast<double>(ours) / static_cast<double>(theirs),
                      ours <= theirs ? "<=" : ">");
    }
    return text;
}

void print_table(const char* title, const std::vector<Figures>& ours, const std::vector<Figures>& theirs) {
    std::printf("\n%s\n", title);
    std::printf("%-31s %-28s %-28s %-28s %-28s %s\n", "", "   sector reads", "   sector writes",
                "   port calls (transfers)", "   most writes, one sector", "  syncs");
    std::printf("%-31s", "workload");
    for (int k = 0; k < 4; ++k) std::printf(" %8s %8s %7s %-2s", "ours", "FatFs", "ratio", "");
    std::printf(" %6s %6s\n", "ours", "FatFs");
    Figures total_ours, total_theirs;
    std::uint64_t asks_ours = 0, asks_theirs = 0;
    const auto row = [](const char* label, const Figures& a, const Figures& b) {
        std::printf("%-31s %s %s %s %s %6llu %6llu\n", label, cell(a.reads, b.reads).c_str(),
                    cell(a.writes, b.writes).c_str(), cell(a.calls, b.calls).c_str(),
                    cell(a.most_writes, b.most_writes).c_str(), static_cast<unsigned long long>(a.syncs),
                    static_cast<unsigned long long>(b.syncs));
    };
    for (std::size_t k = 0; k < ours.size(); ++k) {
        row(WORKLOADS[k].label, ours[k], theirs[k]);
        for (auto [total, f] : {std::pair{&total_ours, &ours[k]}, std::pair{&total_theirs, &theirs[k]}}) {
            total->reads += f->reads;
            total->writes += f->writes;
            total->calls += f->calls;
            total->syncs += f->syncs;
            total->most_writes = std::max(total->most_writes, f->most_writes);
        }
        asks_ours += ours[k].size_asks;
        asks_theirs += theirs[k].size_asks;
    }
    row("total", total_ours, total_theirs);
    std::printf("size questions (not transfers): ours %llu (sector_count), FatFs %llu (ioctl sector count and size)\n",
                static_cast<unsigned long long>(asks_ours), static_cast<unsigned long long>(asks_theirs));
}

int report_failure(const Layout& layout, const Workload& workload, const char* side, const Figures& f) {
    if (f.ok) return 0;
    std::fprintf(stderr, "FAILED %s, %s, %s: %s\n", layout.label, workload.key, side, f.message.c_str());
    return 1;
}

// mkfs.fat lives in sbin, which a user's PATH may lack.
void add_sbin_to_path() {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    for (const char* dir : {"/usr/sbin", "/sbin"}) {
        if ((":" + path + ":").find(std::string(":") + dir + ":") == std::string::npos) path += std::string(":") + dir;
    }
    setenv("PATH", path.c_str(), 1);
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t cache_sectors = 1;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--cache") == 0 && k + 1 < argc) {
            cache_sectors = static_cast<std::uint32_t>(std::max(1, std::atoi(argv[++k])));
        } else {
            std::fprintf(stderr, "usage: %s [--cache N]\n", argv[0]);
            return 2;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    add_sbin_to_path();
    std::string scratch_name = (fs::temp_directory_path() / "fat16-traffic-XXXXXX").string();
    if (mkdtemp(scratch_name.data()) == nullptr) {
        std::perror("bench_traffic_vs_fatfs: mkdtemp");
        return 2;
    }
    const fs::path scratch = scratch_name;
    int status = 0;
    try {
        make_sources(scratch);
        std::vector<fs::path> images;
        for (const Layout& layout : LAYOUTS) images.push_back(make_image(scratch, layout));
        const auto fatfs = run_fatfs(scratch, images);

        std::printf("Sector traffic, ours / FatFs, counted at the port from the mount to the workload's end\n"
                    "(a fresh mount per workload, both sides from the same image bytes). FatFs: one window per\n"
                    "volume, one buffer per file. '<=': ours at most FatFs's; '>': ours above. The total's\n"
                    "most writes is the largest of its column.\n");
        for (std::size_t l = 0; l < std::size(LAYOUTS); ++l) {
            const std::vector<std::uint8_t> image = read_file(images[l]);
            std::vector<Figures> theirs;
            for (const Workload& w : WORKLOADS) {
                const auto found = fatfs.find(images[l].string() + '\t' + w.key);
                if (found == fatfs.end()) throw Failure(std::string("FatFs gave no answer for ") + w.key);
                theirs.push_back(found->second);
            }
            std::vector<std::uint32_t> sizes{1};
            if (cache_sectors > 1) sizes.push_back(cache_sectors);
            for (const std::uint32_t size : sizes) {
                std::vector<Figures> ours;
                for (const Workload& w : WORKLOADS) ours.push_back(run_ours(image, w, size));
                const std::string title = std::string(LAYOUTS[l].label) + ": ours with " +
                                          (size == 1 ? std::string("its own one-sector cache and a one-sector window")
                                                     : std::to_string(size) + "-sector cache and window");
                print_table(title.c_str(), ours, theirs);
                for (std::size_t k = 0; k < ours.size(); ++k) {
                    status |= report_failure(LAYOUTS[l], WORKLOADS[k], "ours", ours[k]);
                }
            }
            for (std::size_t k = 0; k < theirs.size(); ++k) {
                status |= report_failure(LAYOUTS[l], WORKLOADS[k], "FatFs", theirs[k]);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_traffic_vs_fatfs: %s\n", error.what());
        status = 2;
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    std::printf("\nrun time %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return status;
}
