// Windows-1250, the 8-bit code page of everything the program writes into
// files and datagrams. Inside the program text is UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cp1250 {

// UTF-8 -> Windows-1250, one byte per code point; a character the code page
// lacks (or a malformed sequence) becomes '?'. `unencodable`, when given, gets
// how many did.
std::string FromUtf8(std::string_view utf8, std::size_t* unencodable = nullptr);

// Windows-1250 -> UTF-8. The five unassigned bytes map to U+FFFD.
std::string ToUtf8(std::string_view bytes);

// The Windows-1250 byte for one Unicode code point, or '?' when there is none.
unsigned char FromCodePoint(char32_t cp);

}  // namespace cp1250
