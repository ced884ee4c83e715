// Seek, read and write edges, in the ten-sector-window build.
#include "../test_file_seek.cpp"
