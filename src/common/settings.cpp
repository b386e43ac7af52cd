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

void SetDefaultSettings(Settings& s) {
    s.secure_mode = false;
    s.target_ip = kDefaultTargetIp;
    s.port = kDefaultPort;
    s.packet_delay = 0;
    s.packet_length = 850;
    s.buffer_size = 10;
    s.block_size = 5;
    s.queue_size = 10000;
    s.save_as_text = false;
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
    constexpr int kFields = 9;
    const std::vector<Word> words = Words(f.get(), kFields);
    std::atomic<std::int32_t>* numbers[] = {&s.port,        &s.packet_delay, &s.packet_length,
                                            &s.buffer_size, &s.block_size,   &s.queue_size};
    for (int field = 1; field <= kFields; ++field) {
        if (static_cast<std::size_t>(field) > words.size()) {
            SettingsProblem missing;
            missing.kind = SettingsProblemKind::kMissing;
            missing.field = field;
            report.problems.push_back(missing);
            break;
        }
        const Word& word = words[static_cast<std::size_t>(field - 1)];
        const SettingsProblem unreadable{.field = field, .line = word.line, .word = word.text};
        if (field == 1 || field == kFields) {
            const std::optional<std::int32_t> value = WholeInteger(word.text, 10);
            if (!value) {
                report.problems.push_back(unreadable);
                continue;
            }
            (field == 1 ? s.secure_mode : s.save_as_text) = *value != 0;
        } else if (field == 2) {
            // A word that starts with a NUL byte names no address; one with a NUL inside ends there.
            const std::string address = word.text.substr(0, word.text.find('\0'));
            if (address.empty()) {
                report.problems.push_back(unreadable);
                continue;
            }
            s.target_ip = cp1250::ToUtf8(address);
        } else {
            const std::optional<std::int32_t> value = WholeInteger(word.text, 0);
            if (!value) {
                report.problems.push_back(unreadable);
                continue;
            }
            std::int32_t used = *value;
            if (field == 3 && PortInUse(*value) != *value) {
                used = PortInUse(*value);
                SettingsProblem out_of_range = unreadable;
                out_of_range.kind = SettingsProblemKind::kPortOutOfRange;
                out_of_range.read = *value;
                out_of_range.used = used;
                report.problems.push_back(out_of_range);
            }
            *numbers[field - 3] = used;
        }
    }
    return report;
}

bool LoadSettings(Settings& s, const std::filesystem::path& path) { return ReadSettingsFile(s, path).opened; }

namespace {

// The address as the file's one word: the reader takes one blank-free word, so
// an address typed with a blank in it keeps its first word, and a blank one the
// built-in address; written whole, the fields after it would shift by a word
// on the next start (an empty line would make the port read the address).
std::string AddressWord(const std::string& utf8) {
    const std::string bytes = cp1250::FromUtf8(utf8);
    const auto blank = [](char c) { return c == '\0' || std::isspace(static_cast<unsigned char>(c)); };
    const auto from = std::find_if_not(bytes.begin(), bytes.end(), blank);
    if (from == bytes.end()) return cp1250::FromUtf8(kDefaultTargetIp);
    return std::string(from, std::find_if(from, bytes.end(), blank));
}

}  // namespace

std::string SettingsFileText(const Settings& s) {
    std::string out;
    auto line = [&out](const std::string& text) { out += text + "\r\n"; };
    line(s.secure_mode ? "1" : "0");
    line(AddressWord(s.target_ip));
    line(std::to_string(s.port.load()));
    line(std::to_string(s.packet_delay.load()));
    line(std::to_string(s.packet_length.load()));
    line(std::to_string(s.buffer_size.load()));
    line(std::to_string(s.block_size.load()));
    line(std::to_string(s.queue_size.load()));
    line(s.save_as_text ? "1" : "0");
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
