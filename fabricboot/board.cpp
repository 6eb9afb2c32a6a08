/*
 * Moves the board EEPROM image to and from the chip word by word, judges whether its RSSI offsets
 * are usable, and turns the image into the two texts the loader writes out. The checks and the
 * formatters take the image bytes and share no changing state, so they work equally on an image
 * read from the chip and on the built-in default. Both formatters return malloc'd text that the
 * caller must free, or null after a message on standard error. The calibration is gathered as a
 * list of dotted paths and values, built into a JSON object from it and then printed by the small
 * serializer here.
 */
#include "board.h"

#include "link.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fabricboot {

const uint8_t board_default_calibration[BOARD_EEPROM_SIZE] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x26, 0xC3, 0x00, 0x00,
    0x26, 0xC3, 0x00, 0x00, 0x00, 0x00,
    0x87, 0xFE, 0x97, 0x00, 0xA7, 0x01, 0xB7, 0x03, 0xD7, 0x07, 0x9B, 0x09, 0xAB, 0x0B, 0xBB, 0x0D,
    0xDB, 0x10, 0x9F, 0x12, 0xAF, 0x14, 0xBF, 0x16, 0xCF, 0x18, 0xDF, 0x19, 0xEF, 0x1A, 0xFF, 0x1B,
};

// The maker's labels of its radio boards, short enough for the 127-character board-version text.
// Codes with bit 7 set are the outdoor builds of the board with the same low bits.
const board_type board_types[kBoardTypeCount] = {
    {"Sedrin 868 MHz", 0, 0},
    {"Sedrin 868 MHz 27 dBm", 1, 2},
    {"Sedrin 915 MHz 27 dBm", 2, 2},
    {"Sedrin 923 MHz 27 dBm", 3, 2},
    {"Sedrin 433 MHz", 4, 0},
    {"Sedrin 923 MHz 27 dBm rev B", 5, 2},
    {"Sedrin 868 MHz 27 dBm rev B", 6, 2},
    {"Sedrin 868 MHz 27 dBm rev C", 7, 2},
    {"Sedrin 915 MHz 27 dBm rev B", 8, 2},
    {"Sedrin 923 MHz 27 dBm rev C", 9, 2},
    {"Lumeo 868 MHz", 16, 1},
    {"Lumeo 915 MHz", 17, 1},
    {"Lumeo 923 MHz", 18, 1},
    {"Pyrel 923 MHz", 84, 2},
    {"Pyrel 915 MHz", 85, 2},
    {"Pyrel 868 MHz", 86, 2},
    {"Lumeo Vanta 868 MHz", 100, 2},
    {"Lumeo Vanta 915 MHz", 101, 2},
    {"Lumeo Vanta 923 MHz", 102, 2},
    {"Sedrin 868 MHz 27 dBm outdoor", 129, 2},
    {"Sedrin 923 MHz rev C outdoor", 137, 2},
    {"Lumeo 868 MHz outdoor", 144, 2},
    {"Lumeo 915 MHz outdoor", 145, 2},
    {"Lumeo 923 MHz outdoor", 146, 2},
};

namespace {

// Counted in 16-bit words, while eeprom_read and eeprom_write take their counts in bytes.
constexpr unsigned kEepromWords = 64;
constexpr unsigned long kEepromReadPauseMs = 1;
constexpr unsigned long kEepromWritePauseMs = 20;

// Returns the first entry with this code, so a second entry with the same code would never be
// found. The result points into the static table and stays valid.
const board_type *board_type_find(uint8_t code)
{
    for (const board_type &t : board_types)
        if (t.code == code)
            return &t;
    return nullptr;
}

using json = nlohmann::ordered_json;

// Sets a number at a dotted path, creating the objects on the way. JSON has no number for a value
// that is not one (the offsets of an EEPROM never written): it is set as null.
bool json_dotset_number(json &root, const std::string &path, double value)
{
    // For "SX1301_conf.radio_0.rssi_offset" the loop steps into SX1301_conf, then radio_0, and
    // leaves start at "rssi_offset", the member set after it.
    json *node = &root;
    size_t start = 0;
    for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', start)) {
        node = &(*node)[path.substr(start, dot - start)];
        // A member just created by the lookup is null and turns into an object at the next lookup,
        // so null is accepted. A number in the middle of the path is refused here, since indexing
        // it by name would throw.
        if (!node->is_object() && !node->is_null())
            return false;
        start = dot + 1;
    }
    if (std::isfinite(value))
        (*node)[path.substr(start)] = value;
    else
        (*node)[path.substr(start)] = nullptr;
    return true;
}

// Numbers without a fraction are written as integers, the others with six decimals; radiod's
// configuration reader takes both.
bool json_append_number(std::string &out, double value)
{
    // 14.0 becomes "14" and -161.5 becomes "-161.500000".
    char buf[64];
    int n = (value == double(int(value)) && std::fabs(value) < 2147483648.0)
                ? snprintf(buf, sizeof buf, "%d", int(value))
                : snprintf(buf, sizeof buf, "%f", value);
    // snprintf returns the length it wanted, so 64 or more means the text was cut; a very large
    // value printed with %f can need over 300 characters.
    if (n <= 0 || size_t(n) >= sizeof buf)
        return false;
    out.append(buf, size_t(n));
    return true;
}

// Objects, numbers and null only: the calibration holds nothing else. Four-space indentation.
bool json_serialize_pretty(const json &value, std::string &out, unsigned level)
{
    if (value.is_null()) {
        out += "null";
        return true;
    }
    if (value.is_number())
        return json_append_number(out, value.get<double>());
    if (!value.is_object())
        return false;
    if (value.empty()) {
        out += "{}";
        return true;
    }
    // The caller has already written the indentation of this opening brace. Members are indented
    // one level deeper, and the closing brace returns to level.
    out += "{\n";
    size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++i) {
        out.append(4 * (level + 1), ' ');
        out += '"';
        // Keys are written without escaping, so they must hold no quotes, backslashes or control
        // characters, as the fixed names built in calibration_to_json do.
        out += it.key();
        out += "\": ";
        if (!json_serialize_pretty(it.value(), out, level + 1))
            return false;
        // The comma is left out after the last member, as JSON allows no trailing one.
        if (i + 1 < value.size())
            out += ',';
        out += '\n';
    }
    out.append(4 * level, ' ');
    out += '}';
    return true;
}

} // namespace

const char *board_type_name(uint8_t code)
{
    const board_type *t = board_type_find(code);
    return t ? t->name : nullptr;
}

int board_type_class(uint8_t code)
{
    const board_type *t = board_type_find(code);
    return t ? t->cls : 2;
}

bool board_has_default_calibration(uint8_t code)
{
    return code == 1 || code == 16 || code == 86 || code == 100;
}

// Tests the raw bits, not the decoded numbers: an offset stored as plain 0.0 counts as missing,
// and one bad word out of the two is enough.
bool board_calibration_missing(const uint8_t *image)
{
    for (size_t offset : {size_t(BOARD_EEPROM_RSSI_OFFSET_0), size_t(BOARD_EEPROM_RSSI_OFFSET_1)}) {
        uint32_t word = board_eeprom_u32(image, offset);
        if (word == 0 || word == 0xFFFFFFFFu)
            return true;
    }
    return false;
}

// Looks only for infinities and NaN; a finite offset of absurd size passes here and is caught by
// board_calibration_in_range.
bool board_calibration_numbers(const uint8_t *image)
{
    board_record rec;
    board_eeprom_decode(image, &rec);
    return std::isfinite(rec.rssi_offset[0]) && std::isfinite(rec.rssi_offset[1]);
}

bool board_calibration_in_range(const uint8_t *image)
{
    board_record rec;
    board_eeprom_decode(image, &rec);
    return board_eeprom_offset_usable(rec.rssi_offset[0]) && board_eeprom_offset_usable(rec.rssi_offset[1]);
}

// Fetches one word per step and splits it, so a word of 0x26C3 is stored as 0x26, 0xC3. A failure
// partway returns -1 with the earlier words already in dst.
int eeprom_read(int first, uint8_t *dst, int count)
{
    if (dst == nullptr || count <= 0 || count % 2 != 0 || first < 0 ||
        first + count - 1 > int(kEepromWords) - 1)
        return -1;
    for (int i = 0; i < count / 2; i++) {
        int word = eeprom_read_word(uint8_t(first + i));
        // A negative result marks a failed read; otherwise the low 16 bits are the word.
        if (word < 0)
            return -1;
        dst[2 * i] = uint8_t(word >> 8);
        dst[2 * i + 1] = uint8_t(word);
        wait_ms(kEepromReadPauseMs);
    }
    return 0;
}

// Brackets the words between a write-enable and a write-disable command, pausing after each step
// that succeeds. The pauses for 64 bytes add up to 20 + 32 * 20 + 20 = 680 ms, so the call blocks
// noticeably. After a failure, the words written before it stay changed.
int eeprom_write(int first, const uint8_t *src, int count)
{
    // An odd count would send a half word taken from past the caller's buffer.
    if (src == nullptr || count <= 0 || count % 2 != 0 || first < 0 ||
        first + count / 2 > int(kEepromWords))
        return -1;
    if (eeprom_command(kEepromWriteEnable) != 0)
        return -1;
    wait_ms(kEepromWritePauseMs);
    int result = 0;
    for (int i = 0; i < count / 2; i++) {
        // The reverse of the split in eeprom_read: bytes 0x26, 0xC3 go out as 0x26C3.
        if (eeprom_write_word(uint8_t(first + i), uint16_t(src[2 * i] << 8 | src[2 * i + 1])) != 0) {
            result = -1;
            break;
        }
        wait_ms(kEepromWritePauseMs);
    }
    // Reached after a failed word too, so writing does not stay enabled because the loop stopped
    // early. A failure here fails the whole call even when all the words went through.
    if (eeprom_command(kEepromWriteDisable) != 0)
        result = -1;
    wait_ms(kEepromWritePauseMs);
    return result;
}

char *board_info_format(const uint8_t *image)
{
    board_record rec;
    board_eeprom_decode(image, &rec);
    char type_text[16];
    const char *type = board_type_name(rec.board_type);
    if (type == nullptr) {
        // An unknown code still gives a readable label, such as "Type 42". The buffer is declared
        // at function level because type points into it until the text is formatted below.
        snprintf(type_text, sizeof type_text, "Type %u", unsigned(rec.board_type));
        type = type_text;
    }
    char *text = static_cast<char *>(malloc(kBoardInfoMax));
    if (text == nullptr) {
        fprintf(stderr, "E/ Failed to allocate memory: %s\n", strerror(errno));
        return nullptr;
    }
    // With the numbers at their minimum widths the fixed text takes 93 characters, which leaves 34
    // of the 127 for the label. Keep to that when adding a board type.
    int n = snprintf(text, kBoardInfoMax,
                     "LORABOARD_MANUFACTURER=%.2X\nLORABOARD_TYPE=\"%s\"\nLORABOARD_HWVERSION=%.2X\n"
                     "LORABOARD_SERIALNO=%.6X\n",
                     unsigned(rec.manufacturer), type, unsigned(rec.hw_version),
                     unsigned(rec.serial_number));
    // n leaves out the terminating null, so 127 still fits and 128 is refused rather than returned
    // cut short.
    if (n < 0 || size_t(n) >= kBoardInfoMax) {
        fprintf(stderr, "E/ Board information does not fit in %zu characters\n", kBoardInfoMax - 1);
        free(text);
        return nullptr;
    }
    return text;
}

char *calibration_to_json(const uint8_t *image, bool tx_gains)
{
    board_record rec;
    board_eeprom_decode(image, &rec);
    try {
        // The ordered JSON type keeps insertion order, so the file lists its members in the order
        // they are pushed below.
        json root = json::object();
        struct member {
            std::string path;
            double value;
        };
        std::vector<member> members;
        members.push_back({"SX1301_conf.radio_0.rssi_offset", double(rec.rssi_offset[0])});
        members.push_back({"SX1301_conf.radio_1.rssi_offset", double(rec.rssi_offset[1])});
        // With tx_gains false the condition fails at once, and only the two offsets remain.
        for (size_t i = 0; tx_gains && i < BOARD_EEPROM_TX_GAIN_NB; i++) {
            const std::string lut = "SX1301_conf.tx_lut_" + std::to_string(i) + ".";
            const board_tx_gain &g = rec.tx_gain[i];
            members.push_back({lut + "dig_gain", double(g.dig_gain)});
            members.push_back({lut + "pa_gain", double(g.pa_gain)});
            members.push_back({lut + "mix_gain", double(g.mix_gain)});
            members.push_back({lut + "rf_power", double(g.rf_power)});
        }
        for (const member &m : members) {
            if (!json_dotset_number(root, m.path, m.value)) {
                fprintf(stderr, "E/ Failed to set json number: %s\n", m.path.c_str());
                return nullptr;
            }
        }
        std::string text;
        if (!json_serialize_pretty(root, text, 0)) {
            fprintf(stderr, "E/ Failed to serialize json value\n");
            return nullptr;
        }
        // Copied with strdup so that the caller can release the result with free().
        char *out = strdup(text.c_str());
        if (out == nullptr)
            fprintf(stderr, "E/ Failed to serialize json value\n");
        return out;
    } catch (const std::exception &) {
        // Exceptions from the strings, the list or the JSON objects, such as running out of
        // memory, stop here, so the caller only has to check for null.
        fprintf(stderr, "E/ Failed to initialize json root\n");
        return nullptr;
    }
}

} // namespace fabricboot
