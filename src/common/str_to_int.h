// The integer conversion of the settings fields and the ping count: what a user
// types into an edit box, read the way the original Windows tool read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Converts `text`: leading blanks, an optional sign, then decimal digits, or
// hexadecimal digits after "$", "0x" or "0X". Nothing may follow the digits.
// Returns nullopt for anything else (empty text, letters, trailing blanks) and for
// a value outside the signed 32-bit range (the sign counts: "-2147483648" fits).
std::optional<std::int32_t> StrToInt(std::string_view text);

// The message shown when StrToInt refuses `text` (UTF-8, quoted as typed):
// "'<text>' is not a valid integer value."
std::string InvalidIntegerMessage(std::string_view text);
