// Random 512-byte sector transfers: the library's primitives against
// positioned stdio transfers on the same image file, in one run.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "host_device.h"
#include "fat16.h"

using namespace fat16;

namespace {

constexpr int OPS = 200000;
constexpr int STEADY_PASSES = 3;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    const auto old_dir = std::filesystem::current_path();
    const auto dir = std::filesystem::temp_directory_path() / "fat16-bench-disk";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    { FILE* touch = std::fopen(IMAGE_NAME, "wb"); if (touch) std::fclose(touch); }

    // A full-size image of zeros, present beforehand so that opening it is silent.
    std::filesystem::resize_file(std::filesystem::path(IMAGE_NAME), 0);
    std::filesystem::resize_file(std::filesystem::path(IMAGE_NAME), std::uint64_t{IMAGE_SECTORS} * SECTOR_SIZE);
    if (disk_open_image() != FS_OK) return 1;

    std::mt19937 rng(7);
    std::vector<std::uint32_t> sectors(OPS);
    for (auto& s : sectors) s = rng() % IMAGE_SECTORS;
    std::array<std::uint8_t, SECTOR_SIZE> buffer{};

    // Each side has an image file of its own, so that neither warms or
    // reshapes the other's page cache.
    const char* STDIO_IMAGE = "stdio.img";
    { FILE* touch = std::fopen(STDIO_IMAGE, "wb"); if (touch) std::fclose(touch); }
    std::filesystem::resize_file(STDIO_IMAGE, std::uint64_t{IMAGE_SECTORS} * SECTOR_SIZE);
    FILE* f = std::fopen(STDIO_IMAGE, "rb+");
    auto stdio_pass = [&](double& read_s, double& write_s) {
        auto t0 = std::chrono::steady_clock::now();
        for (std::uint32_t s : sectors) {
            std::fseek(f, static_cast<long>(s) * SECTOR_SIZE, SEEK_SET);
            if (std::fread(buffer.data(), 1, SECTOR_SIZE, f) != SECTOR_SIZE) std::exit(1);
        }
        read_s = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        for (std::uint32_t s : sectors) {
            buffer[0] = static_cast<std::uint8_t>(s);
            std::fseek(f, static_cast<long>(s) * SECTOR_SIZE, SEEK_SET);
            std::fwrite(buffer.data(), 1, SECTOR_SIZE, f);
        }
        std::fflush(f);
        write_s = seconds_since(t0);
    };
    auto ours_pass = [&](double& read_s, double& write_s) {
        auto t0 = std::chrono::steady_clock::now();
        for (std::uint32_t s : sectors) {
            if (disk_read_sector(buffer, s) != FS_OK) std::exit(1);
        }
        read_s = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        for (std::uint32_t s : sectors) {
            buffer[0] = static_cast<std::uint8_t>(s);
            if (disk_write_sector(buffer, s) != FS_OK) std::exit(1);
        }
        write_s = seconds_since(t0);
    };
    // The first pass over a page costs the host a fault for the mapping, and
    // the page cache its first fill for stdio: it is shown apart, and the
    // steady state is measured on later passes over the same sectors, the
    // best of STEADY_PASSES for each side (the machine may be shared).
    double stdio_read_cold, stdio_write_cold, ours_read_cold, ours_write_cold;
    double stdio_read = 1e9, stdio_write = 1e9, ours_read = 1e9, ours_write = 1e9;
    stdio_pass(stdio_read_cold, stdio_write_cold);
    ours_pass(ours_read_cold, ours_write_cold);
    for (int pass = 0; pass < STEADY_PASSES; ++pass) {
        double r, w;
        stdio_pass(r, w);
        stdio_read = std::min(stdio_read, r);
        stdio_write = std::min(stdio_write, w);
        ours_pass(r, w);
        ours_read = std::min(ours_read, r);
        ours_write = std::min(ours_write, w);
    }
    std::fclose(f);

    disk_close_image();
    std::filesystem::current_path(old_dir);
    std::filesystem::remove_all(dir);

    const double us = 1e6 / OPS;
    std::printf("random 512-byte transfers, %d each, 247 MB image\n", OPS);
    std::printf("%-28s %10s %10s\n", "", "read us", "write us");
    std::printf("%-34s %10.3f %10.3f\n", "stdio fseek+fread/fwrite, first pass", stdio_read_cold * us, stdio_write_cold * us);
    std::printf("%-34s %10.3f %10.3f\n", "disk_read/write_sector, first pass", ours_read_cold * us, ours_write_cold * us);
    std::printf("%-34s %10.3f %10.3f\n", "stdio fseek+fread/fwrite, best", stdio_read * us, stdio_write * us);
    std::printf("%-34s %10.3f %10.3f\n", "disk_read/write_sector, best", ours_read * us, ours_write * us);
    std::printf("first pass ratio (ours / stdio): read %.1f, write %.1f\n", stdio_read_cold / ours_read_cold,
                stdio_write_cold / ours_write_cold);
    std::printf("throughput ratio (ours / stdio): read %.1f, write %.1f\n", stdio_read / ours_read,
                stdio_write / ours_write);
    return 0;
}
