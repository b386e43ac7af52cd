/*
 * Reads typed text in one pass: an index moves past blanks, sign and hexadecimal prefix, then the
 * digits are gathered in 64 bits and the sign is applied last. Bad input gives an empty optional,
 * and the second function words the refusal for the user.
 */
#include "common/str_to_int.h"

namespace {

int DigitValue(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v < base ? v : -1;
}

}  // namespace

std::optional<std::int32_t> StrToInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Refuses a bare sign or prefix as well as empty text: "-", "$" and "0x" all end here.
    if (i == text.size()) return std::nullopt;
    // One past the largest magnitude, so "-2147483648" converts.
    constexpr std::int64_t kLimit = std::int64_t{1} << 31;
    std::int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const int d = DigitValue(text[i], base);
        if (d < 0) return std::nullopt;
        magnitude = magnitude * base + d;
        // Checked after each digit, so the next step is at most 2^31 * 16 + 15 and cannot overflow
        // 64 bits.
        if (magnitude > kLimit) return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::string InvalidIntegerMessage(std::string_view text) {
    std::string m = "'";
    m += text;
    m += "' is not a valid integer value.";
    return m;
}
