// Reading a sender's file: one datagram per read call, few system calls.
#include "common/regular_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// The read system calls this thread has made so far (the kernel's own count).
long ReadCalls() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value)
        if (key == "syscr:") return value;
    return -1;
}

class ScratchFile {
public:
    explicit ScratchFile(std::size_t bytes) {
        std::string pattern = (std::filesystem::temp_directory_path() / "fk_regular_file.XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) std::abort();
        ::close(fd);
        path_ = pattern;
        std::mt19937 random(7);
        content_.resize(bytes);
        for (char& c : content_) c = static_cast<char>(random());
        std::ofstream(path_, std::ios::binary).write(content_.data(), static_cast<std::streamsize>(bytes));
    }
    ~ScratchFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    const std::string& path() const { return path_; }
    const std::vector<char>& content() const { return content_; }

private:
    std::string path_;
    std::vector<char> content_;
};

// The senders' reads, packet by packet, through a buffer of `buffer_bytes`:
// the bytes come whole and the file costs about one read call per buffer.
TEST(BufferReads, PacketSizedReadsCostOneSystemCallPerBuffer) {
    constexpr std::size_t kFileBytes = 4 << 20;
    const ScratchFile file(kFileBytes);
    if (ReadCalls() < 0) GTEST_SKIP() << "no I/O accounting in /proc";
    for (const std::size_t buffer_bytes : {std::size_t{1} << 20, std::size_t{256} << 10}) {
        for (const std::size_t packet : {std::size_t{1396}, std::size_t{846}, std::size_t{8996}}) {
            SCOPED_TRACE("buffer " + std::to_string(buffer_bytes) + ", packet " + std::to_string(packet));
            std::int64_t size = 0;
            std::vector<char> buffer(buffer_bytes);
            std::FILE* f = OpenRegularFile(file.path(), size);
            ASSERT_NE(f, nullptr);
            BufferReads(f, buffer);
            std::vector<char> got;
            std::vector<char> chunk(packet);
            const long before = ReadCalls();
            for (std::size_t n; (n = std::fread(chunk.data(), 1, packet, f)) > 0;)
                got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            const long calls = ReadCalls() - before;
            std::fclose(f);
            EXPECT_EQ(size, static_cast<std::int64_t>(kFileBytes));
            EXPECT_TRUE(got == file.content()) << "the bytes read are not the file's";
            // Each buffer's worth once, and the read that finds the end.
            EXPECT_LE(calls, static_cast<long>(kFileBytes / buffer_bytes + 2));
        }
    }
}

}  // namespace
