// quickmint: builds a fresh FAT16 image "fat16.img" holding one test file.
#include <cstdio>

#include "fat16.h"

using namespace fat16;

int main() {
    if (disk_open_image() != FS_OK) return 1;
    return 0;
}
