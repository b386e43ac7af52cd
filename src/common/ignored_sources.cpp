#include "common/ignored_sources.h"

#include <arpa/inet.h>
#include <netinet/in.h>

std::optional<std::string> IgnoredSourceNotices::Notice(std::uint32_t source_ip, std::uint32_t target_ip) {
    if (target_ip == 0 || source_ip == target_ip) return std::nullopt;
    if (reported_.size() >= kMaxReportedIgnoredSources) return std::nullopt;
    if (!reported_.insert(source_ip).second) return std::nullopt;
    return IgnoredSourceLine(source_ip);
}

std::string IgnoredSourceLine(std::uint32_t source_ip) {
    in_addr address{};
    address.s_addr = source_ip;
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    return std::string("Ignoruji datagramy z adresy ") + dotted + " (není cílová adresa).";
}
