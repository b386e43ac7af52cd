// The setting options of fpga-komunikace-cli and pc-driver, one per row of the
// setting table that names one: a number in its row's range, a flag as one of
// its two words, a text as given.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "common/setting_table.h"

namespace cli {

// Adds the options to `app`; what they set goes to `overrides`. With
// `show_defaults`, the help names the built-in value of each (for a tool whose
// settings start from them, not from config.cfg).
inline void AddSettingOptions(CLI::App& app, SettingOverrides& overrides, const std::string& group,
                              bool show_defaults) {
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const SettingRow& row = kSettingRows[i];
        if (!row.option) continue;
        std::optional<SettingValue>& value = overrides.values[i];
        std::string help = row.help;
        if (row.unit) help += std::string(", in ") + row.unit;
        CLI::Option* option = nullptr;
        switch (row.type) {
            case SettingType::kFlag:
                option = app.add_option_function<std::string>(
                                row.option, [&value, &row](const std::string& v) { value = v == row.on_word; }, help)
                             ->check(CLI::IsMember({row.off_word, row.on_word}));
                if (show_defaults) option->default_str(row.default_number != 0 ? row.on_word : row.off_word);
                break;
            case SettingType::kText:
                option = app.add_option_function<std::string>(
                    row.option, [&value](const std::string& v) { value = v; }, help);
                if (show_defaults) option->default_str(row.default_text);
                break;
            case SettingType::kNumber:
                option = app.add_option_function<std::int32_t>(
                                row.option, [&value](std::int32_t v) { value = v; }, help)
                             ->check(CLI::Range(row.range.low, row.range.high));
                if (show_defaults) option->default_str(std::to_string(row.default_number));
                break;
        }
        option->group(group);
    }
}

}  // namespace cli
