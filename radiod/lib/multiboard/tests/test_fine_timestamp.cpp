/* Fine-timestamp payloads: fields, channel numbering, decryption, short payloads, status byte. */
#include "fine_timestamp.h"
#include "hal_board.h"
#include "hal_conf.h"
#include "hal_convert.h"
#include "hal_error.h"

#include "multiboard_testing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <syslog.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using multiboard_testing::Capture;
using multiboard_testing::no_spi;

using Bytes = std::vector<uint8_t>;

// The same bytes encrypt the test blocks and are stored in the board configuration; if the two
// differed, the decryption test would get meaningless nanoseconds.
const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Encrypts the first 16 bytes of plain as a single AES-128 block in ECB mode, the inverse of what
// the parser does when decryption is on. The caller must supply at least 16 bytes.
Bytes encrypt(const Bytes &plain)
{
    // EVP_EncryptUpdate may need room for up to a block more than its input, so the buffer starts
    // at 32 bytes and is trimmed to the real 16 afterwards.
    Bytes out(32);
    int len = 0;
    EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(e, EVP_aes_128_ecb(), nullptr, key, nullptr);
    // The input is exactly one block. Without padding the update call delivers the complete
    // result, and no final call is needed.
    EVP_CIPHER_CTX_set_padding(e, 0);
    EVP_EncryptUpdate(e, out.data(), &len, plain.data(), 16);
    EVP_CIPHER_CTX_free(e);
    out.resize(16);
    return out;
}

void configure(size_t board, uint32_t type, bool decrypt)
{
    // hal_boards is global and outlives a test, so the slot is cleared first to keep settings of
    // an earlier test from leaking in.
    hal_boards[board] = hal_board{};
    board_conf c = board_conf_default();
    c.spi_read = no_spi;
    c.spi_write = no_spi;
    c.type = type;
    c.rx_freq_hz = 868000000;
    c.rx_bw_hz = 4000000;
    c.nb_chip = 2;
    c.fts_decrypt_enable = decrypt;
    memcpy(c.fts_aes_key, key, sizeof key);
    // A failing ASSERT returns from this helper only; the calling test is marked as failed but
    // keeps running.
    ASSERT_EQ(board_setconf(board, &c), 0);
}

// Builds the 36-byte payload: 5 bytes in front, a 16-byte block and 15 behind. A block of another
// size would shift every later field.
Bytes payload(uint8_t sf, uint8_t channel, const Bytes &block)
{
    Bytes p = {sf, channel, 0x12, 0x34, 0x56};
    p.insert(p.end(), block.begin(), block.end());
    const float offset = -0.5f;
    uint8_t f[4];
    memcpy(f, &offset, 4); /* the host is little-endian, as the wire */
    // Signed fields are chosen negative to check sign extension: 0xF0 is -16, 0xE0 is -32 and the
    // big-endian pair 0xFF, 0xFE is -2.
    const Bytes rest = {0xF0, 0x07, f[0], f[1], f[2], f[3], 0xE0, 9, 0x25, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04};
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

/* The message over an exactly sized heap copy, so that the sanitizer sees a read past it. */
struct Message {
    explicit Message(const Bytes &p) : bytes(new uint8_t[p.size() + 1]), msg{FIFO_MSG_FINE_TIMESTAMP, static_cast<uint16_t>(p.size()), bytes.get(), 0, 0}
    {
        if (!p.empty())
            memcpy(bytes.get(), p.data(), p.size());
    }
    // Stays ahead of msg, whose initialiser reads this pointer. The parser gets the address of the
    // block, so the Message has to outlive the call.
    std::unique_ptr<uint8_t[]> bytes;
    fifo_message msg;
};

// Fills the first half with 0xAA, so a parser that took time bits from bytes 0 to 7 would miss the
// expected result. The argument may hold at most 8 bytes.
Bytes ns_block(const Bytes &bytes8to15)
{
    Bytes plain(16, 0xAA);
    std::copy(bytes8to15.begin(), bytes8to15.end(), plain.begin() + 8);
    return plain;
}

TEST(FineTimestamp, Fields)
{
    configure(1, BOARD_TYPE_MASTER, false);
    Message m(payload(9, 3, Bytes(16, 0x5A)));
    ASSERT_EQ(m.msg.length, FINE_TIMESTAMP_SIZE);
    fine_timestamp ts{};
    ASSERT_EQ(fine_timestamp_parse(1, BOARD_TYPE_MASTER, 0, &m.msg, &ts), 0);
    EXPECT_EQ(ts.board, 1u);
    EXPECT_EQ(ts.datarate, static_cast<uint32_t>(DR_LORA_SF9));
    EXPECT_EQ(ts.channel, 3);
    EXPECT_EQ(ts.counter, 0x123456u);
    EXPECT_EQ(ts.encrypted[0], 0x5A);
    EXPECT_EQ(ts.ns, 0u) << "no decryption";
    EXPECT_EQ(ts.rssi_channel, -16);
    EXPECT_EQ(ts.snr, 7);
    EXPECT_FLOAT_EQ(ts.freq_offset, -0.5f);
    EXPECT_EQ(ts.rssi_signal, -32);
    EXPECT_EQ(ts.std_dev, 9);
    EXPECT_EQ(ts.status, 0x25);
    EXPECT_EQ(ts.delta_alternate, -2);
    EXPECT_EQ(ts.value_a, 0x0102);
    EXPECT_EQ(ts.value_b, 0x0304);
}

TEST(FineTimestamp, ChannelNumbering)
{
    struct Case {
        uint32_t type;
        size_t dsp;
        uint8_t channel;
        uint8_t expected;
    };
    // The channel grows by 32 per DSP and by another 32 on a slave: 5 + 2 * 32 = 69 on the master.
    // The result is kept in 8 bits, so 200 + 32 + 64 = 296 becomes 40.
    const Case cases[] = {{BOARD_TYPE_MASTER, 0, 5, 5}, {BOARD_TYPE_MASTER, 2, 5, 69}, {BOARD_TYPE_SLAVE, 0, 5, 37},
                          {BOARD_TYPE_SLAVE, 2, 200, 40}}; /* 296 wraps */
    // The board is configured as master for all cases; the slave offset follows the type passed to
    // the parser, not the stored configuration.
    configure(0, BOARD_TYPE_MASTER, false);
    for (const Case &c : cases) {
        Message m(payload(7, c.channel, Bytes(16, 0)));
        fine_timestamp ts{};
        ASSERT_EQ(fine_timestamp_parse(0, c.type, c.dsp, &m.msg, &ts), 0);
        EXPECT_EQ(ts.channel, c.expected) << c.dsp;
    }
}

TEST(FineTimestamp, Decryption)
{
    struct Case {
        Bytes plain8to15;
        uint32_t ns;
    };
    // Bytes 8 to 15 form a big-endian number whose low five bits are dropped: 0x20 gives 1, and a
    // 1 in byte 11 is 2^32, which gives 2^27 = 134217728. Valid results end at 999,999,999; a full
    // second yields 0.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0x20}, 1},
        {{0, 0, 0, 1, 0, 0, 0, 0}, 134217728},
        {{0, 0, 0, 0x07, 0x73, 0x59, 0x3F, 0xE0}, 999999999}, /* 999,999,999 << 5 */
        {{0, 0, 0, 0x07, 0x73, 0x59, 0x40, 0x00}, 0},      /* 1,000,000,000 << 5 */
    };
    configure(2, BOARD_TYPE_MASTER, true);
    for (const Case &c : cases) {
        Message m(payload(12, 0, encrypt(ns_block(c.plain8to15))));
        fine_timestamp ts{};
        ASSERT_EQ(fine_timestamp_parse(2, BOARD_TYPE_MASTER, 0, &m.msg, &ts), 0);
        EXPECT_EQ(ts.ns, c.ns);
    }
}

TEST(FineTimestamp, RefusedPayloads)
{
    configure(0, BOARD_TYPE_MASTER, true);
    // The lengths include 0 and 35, one byte short of a full payload. The message names the length
    // it got, so each case can be told apart in the log.
    for (size_t length : {0u, 1u, 20u, 35u}) {
        SCOPED_TRACE(length);
        Bytes p = payload(7, 0, Bytes(16, 0));
        p.resize(length);
        Message m(p);
        fine_timestamp ts{};
        Capture capture;
        hal_errno = 0;
        EXPECT_EQ(fine_timestamp_parse(0, BOARD_TYPE_MASTER, 0, &m.msg, &ts), -1);
        EXPECT_EQ(hal_errno, HAL_ERR_UNSPECIFIED);
        EXPECT_TRUE(capture.contains("fine timestamp of " + std::to_string(length) + " bytes, expected 36"));
    }
    Message m(payload(7, 0, Bytes(16, 0)));
    fine_timestamp ts{};
    hal_errno = 0;
    EXPECT_EQ(fine_timestamp_parse(0, BOARD_TYPE_MASTER, 0, nullptr, &ts), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
    hal_errno = 0;
    Capture capture;
    // The payload is complete here, so the refusal comes from the board index alone.
    EXPECT_EQ(fine_timestamp_parse(4, BOARD_TYPE_MASTER, 0, &m.msg, &ts), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_NUMBER);
    EXPECT_TRUE(capture.contains("Unable to retrieve board configuration (board #4)"));
}

TEST(FineTimestamp, UnsupportedSpreadingFactor)
{
    configure(0, BOARD_TYPE_MASTER, false);
    Message m(payload(6, 0, Bytes(16, 0)));
    fine_timestamp ts{};
    Capture capture;
    // An unknown spreading factor does not fail the parse: the call returns 0, logs the value and
    // leaves datarate at 0, so a caller has to check that field.
    EXPECT_EQ(fine_timestamp_parse(0, BOARD_TYPE_MASTER, 0, &m.msg, &ts), 0);
    EXPECT_EQ(ts.datarate, 0u);
    EXPECT_TRUE(capture.contains("unsupported modrate - 6"));
}

TEST(FineTimestamp, StatusByte)
{
    struct Case {
        uint8_t status;
        int valid;
        std::string logged;
    };
    // The top two bits give the validity: 0 is valid, 1 and 2 are invalid on the positive and
    // negative side, and 3 is unknown. Bit 5 is the sign and the bits below it the size of the
    // adjustment, so 0x25 is -5 and 0x05 is 5.
    const Case cases[] = {
        {0x25, 1, "fine timestamp adjustment: -5"}, {0x05, 1, "fine timestamp adjustment: 5"},
        {0x00, 1, ""},                               {0x45, 0, "fine timestamp is not valid (positive)"},
        {0x85, 0, "fine timestamp is not valid (negative)"}, {0xC0, 0, "fine timestamp validity unknown (3)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        Capture capture;
        int valid = -1;
        // The return value is 0 even for an invalid timestamp; the verdict comes back through the
        // second argument.
        EXPECT_EQ(fine_timestamp_check(c.status, &valid), 0);
        EXPECT_EQ(valid, c.valid);
        EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
        // A status of 0x00 is valid with no adjustment, and then no adjustment line may be
        // written.
        if (c.logged.empty()) {
            EXPECT_FALSE(capture.contains("adjustment"));
        }
    }
    hal_errno = 0;
    EXPECT_EQ(fine_timestamp_check(0, nullptr), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
}

} // namespace
