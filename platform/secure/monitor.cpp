/*
 * Answers monitor calls out of a monitor_state and keeps that state's two area records.
 * monitor_call only reads the state; a doorbell is passed back through effect for the caller to
 * carry out. monitor_report_area moves the current area to previous, and monitor_area_at searches
 * both, so an address given out before a replacement still resolves. monitor_load_device_words
 * supplies the bytes that the device word call serves.
 */
#include "monitor.h"

#include "kwire.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {
// True random words for the secure side; a zero word counts as a failed source there, so none
// is handed out.
int monitor_random(uint32_t out[4])
{
    for (int i = 0; i < 4; ++i)
        do {
            // An error (-1) or a short read both differ from 4 and end in 5, with out possibly
            // half filled.
            if (getrandom(&out[i], sizeof out[i], 0) != sizeof out[i])
                return 5;
        } while (out[i] == 0);
    return 0;
}
}  // namespace

int monitor_call(const monitor_state &m, const uint32_t in[8], uint32_t out[4],
                 monitor_effect *effect)
{
    *effect = monitor_effect::none;
    // Cleared up front, so that a call with no area present answers status 0 and four zero words.
    std::memset(out, 0, 4 * sizeof out[0]);
    if (in[0] & MONITOR_REFUSED_BIT)
        return 22;
    switch (in[0]) {
    case MONITOR_DOORBELL:
        *effect = monitor_effect::ring_normal_world;
        return 0;
    case MONITOR_AREA:
        if (m.area.fd >= 0) {
            out[0] = MONITOR_AREA_PRESENT | static_cast<uint32_t>(m.area.generation) << 16;
            out[1] = static_cast<uint32_t>(m.area.phys);
            out[2] = static_cast<uint32_t>(m.area.phys >> 32);
            out[3] = static_cast<uint32_t>(m.area.size);
        }
        return 0;
    case MONITOR_DEVICE_WORDS: {
        if (m.device_words.empty()) {
            out[0] = MONITOR_NOT_OFFERED;
            return 0;
        }
        // Widened before multiplying, since index 0x40000000 would wrap to offset 0 in 32 bits.
        // With 32 bytes loaded, index 4 gives offset 16 and is the last one accepted; index 5
        // leaves 12 bytes and gets 22.
        uint64_t first = static_cast<uint64_t>(in[1]) * 4;
        if (first > m.device_words.size() || m.device_words.size() - first < 16)
            return 22;
        std::memcpy(out, m.device_words.data() + first, 16);
        return 0;
    }
    case MONITOR_RANDOM:
        if (!m.random_offered) {
            out[0] = MONITOR_NOT_OFFERED;
            return 0;
        }
        return monitor_random(out);
    default:
        out[0] = MONITOR_NOT_OFFERED;
        return 0;
    }
}

int monitor_report_area(monitor_state &m, int fd, uint64_t size)
{
    // Without a current area nothing moves: previous keeps its descriptor, and the -1 returned
    // here leaves nothing to close.
    int released = m.area.fd;
    if (m.area.fd >= 0) {
        released = m.previous.fd;
        m.previous = m.area;
    }
    m.area.fd = fd;
    m.area.size = fd >= 0 ? size : 0;
    // Generation 0 means "none" to the secure side: skip it when the counter wraps.
    if (++m.area.generation == 0)
        m.area.generation = 1;
    // The generation's parity picks the window: 1 gives 0x50000000, 2 gives 0x40000000.
    m.area.phys = KWIRE_AREA_PHYS_BASE + (m.area.generation & 1) * KWIRE_AREA_PHYS_STRIDE;
    return released;
}

const monitor_area *monitor_area_at(const monitor_state &m, uint64_t phys)
{
    // The current area is tried first. Subtracting after the lower bound check avoids computing an
    // end address.
    for (const monitor_area *a : {&m.area, &m.previous})
        if (a->fd >= 0 && phys >= a->phys && phys - a->phys < a->size)
            return a;
    return nullptr;
}

int monitor_load_device_words(const std::string &path, std::vector<uint8_t> *words)
{
    std::ifstream in(path);
    if (!in)
        return 2;
    std::vector<uint8_t> bytes;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        // Digits are collected per line, so blanks may split a byte but a line break may not: "a
        // b" is 0xab.
        std::string digits;
        for (char c : line)
            if (!std::isspace(static_cast<unsigned char>(c))) {
                if (!std::isxdigit(static_cast<unsigned char>(c)))
                    return 22;
                digits += c;
            }
        if (digits.size() % 2)
            return 22;
        for (size_t i = 0; i < digits.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
        // *words is assigned only after all checks, so a refused file leaves it untouched. A file
        // with comments alone succeeds with no bytes.
        if (bytes.size() > MONITOR_DEVICE_WORDS_MAX)
            return 22;
    }
    // All zero is no secret: the store keys derived from such words would be every board's.
    if (!bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }))
        return 22;
    *words = std::move(bytes);
    return 0;
}
