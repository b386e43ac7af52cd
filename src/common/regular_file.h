// Opening the file a sender reads: only a regular file will do. A folder, a
// device or a pipe opens on Linux, yet has no size to report progress against
// and either fails at the first read or never ends; a pipe with no writer
// does not even open, it blocks in open() for ever.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Opens `path` for reading; nullptr when it cannot be opened or is not a
// regular file (errno says why: EISDIR for a folder, EINVAL for a pipe, a
// device or a socket). `size` gets the file's size in bytes at the time of
// opening. Never blocks: the type is checked before the file is opened, and
// the open itself does not wait (for a file swapped for a pipe in between).
inline std::FILE* OpenRegularFile(const std::string& path, std::int64_t& size) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return nullptr;
    const auto refuse = [](const struct stat& st) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;  // what the caller may tell the user
        return nullptr;
    };
    if (!S_ISREG(info.st_mode)) return refuse(info);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return refuse(info);
    }
    // Reads of a regular file never return EAGAIN, yet the flag goes, as a plain open would have it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    size = static_cast<std::int64_t>(info.st_size);
    return file;
}

// Gives `file` a read buffer of `buffer.size()` bytes, so that reads of one
// datagram each cost few system calls. glibc's setvbuf ignores the size it is
// given without a buffer (it keeps one of the file system's block, 4 KiB), so
// the caller owns it: `buffer` must outlive the file.
inline void BufferReads(std::FILE* file, std::vector<char>& buffer) {
    if (file != nullptr && !buffer.empty()) std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
}

// The same check for a caller that only wants the size (the window's file
// list): the regular file's size, or -1 with errno set as above.
inline std::int64_t RegularFileSize(const std::string& path) {
    std::int64_t size = -1;
    std::FILE* file = OpenRegularFile(path, size);
    if (file == nullptr) return -1;
    std::fclose(file);
    return size;
}
