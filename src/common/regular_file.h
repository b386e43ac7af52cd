// Opening the file a sender reads: only a regular file will do. A folder, a
// device or a pipe opens on Linux, yet has no size to report progress against
// and either fails at the first read or never ends.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

// Opens `path` for reading; nullptr when it cannot be opened or is not a
// regular file (errno says why: EISDIR or EINVAL for the latter). `size` gets the file's size in bytes at the time of
// opening.
inline std::FILE* OpenRegularFile(const std::string& path, std::int64_t& size) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return nullptr;
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fclose(file);
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;  // what the caller may tell the user
        return nullptr;
    }
    size = static_cast<std::int64_t>(info.st_size);
    return file;
}
