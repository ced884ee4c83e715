// The one piece of the test support that differs between the builds: each
// formats as its program does. Compiled once for each build, beside the
// support that is compiled once for both.
#include <stdexcept>

#include "test_support.h"

namespace fat16::test {

void format_and_mount(MemoryImage& image) {
    (void)image;
#if FAT16_QUICKMINT
    vol_format_if_blank();
#else
    vol_format_if_blank(0, 6, IMAGE_SECTORS);
#endif
    if (fs_init() != FS_OK) throw std::runtime_error("the formatted test image does not mount");
}

}  // namespace fat16::test
