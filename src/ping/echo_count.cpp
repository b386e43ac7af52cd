/*
 * Narrows the parsed 32-bit integer to one byte, wrapping values out of range instead of rejecting
 * them.
 */
#include "ping/echo_count.h"

#include "common/str_to_int.h"

std::optional<std::uint8_t> EchoCountFromText(std::string_view text) {
    const std::optional<std::int32_t> n = StrToInt(text);
    if (!n) return std::nullopt;
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(*n) & 0xFF);
}
