// Support of the fuzz targets whose parser reads a named file: the input bytes go into an
// anonymous memory file, reached through its /proc/self/fd path, so that fuzzing writes nothing
// to the file system and every read starts at the first byte.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

class FuzzFile {
public:
    FuzzFile()
    {
        descriptor = memfd_create("fuzz-input", MFD_CLOEXEC);
        if (descriptor < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        name = "/proc/self/fd/" + std::to_string(descriptor);
    }
    ~FuzzFile() { close(descriptor); }
    FuzzFile(const FuzzFile&) = delete;
    FuzzFile& operator=(const FuzzFile&) = delete;

    // Replaces the file's content by the input; returns the path to hand to the parser.
    const std::string& hold(const uint8_t* data, std::size_t size)
    {
        if (ftruncate(descriptor, 0) != 0 || (size && pwrite(descriptor, data, size, 0) != (ssize_t)size)) {
            std::perror("fuzz input file");
            std::abort();
        }
        return name;
    }

    const std::string& path() const { return name; }

private:
    int descriptor = -1;
    std::string name;
};
