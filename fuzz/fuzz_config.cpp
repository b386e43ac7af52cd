// config.cfg as the program reads it, from any bytes: the reading never fails
// on content, and what it read, written back and read again, is the same.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/settings.h"
#include "fuzz_input.h"

namespace {

// A file that lives in memory only, named by its /proc path.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("config.cfg", 0)) {
        if (fd_ < 0) fuzz::Violated("memfd_create failed");
    }
    ~MemoryFile() { close(fd_); }
    std::string Write(const void* data, std::size_t size) {
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))
            fuzz::Violated("cannot write the memory file");
        return "/proc/self/fd/" + std::to_string(fd_);
    }

private:
    int fd_;
};

bool Same(const Settings& a, const Settings& b) {
    return a.secure_mode == b.secure_mode && a.target_ip == b.target_ip && a.port == b.port &&
           a.packet_delay == b.packet_delay && a.packet_length == b.packet_length && a.buffer_size == b.buffer_size &&
           a.block_size == b.block_size && a.queue_size == b.queue_size && a.save_as_text == b.save_as_text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemoryFile file;
    Settings first;
    if (!LoadSettings(first, file.Write(data, size))) fuzz::Violated("an existing file could not be read");
    const std::string text = SettingsFileText(first);
    Settings second;
    LoadSettings(second, file.Write(text.data(), text.size()));
    // The address is written in Windows-1250 and read back to UTF-8: what the
    // code page lacks became '?' on the first writing, so it settles after one.
    const std::string settled = SettingsFileText(second);
    Settings third;
    LoadSettings(third, file.Write(settled.data(), settled.size()));
    if (!Same(second, third)) fuzz::Violated("settings written and read again changed: " + settled);
    if (first.port != second.port || first.queue_size != second.queue_size || first.secure_mode != second.secure_mode ||
        first.buffer_size != second.buffer_size || first.save_as_text != second.save_as_text)
        fuzz::Violated("a number changed on writing: " + text);
    return 0;
}
