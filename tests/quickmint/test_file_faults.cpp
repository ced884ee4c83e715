// Faults, power cuts and a full volume, in the ten-sector-window build.
#include "../test_file_faults.cpp"
