// The nine user settings and their file, config.cfg.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bk_wire.h"

// The board's address until the user sets one. A private-network address
// where no board is expected; nothing in tests or scripts ever sends to it.
inline constexpr char kDefaultTargetIp[] = "192.168.10.10";
// The UDP port of both sides until the user sets one (the wire's default).
inline constexpr std::int32_t kDefaultPort = BK_DEFAULT_PORT;

// Written by the GUI thread only; workers read single fields while they run,
// so numbers and flags are atomics (never torn). `target_ip` is UTF-8 in
// memory and is copied by a worker when it starts.
struct Settings {
    std::atomic<bool> secure_mode{false};
    std::string target_ip;
    std::atomic<std::int32_t> port{0};
    std::atomic<std::int32_t> packet_delay{0};   // ms after each plain datagram
    std::atomic<std::int32_t> packet_length{0};  // bytes of a datagram's data area
    std::atomic<std::int32_t> buffer_size{0};    // reliable window, DATA packets
    std::atomic<std::int32_t> block_size{0};     // packets per acknowledged block
    std::atomic<std::int32_t> queue_size{0};     // receive queue capacity, datagrams
    std::atomic<bool> save_as_text{false};

    // The low 16 bits of `port`: the local and the remote UDP port.
    std::uint16_t udp_port() const { return static_cast<std::uint16_t>(port.load() & 0xFFFF); }
};

// Assigns the built-in defaults to all nine fields.
void SetDefaultSettings(Settings& s);

// The ports a socket can be bound to and sent to.
inline constexpr std::int32_t kLowestPort = 1;
inline constexpr std::int32_t kHighestPort = 65535;

// One value of config.cfg that could not be used as it stands.
enum class SettingsProblemKind : std::uint8_t {
    kUnreadable,      // the word does not convert: the field keeps its default
    kMissing,         // the file ends before this field: it and all later ones keep their defaults
    kPortOutOfRange,  // not 1 to 65535: its low 16 bits are used, or the default when they are 0
};
struct SettingsProblem {
    SettingsProblemKind kind = SettingsProblemKind::kUnreadable;
    int field = 0;          // 1 to 9, in the file's order
    int line = 0;           // the line the word stands on, from 1; 0 for kMissing
    std::string word;       // the word as it stands in the file (Windows-1250 bytes)
    std::int64_t read = 0;  // kPortOutOfRange: the number in the file
    std::int64_t used = 0;  // kPortOutOfRange: the port used instead
    bool operator==(const SettingsProblem&) const = default;
};

struct SettingsFileReport {
    bool opened = false;
    std::vector<SettingsProblem> problems;  // in the file's order
};

// Reads config.cfg at `path`, starting from SetDefaultSettings; `opened` is
// false when the file cannot be opened. The file is a sequence of blank-
// separated words (lines play no part), one per field in order. A word that
// does not convert whole is reported and its field keeps its default, and
// the next field takes the next word: one bad line costs one setting, never
// the ones after it. A port outside 1 to 65535 is reported and replaced by
// what is bound (its low 16 bits), so every display shows the port in use.
SettingsFileReport ReadSettingsFile(Settings& s, const std::filesystem::path& path);

// ReadSettingsFile without the report: false when the file cannot be opened.
bool LoadSettings(Settings& s, const std::filesystem::path& path);

// A port as the socket uses it: `port` itself when it is 1 to 65535, else its
// low 16 bits, or the default port when those are 0.
std::int32_t PortInUse(std::int64_t port);

// The file's exact bytes: nine lines, each ended by CR LF, target_ip in Windows-1250.
std::string SettingsFileText(const Settings& s);

// Replaces the file at `path` with SettingsFileText: written to a temporary file in
// the same folder, flushed to disk and renamed over `path`, so `path` is always
// either the old file or the new one. Returns false when that failed (the old
// file is then untouched and the caller reports it).
bool SaveSettings(const Settings& s, const std::filesystem::path& path);
