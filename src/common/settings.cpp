#include "common/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "common/cp1250.h"
#include "common/setting_table.h"

void SetDefaultSettings(Settings& s) {
    for (const SettingRow& row : kSettingRows) {
        switch (row.type) {
            case SettingType::kFlag:
                SetSetting(s, row, row.default_number != 0);
                break;
            case SettingType::kText:
                SetSetting(s, row, std::string(row.default_text));
                break;
            case SettingType::kNumber:
                SetSetting(s, row, row.default_number);
                break;
        }
    }
}

SettingValue GetSetting(const Settings& s, const SettingRow& row) {
    switch (row.type) {
        case SettingType::kFlag:
            return (s.*row.flag).load();
        case SettingType::kText:
            return s.*row.text;
        case SettingType::kNumber:
            break;
    }
    return (s.*row.number).load();
}

void SetSetting(Settings& s, const SettingRow& row, const SettingValue& value) {
    switch (row.type) {
        case SettingType::kFlag:
            s.*row.flag = std::get<bool>(value);
            return;
        case SettingType::kText:
            s.*row.text = std::get<std::string>(value);
            return;
        case SettingType::kNumber:
            s.*row.number = std::get<std::int32_t>(value);
            return;
    }
}

void CopySettings(const Settings& from, Settings& to) {
    for (const SettingRow& row : kSettingRows) SetSetting(to, row, GetSetting(from, row));
}

void ApplySettingOverrides(const SettingOverrides& overrides, Settings& s) {
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        if (overrides.values[i]) SetSetting(s, kSettingRows[i], *overrides.values[i]);
    }
}

std::int32_t PortInUse(std::int64_t port) {
    if (port >= kLowestPort && port <= kHighestPort) return static_cast<std::int32_t>(port);
    const auto low_bits = static_cast<std::int32_t>(static_cast<std::uint64_t>(port) & 0xFFFF);
    return low_bits != 0 ? low_bits : kDefaultPort;
}

namespace {

struct Word {
    std::string text;
    int line = 0;
};

// The first `count` blank-separated words of the file with their line
// numbers, as the C library's formatted input would take them one after the
// other; what follows them is never read.
std::vector<Word> Words(FILE* in, std::size_t count) {
    std::vector<Word> words;
    int line = 1;
    bool in_word = false;
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (in_word && words.size() == count) break;
            in_word = false;
            if (c == '\n') ++line;
            continue;
        }
        if (!in_word) words.push_back({std::string(), line});
        in_word = true;
        words.back().text += static_cast<char>(c);
    }
    return words;
}

// A whole word as "%i" reads a number: an optional sign, then decimal, octal
// with a leading 0 or hexadecimal with 0x; nothing may follow it.
std::optional<std::int32_t> WholeInteger(const std::string& word, int base) {
    if (word.empty() || word.find('\0') != std::string::npos) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(word.c_str(), &end, base);
    if (errno != 0 || end != word.c_str() + word.size() || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

SettingsFileReport ReadSettingsFile(Settings& s, const std::filesystem::path& path) {
    // Values the file lacks keep these.
    SetDefaultSettings(s);
    SettingsFileReport report;
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!f) return report;
    report.opened = true;
    constexpr int kFields = static_cast<int>(kSettingCount);
    const std::vector<Word> words = Words(f.get(), kFields);
    for (int field = 1; field <= kFields; ++field) {
        if (static_cast<std::size_t>(field) > words.size()) {
            SettingsProblem missing;
            missing.kind = SettingsProblemKind::kMissing;
            missing.field = field;
            report.problems.push_back(missing);
            break;
        }
        const SettingRow& row = kSettingRows[static_cast<std::size_t>(field - 1)];
        const Word& word = words[static_cast<std::size_t>(field - 1)];
        const SettingsProblem unreadable{.field = field, .line = word.line, .word = word.text};
        if (row.type == SettingType::kText) {
            // A word that starts with a NUL byte names no address; one with a NUL inside ends there.
            const std::string text = word.text.substr(0, word.text.find('\0'));
            if (text.empty()) {
                report.problems.push_back(unreadable);
                continue;
            }
            SetSetting(s, row, cp1250::ToUtf8(text));
            continue;
        }
        const std::optional<std::int32_t> value = WholeInteger(word.text, row.file_base);
        if (!value) {
            report.problems.push_back(unreadable);
            continue;
        }
        if (row.type == SettingType::kFlag) {
            SetSetting(s, row, *value != 0);
            continue;
        }
        std::int32_t used = *value;
        if (row.is_port && PortInUse(*value) != *value) {
            used = PortInUse(*value);
            SettingsProblem out_of_range = unreadable;
            out_of_range.kind = SettingsProblemKind::kPortOutOfRange;
            out_of_range.read = *value;
            out_of_range.used = used;
            report.problems.push_back(out_of_range);
        }
        SetSetting(s, row, used);
    }
    return report;
}

bool LoadSettings(Settings& s, const std::filesystem::path& path) { return ReadSettingsFile(s, path).opened; }

namespace {

// The address as the file's one word: the reader takes one blank-free word, so
// an address typed with a blank in it keeps its first word, and a blank one the
// built-in address; written whole, the fields after it would shift by a word
// on the next start (an empty line would make the port read the address).
std::string AddressWord(const std::string& utf8, const char* fallback) {
    const std::string bytes = cp1250::FromUtf8(utf8);
    const auto blank = [](char c) { return c == '\0' || std::isspace(static_cast<unsigned char>(c)); };
    const auto from = std::find_if_not(bytes.begin(), bytes.end(), blank);
    if (from == bytes.end()) return cp1250::FromUtf8(fallback);
    return std::string(from, std::find_if(from, bytes.end(), blank));
}

}  // namespace

std::string SettingsFileText(const Settings& s) {
    std::string out;
    auto line = [&out](const std::string& text) { out += text + "\r\n"; };
    for (const SettingRow& row : kSettingRows) {
        const SettingValue v = GetSetting(s, row);
        switch (row.type) {
            case SettingType::kFlag:
                line(std::get<bool>(v) ? "1" : "0");
                break;
            case SettingType::kText:
                line(AddressWord(std::get<std::string>(v), row.default_text));
                break;
            case SettingType::kNumber:
                line(std::to_string(std::get<std::int32_t>(v)));
                break;
        }
    }
    return out;
}

namespace {

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool SaveSettings(const Settings& s, const std::filesystem::path& path) {
    // A crash or a full disk half-way must not cost the user every setting: the
    // new text goes to a file of its own and replaces the old one in one rename.
    std::string temp = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    // mkstemp makes the file private; keep the old file's permissions, or the usual ones.
    struct stat old {};
    mode_t mode = 0644;
    if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;
    bool ok = ::fchmod(fd, mode) == 0;
    ok = ok && WriteAll(fd, SettingsFileText(s)) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}
