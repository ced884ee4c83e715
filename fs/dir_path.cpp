#include "dir.h"
#include "file.h"

namespace fat16 {}
