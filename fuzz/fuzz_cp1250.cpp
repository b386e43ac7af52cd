// The Windows-1250 conversion both ways, from any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/cp1250.h"
#include "fuzz_input.h"

namespace {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool ValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        char32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c >> 6) != 2) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Bytes read as Windows-1250: valid UTF-8, and back to the same bytes but
    // for the five the code page leaves unassigned, which come back as '?'.
    const std::string utf8 = cp1250::ToUtf8(bytes);
    if (!ValidUtf8(utf8)) fuzz::Violated("ToUtf8 made malformed UTF-8");
    std::size_t unencodable = 0;
    const std::string back = cp1250::FromUtf8(utf8, &unencodable);
    if (back.size() != bytes.size()) fuzz::Violated("a round trip changed the length");
    std::size_t replaced = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (back[i] == bytes[i]) continue;
        if (back[i] != '?') fuzz::Violated("a round trip changed a byte");
        ++replaced;
    }
    if (replaced != unencodable) fuzz::Violated("the count of unencodable characters is wrong");

    // Bytes read as UTF-8 (malformed too): one byte per character at most, and
    // every character the code page has comes back as it was.
    std::size_t lacking = 0;
    const std::string encoded = cp1250::FromUtf8(bytes, &lacking);
    if (encoded.size() > bytes.size() || lacking > encoded.size()) fuzz::Violated("FromUtf8 grew its input");
    if (ValidUtf8(bytes) && lacking == 0 && cp1250::ToUtf8(encoded) != bytes)
        fuzz::Violated("a text the code page holds did not come back");
    return 0;
}
