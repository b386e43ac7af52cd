// The lwIP adapter as a C++ translation unit: warning-free with the C++
// compiler too (-Wall -Wextra -Wpedantic -Werror), against lwIP's headers.
#include "bk_lwip.c"
