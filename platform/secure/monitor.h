// monitor: the stand-in secure monitor's functions, without the daemon's I/O. securek holds one
// monitor_state; the normal world reports its shared-memory area into it, and the secure-world
// programs reach it through the kernel's monitor call (KWIRE_OP_SMC).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t MONITOR_DOORBELL = 0xBF000001;     // rings the normal world's doorbell
constexpr uint32_t MONITOR_AREA = 0xBF000002;         // reports the shared-memory area
constexpr uint32_t MONITOR_DEVICE_WORDS = 0xBF001000; // four device words from word 1's index
constexpr uint32_t MONITOR_RANDOM = 0xBF001001;       // four nonzero random words
constexpr uint32_t MONITOR_REFUSED_BIT = 1u << 30;
constexpr uint32_t MONITOR_NOT_OFFERED = 0xFFFFFFFF;  // word 0 of an unknown function's answer
constexpr uint32_t MONITOR_AREA_PRESENT = 0xCAFE;
constexpr size_t MONITOR_DEVICE_WORDS_MAX = 1024;     // bytes of a settings file

struct monitor_area {
    int fd = -1;              // memfd of the normal world's area, owned by securek
    uint64_t size = 0;
    uint16_t generation = 0;  // 0: no area yet
    uint64_t phys = 0;
};

struct monitor_state {
    std::vector<uint8_t> device_words;  // empty: the function is not offered
    bool random_offered = true;         // false: a board whose true random source is missing
    monitor_area area;
    // The area before the current one. The secure side learns of a new area some time after the
    // normal world reports it, and until then hands its services the window it still holds: as
    // on a board, whose memory stays where it is, that window can still be mapped (the services
    // are told to map the new one once it is accepted).
    monitor_area previous;
};

enum class monitor_effect { none, ring_normal_world };

// One monitor call: 0 and four words out, or 22 for an identifier with bit 30 set or a device
// word index past the settings. Unknown identifiers answer word 0 MONITOR_NOT_OFFERED.
int monitor_call(const monitor_state &m, const uint32_t in[8], uint32_t out[4],
                 monitor_effect *effect);

// A new area (or, with fd -1, none): the next generation, at another made-up physical address.
// The area it replaces stays as the previous one; returns the descriptor that is no longer held
// (-1 when none), which is the caller's to close.
int monitor_report_area(monitor_state &m, int fd, uint64_t size);

// The area, the current one or else the previous one, whose range holds the physical address;
// nullptr when neither does.
const monitor_area *monitor_area_at(const monitor_state &m, uint64_t phys);

// Device words from a settings file: hexadecimal bytes, blanks and lines ignored, "#" starts a
// comment. 0, or 2 when the file cannot be read, 22 when it is malformed, too long or all zero.
int monitor_load_device_words(const std::string &path, std::vector<uint8_t> *words);
