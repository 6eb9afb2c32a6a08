// The loader's metadata section of the secure programs: each service carries its own pair of
// words, and a file that is no secure program (a host program, a text, an ELF file cut short) is
// refused.
#include "pncmeta.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Opens a program file, lets pncmeta_read extract two metadata words from its descriptor, and
// closes it again; a file that cannot be opened gives -1. One test compares the words of the built
// services with a table, the other feeds the reader files it must refuse, some of them cut from
// the real launcher.
int read_words(const std::string &path, uint32_t words[2])
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int status = pncmeta_read(fd, words);
    close(fd);
    return status;
}

TEST(ProgramMetadata, EachServiceCarriesItsWords)
{
    const struct {
        const char *path;
        uint32_t w0, w1;
    } programs[] = {
        {CRYPTOSVC_PATH, 0, 0x1000},        {REEBRIDGE_PATH, 0, 0x1000},
        {LOGSINK_PATH, 0, 0x1000},          {SECURESTORE_EMMC_PATH, 0x140000, 0x1000},
        {SECURESTORE_RPMB_PATH, 0x140000, 0x1000}, {LAUNCHER_PATH, 0x140000, 0},
    };
    for (const auto &p : programs) {
        // No expected word is 1, so a reader that reports success without filling the words is
        // caught.
        uint32_t words[2] = {1, 1};
        ASSERT_EQ(read_words(p.path, words), 0) << p.path;
        EXPECT_EQ(words[0], p.w0) << p.path;
        EXPECT_EQ(words[1], p.w1) << p.path;
    }
}

TEST(ProgramMetadata, WhatIsNoSecureProgramIsRefused)
{
    // mkdtemp replaces the X's in place, so the name must be a writable array.
    char dir[] = "/tmp/pncmeta-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::ifstream in(LAUNCHER_PATH, std::ios::binary);
    std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const struct {
        const char *what;
        std::string bytes;
    } files[] = {
        {"a text", "#!/bin/sh\necho hello\n"},
        {"an ELF header alone", program.substr(0, 64)},
        {"a program cut in half", program.substr(0, program.size() / 2)},
        {"nothing", ""},
    };
    uint32_t words[2];
    for (const auto &f : files) {
        std::string path = std::string(dir) + "/file";
        std::ofstream(path, std::ios::binary) << f.bytes;
        EXPECT_EQ(read_words(path, words), PNCMETA_E_NOT_A_PROGRAM) << f.what;
        // rmdir below removes only an empty directory.
        unlink(path.c_str());
    }
    rmdir(dir);
    EXPECT_EQ(read_words("/bin/true", words), PNCMETA_E_NOT_A_PROGRAM) << "a host program";
}

}  // namespace
