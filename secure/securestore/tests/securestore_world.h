// securestore as a board runs it, for a test program: the "mmc" stand-in on two image files of
// its own (the user area and the RPMB partition), and securestore as "ssto" once reebridge runs.
// A power cut is securemmc's --stop-after k (the first k sectors land); the images can be kept
// aside and brought back to repeat a cut from the same state. securestore needs securek's device
// words: write_device_words gives the file for --device-words.
#pragma once

#include "nsbridge.h"
#include "securek_fixture.h"

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

struct SecureStoreWorld {
    static constexpr uint32_t USER_SECTORS = 43008;  // just large enough for the store's window
    static constexpr uint32_t RPMB_FRAMES = 8192;    // a 2 MiB partition
    static constexpr uint64_t SERVICE = 0xFF000000 | NSBRIDGE_SERVICE_BIT;
    static constexpr uint64_t WAIT_US = 60'000'000; // generous: events, not speed
    static constexpr const char *IMAGES[2] = {"/user.img", "/rpmb.img"};

    std::string dir; // where the images lie
    secure_spawned mmc, store;

    explicit SecureStoreWorld(std::string images_dir) : dir(std::move(images_dir)) {}

    // Fresh zeroed images.
    void create_images()
    {
        const uint64_t bytes[2] = {USER_SECTORS * 512ull, RPMB_FRAMES * 256ull};
        for (int i = 0; i < 2; ++i) {
            std::ofstream(dir + IMAGES[i], std::ios::trunc);
            ASSERT_EQ(truncate((dir + IMAGES[i]).c_str(), static_cast<off_t>(bytes[i])), 0);
        }
    }
    // securemmc on the images, with its fault options.
    void start_mmc(const std::vector<std::string> &faults = {})
    {
        std::vector<std::string> argv{SECUREMMC_PATH, "--user", dir + IMAGES[0], "--rpmb", dir + IMAGES[1]};
        argv.insert(argv.end(), faults.begin(), faults.end());
        mmc.start(argv, "securemmc: ready");
    }
    // securestore, once reebridge has answered ns's handshake; back when it has registered: the
    // session's acknowledgement waits for that, and the store names itself before it registers.
    void start_store(nsbridge *ns, uint8_t session, uint32_t first_page, uint32_t pages)
    {
        store.start({SECURESTORE_PATH}, "", {"SECURE_PROCESS_NAME=ssto"});
        int32_t status = -1;
        ASSERT_EQ(nsbridge_configure(ns, session, SERVICE, first_page, pages, WAIT_US, &status), 0);
        ASSERT_EQ(status, 0);
    }
    void keep(const std::string &suffix) { copy("", suffix); }
    void bring_back(const std::string &suffix) { copy(suffix, ""); }
    void remove(const std::string &suffix = "")
    {
        for (const char *name : IMAGES)
            unlink((dir + name + suffix).c_str());
    }

private:
    void copy(const std::string &from, const std::string &to)
    {
        namespace fs = std::filesystem;
        for (const char *name : IMAGES)
            fs::copy_file(dir + name + from, dir + name + to, fs::copy_options::overwrite_existing);
    }
};

// What a program wrote into the pipe fd so far, read away: a full pipe would stop the writer,
// and with it every program that waits on it (cuts make the programs log a lot).
inline void drain_pipe(int fd)
{
    char sink[4096];
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (::read(fd, sink, sizeof sink) > 0) {
    }
}

// A device-words file for securek in dir (fixed words: the store's device keys derive from them).
inline std::string write_device_words(const std::string &dir)
{
    std::string words = dir + "/device.words";
    std::ofstream out(words);
    for (int i = 0; i < 128; ++i)
        out << std::hex << (i * 37 + 11) % 256 / 16 << (i * 37 + 11) % 16 << (i % 16 == 15 ? "\n" : "");
    return words;
}
