// The summary a program under test printed as one JSON object (pc-driver,
// board-sim and lwip-board with --json, fpga-komunikace-cli with --json): the
// last line of its output that is one, read with nlohmann-json.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace jsonsummary {

// Every field of the last JSON object line in `out`, numbers as written and
// texts without their quotes; empty when there is none.
inline std::map<std::string, std::string> Fields(const std::string& out) {
    std::istringstream in(out);
    std::string last;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.front() == '{') last = line;
    std::map<std::string, std::string> fields;
    const nlohmann::json j = nlohmann::json::parse(last, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return fields;
    for (const auto& [key, value] : j.items())
        fields[key] = value.is_string() ? value.get<std::string>() : value.dump();
    return fields;
}

// One field of it; empty when it is missing.
inline std::string Field(const std::string& out, const std::string& key) {
    const auto fields = Fields(out);
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

}  // namespace jsonsummary
