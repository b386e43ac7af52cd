// The end-of-transfer line both file senders log after the last datagram.
#pragma once

#include <cstdint>
#include <string>

// Call once a transfer has finished successfully; returns the Czech report line
// "Soubor odeslán za <s>s. Průměrná rychlost <rate>kB/s.". An elapsed time of 0 ms
// counts as 1 ms; rate is bytes per millisecond (= kB/s with 1 kB = 1000 bytes),
// both numbers truncated toward zero.
inline std::string TransferReport(std::int64_t file_size, std::uint32_t elapsed_ms) {
    const std::int64_t elapsed = elapsed_ms == 0 ? 1 : static_cast<std::int64_t>(elapsed_ms);
    const std::int64_t rate_kb_per_s = file_size / elapsed;
    const std::int64_t seconds = elapsed / 1000;
    return "Soubor odeslán za " + std::to_string(seconds) + "s. Průměrná rychlost " + std::to_string(rate_kb_per_s) +
           "kB/s.";
}
