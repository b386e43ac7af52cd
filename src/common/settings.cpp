#include "common/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bk_wire.h"
#include "common/cp1250.h"

void SetDefaultSettings(Settings& s) {
    s.secure_mode = false;
    s.target_ip = kDefaultTargetIp;
    s.port = BK_DEFAULT_PORT;
    s.packet_delay = 0;
    s.packet_length = 850;
    s.buffer_size = 10;
    s.block_size = 5;
    s.queue_size = 10000;
    s.save_as_text = false;
}

bool LoadSettings(Settings& s, const std::filesystem::path& path) {
    // Values the file lacks keep these.
    SetDefaultSettings(s);
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!f) return false;
    FILE* in = f.get();
    // The C library's formatted input is the file's grammar: layout-free, and a
    // conversion that fails leaves its text unread, so every later one fails too.
    int value = 0;
    if (std::fscanf(in, "%d", &value) != 1) return true;
    s.secure_mode = value != 0;

    char* word = nullptr;  // %ms: an address word of any length is read whole
    if (std::fscanf(in, "%ms", &word) != 1) return true;
    const std::string address = word;
    std::free(word);
    // A word that starts with a NUL byte names no address: it does not convert.
    if (address.empty()) return true;
    s.target_ip = cp1250::ToUtf8(address);

    std::atomic<std::int32_t>* numbers[] = {&s.port,        &s.packet_delay, &s.packet_length,
                                            &s.buffer_size, &s.block_size,   &s.queue_size};
    for (auto* field : numbers) {
        if (std::fscanf(in, "%i", &value) != 1) return true;
        *field = value;
    }
    if (std::fscanf(in, "%d", &value) != 1) return true;
    s.save_as_text = value != 0;
    return true;
}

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
