// EEPROM fixtures (hex text, '#' comments) and golden files of the board-file tests.
#ifndef FABRICBOOT_TEST_FIXTURE_H
#define FABRICBOOT_TEST_FIXTURE_H

#include <board_eeprom.h>

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace fixture {

inline std::string path(const std::string &name)
{
    return std::string(FABRICBOOT_TEST_DIR) + "/" + name;
}

inline std::string read_text(const std::string &name)
{
    std::ifstream in(path(name));
    // A missing file throws, so it cannot be mistaken for an empty text.
    if (!in)
        throw std::runtime_error("missing fixture " + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file must hold exactly BOARD_EEPROM_SIZE bytes; a short or long one throws instead of being
// padded or cut.
inline std::array<uint8_t, BOARD_EEPROM_SIZE> eeprom(const std::string &name)
{
    std::istringstream in(read_text("fixtures/" + name + ".hex"));
    std::array<uint8_t, BOARD_EEPROM_SIZE> image{};
    size_t n = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream bytes(line);
        unsigned b;
        // Reading stops at the first word that is not hexadecimal, so a note after the bytes is
        // ignored unless it begins with a hex digit.
        while (bytes >> std::hex >> b) {
            if (n == image.size())
                throw std::runtime_error("fixture too long: " + name);
            image[n++] = uint8_t(b);
        }
    }
    if (n != image.size())
        throw std::runtime_error("fixture too short: " + name);
    return image;
}

} // namespace fixture

#endif
