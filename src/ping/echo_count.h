// The number of echo requests a test sends, from the count the user typed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Converts the typed count with StrToInt and keeps the low 8 bits, read unsigned
// ("300" gives 44, "-1" gives 255, "256" gives 0). nullopt when the text is not
// an integer: show InvalidIntegerMessage(text) and start no test.
std::optional<std::uint8_t> EchoCountFromText(std::string_view text);
