// The round trips with mtools, in the ten-sector-window build.
#include "../test_file_roundtrip.cpp"
