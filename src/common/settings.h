// The nine user settings and their file, config.cfg.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

// The board's address until the user sets one. A private-network address
// where no board is expected; nothing in tests or scripts ever sends to it.
inline constexpr char kDefaultTargetIp[] = "192.168.10.10";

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

// Reads config.cfg at `path`, starting from SetDefaultSettings. Returns false when
// the file cannot be opened. Otherwise reads values in order until the first one
// that does not convert (or the file ends); that field and all later ones keep
// their defaults, so a short or empty file never leaves a zero port or queue.
bool LoadSettings(Settings& s, const std::filesystem::path& path);

// The file's exact bytes: nine lines, each ended by CR LF, target_ip in Windows-1250.
std::string SettingsFileText(const Settings& s);

// Replaces the file at `path` with SettingsFileText: written to a temporary file in
// the same folder, flushed to disk and renamed over `path`, so `path` is always
// either the old file or the new one. Returns false when that failed (the old
// file is then untouched and the caller reports it).
bool SaveSettings(const Settings& s, const std::filesystem::path& path);
