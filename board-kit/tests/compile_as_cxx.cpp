// The library's C sources as one C++ translation unit: they must compile
// warning-free with the C++ compiler too (-Wall -Wextra -Wpedantic -Werror).
#include "bk_plain.c"
#include "bk_posix.c"
#include "bk_reliable.c"
