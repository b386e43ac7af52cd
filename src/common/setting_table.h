// The nine settings as one table: config.cfg's reader and writer, the defaults,
// the settings dialog's fields and checks, and the setting options of
// fpga-komunikace-cli and pc-driver are all made from it, so a new setting is
// a field of Settings and one row here.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/settings.h"

// The largest payload of one IPv4 UDP datagram (65535 - 20 IP - 8 UDP): the
// longest packet length an option accepts.
inline constexpr std::int32_t kIpv4UdpPayloadLimit = 65535 - 20 - 8;

enum class SettingType : std::uint8_t {
    kFlag,    // "0" or "1" in the file; true when the number read is not 0
    kText,    // one blank-free word in the file, Windows-1250 there, UTF-8 in memory
    kNumber,  // a signed 32-bit integer
};

struct SettingRange {
    std::int32_t low = 0;
    std::int32_t high = 0;
};

struct SettingRow {
    const char* name = nullptr;  // the field's name
    int line = 0;                // its line in config.cfg, from 1
    SettingType type = SettingType::kNumber;
    // The field: the one of these that matches `type`.
    std::atomic<bool> Settings::*flag = nullptr;
    std::string Settings::*text = nullptr;
    std::atomic<std::int32_t> Settings::*number = nullptr;
    // The built-in value: a number, or 0/1 for a flag, or the text.
    std::int32_t default_number = 0;
    const char* default_text = nullptr;
    // How the file's word converts: 10 as "%d", 0 as "%i" (octal with 0, hexadecimal with 0x).
    int file_base = 10;
    // A socket binds only the low 16 bits: the file reports a value outside
    // 1 to 65535 and uses those bits, the dialog refuses it.
    bool is_port = false;
    // What an option accepts (numbers only): a script's wrong number is a usage
    // error before anything goes out. The file and the dialog take any number.
    SettingRange range{};
    // The dialog's control (its object name): an editable combo box for a
    // number, a line edit for a text, a button that is checked when a flag is
    // true. A flag shown as two radio buttons names the other one too.
    const char* dialog_field = nullptr;
    const char* dialog_off_field = nullptr;
    // The option of the command-line tools (CLI11 names), nullptr for none. A
    // flag's option takes one of two words, `off_word` or `on_word`.
    const char* option = nullptr;
    const char* off_word = nullptr;
    const char* on_word = nullptr;
    const char* help = nullptr;
    const char* unit = nullptr;  // shown with the option; nullptr when the value has none
};

// In config.cfg's order: row i is line i + 1.
inline constexpr std::array kSettingRows = {
    SettingRow{.name = "secure_mode",
               .line = 1,
               .type = SettingType::kFlag,
               .flag = &Settings::secure_mode,
               .default_number = 0,
               .dialog_field = "reliable_radio",
               .dialog_off_field = "plain_udp_radio",
               .option = "-m,--mode",
               .off_word = "plain",
               .on_word = "reliable",
               .help = "transfer mode: plain or reliable"},
    SettingRow{.name = "target_ip",
               .line = 2,
               .type = SettingType::kText,
               .text = &Settings::target_ip,
               .default_text = kDefaultTargetIp,
               .dialog_field = "target_ip_edit",
               .option = "-t,--target",
               .help = "the board's address"},
    SettingRow{.name = "port",
               .line = 3,
               .number = &Settings::port,
               .default_number = kDefaultPort,
               .file_base = 0,
               .is_port = true,
               .range = {kLowestPort, kHighestPort},
               .dialog_field = "port_combo",
               .option = "-p,--port",
               .help = "UDP port on both sides"},
    SettingRow{.name = "packet_delay",
               .line = 4,
               .number = &Settings::packet_delay,
               .default_number = 0,
               .file_base = 0,
               .range = {0, 600000},
               .dialog_field = "packet_delay_combo",
               .option = "--delay",
               .help = "pause after each plain datagram",
               .unit = "ms"},
    SettingRow{.name = "packet_length",
               .line = 5,
               .number = &Settings::packet_length,
               .default_number = 850,
               .file_base = 0,
               .range = {1, kIpv4UdpPayloadLimit},
               .dialog_field = "packet_length_combo",
               .option = "--packet-length",
               .help = "longest datagram, header included in reliable mode",
               .unit = "bytes"},
    SettingRow{.name = "buffer_size",
               .line = 6,
               .number = &Settings::buffer_size,
               .default_number = 10,
               .file_base = 0,
               .range = {1, 1 << 20},
               .dialog_field = "buffer_size_combo",
               .option = "--buffer-size",
               .help = "reliable window",
               .unit = "packets"},
    SettingRow{.name = "block_size",
               .line = 7,
               .number = &Settings::block_size,
               .default_number = 5,
               .file_base = 0,
               .range = {0, 1 << 20},
               .dialog_field = "block_size_combo",
               .option = "--block-size",
               .help = "acknowledged block (0: only the last packet asks for an ACK)",
               .unit = "packets"},
    // A queue of 0 can never take a datagram: every one the board sends would be refused.
    SettingRow{.name = "queue_size",
               .line = 8,
               .number = &Settings::queue_size,
               .default_number = 10000,
               .file_base = 0,
               .range = {1, INT32_MAX},
               .dialog_field = "queue_size_combo",
               .option = "--queue-size",
               .help = "receive queue capacity",
               .unit = "datagrams"},
    // The CLI's receive --format and pc-driver's --text set it for one run.
    SettingRow{.name = "save_as_text",
               .line = 9,
               .type = SettingType::kFlag,
               .flag = &Settings::save_as_text,
               .default_number = 0,
               .dialog_field = "save_as_text_check"},
};

inline constexpr std::size_t kSettingCount = kSettingRows.size();

consteval bool SettingRowsAreWellFormed() {
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const SettingRow& r = kSettingRows[i];
        if (r.line != static_cast<int>(i) + 1 || r.dialog_field == nullptr) return false;
        const bool field_matches = r.type == SettingType::kFlag   ? r.flag && !r.text && !r.number
                                   : r.type == SettingType::kText ? !r.flag && r.text && !r.number
                                                                  : !r.flag && !r.text && r.number;
        if (!field_matches) return false;
        if (r.type == SettingType::kFlag && r.option && !(r.off_word && r.on_word)) return false;
        if (r.type == SettingType::kNumber && r.option && r.range.low > r.range.high) return false;
    }
    return true;
}
static_assert(SettingRowsAreWellFormed(), "each row: its line in order, one field of its type, a dialog control");

// A row's value, whatever its type.
using SettingValue = std::variant<bool, std::string, std::int32_t>;

SettingValue GetSetting(const Settings& s, const SettingRow& row);
void SetSetting(Settings& s, const SettingRow& row, const SettingValue& value);

// Every field of `from` into `to`.
void CopySettings(const Settings& from, Settings& to);

// What the options of a command line set, by row; unset rows keep what they had.
struct SettingOverrides {
    std::array<std::optional<SettingValue>, kSettingCount> values{};
};
void ApplySettingOverrides(const SettingOverrides& overrides, Settings& s);
