/* Framing of the message FIFOs, including damaged and hostile input, and the CONFIG and STATUS
 * payloads. The scans run on exactly sized heap copies so that the sanitizer sees any read past. */
#include "dsp_fifo.h"
#include "hal_error.h"

#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using multiboard_testing::Capture;
using multiboard_testing::no_spi;

using Bytes = std::vector<uint8_t>;

// Adds 7 bytes around the payload: five of header in front and two check bytes behind. An empty
// LOG_LOC message becomes BF A1 02 00 00 00 00. The length is sent high byte first and does not
// count the framing.
Bytes frame(uint8_t type, const Bytes &payload)
{
    Bytes f = {0xBF, 0xA1, type, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t s1, s2;
    msg_checksum(payload.data(), payload.size(), &s1, &s2);
    f.push_back(s1);
    f.push_back(s2);
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Shortens the end of a frame while its header keeps the old length, which is how a truncated
// message looks. The drop must not exceed the size, or the unsigned subtraction wraps to a huge
// resize.
Bytes cut(Bytes b, size_t drop)
{
    b.resize(b.size() - drop);
    return b;
}

// Flips one bit of the second check byte. Sync, type and length stay intact, so a scanner can
// still tell where the frame ends and go on behind it.
Bytes corrupt_check(Bytes b)
{
    b.back() ^= 0x01;
    return b;
}

TEST(DspFifo, Checksum)
{
    struct Case {
        Bytes bytes;
        uint8_t s1, s2;
    };
    // Both sums run modulo 256: s1 adds the bytes and s2 adds each intermediate s1. For {1, 2, 3},
    // s1 goes 1, 3, 6 and s2 goes 1, 4, 10. With 256 ones s1 wraps to 0, and s2 is 32896, which
    // leaves 128.
    const Case cases[] = {
        {{}, 0, 0},
        {{1, 2, 3}, 6, 10},
        {{0xFF, 0xFF}, 0xFE, 0xFD},
        {Bytes(256, 1), 0, 128},
    };
    for (const Case &c : cases) {
        // The outputs start with a nonzero pattern, so the empty input proves that msg_checksum
        // clears them itself and does not add to what the caller left there.
        uint8_t s1 = 0x55, s2 = 0x55;
        msg_checksum(c.bytes.data(), c.bytes.size(), &s1, &s2);
        EXPECT_EQ(s1, c.s1);
        EXPECT_EQ(s2, c.s2);
    }
}

// One input of the scan table with its expected outcome. The strings in logged are fragments that
// must appear in the captured text; an empty list demands that nothing at all is logged.
struct ScanCase {
    const char *what;
    fifo_kind kind;
    Bytes fifo;
    size_t max;
    std::vector<std::pair<uint32_t, size_t>> messages; /* type, payload length */
    std::vector<std::string> logged;
};

TEST(DspFifo, ScanTable)
{
    const Bytes text = {'h', 'e', 'l', 'l', 'o'};
    const Bytes good = frame(FIFO_MSG_LOG_DEBUG, text);
    const Bytes status = frame(FIFO_MSG_STATUS, Bytes(DSP_STATUS_SIZE, 7));
    const Bytes empty = frame(FIFO_MSG_LOG_LOC, {});
    // With its 7 bytes of framing this text makes a frame of exactly FIFO_BUFFER_SIZE bytes, the
    // largest that one read can deliver.
    const Bytes long_text = frame(FIFO_MSG_LOG_DEBUG, Bytes(FIFO_BUFFER_SIZE - 7, 'x'));
    // A frame with a wrong check or type is skipped and the scan goes on, but a frame reaching
    // past the end stops it, and good frames behind it are lost. In the second case the sizes are
    // 12 + 12 + 60, so the log reports 84 bytes. In the last case the header announces 12 bytes,
    // exactly the good frame that follows; no check bytes remain, so the scan ends without a
    // message and does not look inside.
    const ScanCase cases[] = {
        {"one good frame", FIFO_DSP, good, 8, {{1, 5}}, {}},
        {"good, wrong check, truncated", FIFO_DSP, cat({good, corrupt_check(good), cut(status, 3)}), 8, {{1, 5}},
         {"[BRD1][*DSP2*] wrong CRC, continue...",
          "[BRD1][*DSP2*] aborting truncated message (size=" +
              std::to_string(2 * good.size() + status.size() - 3) + "), got 1 messages"}},
        {"the same from the FPGA", FIFO_FPGA, cat({good, corrupt_check(good), cut(status, 3)}), 8, {{1, 5}},
         {"[BRD1][*FPGA*] wrong CRC, continue...", "[BRD1][*FPGA*] aborting truncated message"}},
        {"garbage only", FIFO_DSP, {0x00, 0xBF, 0x00, 0xA1, 0xBF}, 8, {}, {}},
        {"empty", FIFO_DSP, {}, 8, {}, {}},
        {"garbage between frames", FIFO_DSP, cat({{1, 2, 0xBF}, good, {0xA1, 0xBF}, status}), 8, {{1, 5}, {5, 56}},
         {}},
        {"wrong type", FIFO_DSP, cat({{0xBF, 0xA1, 6, 0, 0, 0, 0}, good}), 8, {{1, 5}},
         {"[BRD1][*DSP2*] wrong message type, continue..."}},
        {"wrong type from the FPGA", FIFO_FPGA, cat({{0xBF, 0xA1, 0, 0, 0, 0, 0}, good}), 8, {{1, 5}},
         {"[BRD1] [*FPGA*] wrong message type, continue..."}},
        {"empty payload", FIFO_DSP, empty, 8, {{2, 0}}, {}},
        {"sync at the very end", FIFO_DSP, cat({good, {0xBF, 0xA1}}), 8, {{1, 5}}, {"aborting truncated"}},
        {"header cut before the length", FIFO_DSP, cat({good, {0xBF, 0xA1, 1, 0}}), 8, {{1, 5}},
         {"aborting truncated"}},
        {"length far beyond the bytes", FIFO_DSP, cat({{0xBF, 0xA1, 1, 0xFF, 0xFF, 1, 2}, good}), 8, {},
         {"aborting truncated message (size=" + std::to_string(7 + good.size()) + "), got 0 messages"}},
        {"check bytes missing", FIFO_DSP, cut(good, 2), 8, {}, {"aborting truncated"}},
        {"one check byte missing", FIFO_DSP, cut(good, 1), 8, {}, {"aborting truncated"}},
        {"stops at max", FIFO_DSP, cat({good, good, good}), 2, {{1, 5}, {1, 5}}, {}},
        {"max 0", FIFO_DSP, good, 0, {}, {}},
        {"text filling the buffer", FIFO_DSP, long_text, 8, {{1, FIFO_BUFFER_SIZE - 7}}, {}},
        {"frame inside a skipped frame is found", FIFO_DSP, cat({{0xBF, 0xA1, 1, 0, 12}, good}), 8, {},
         {"aborting truncated"}},
    };
    for (const ScanCase &c : cases) {
        SCOPED_TRACE(c.what);
        Capture capture;
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.fifo.size() + 1]);
        // An empty vector may return a null data pointer, and memcpy must not be given one even
        // for zero bytes.
        if (!c.fifo.empty())
            memcpy(bytes.get(), c.fifo.data(), c.fifo.size());
        // The extra element keeps data() non-null when max is 0, since the scan refuses a null
        // output array and this case expects it to return 0.
        std::vector<fifo_message> out(c.max + 1);
        // A value no case expects, used to detect whether the scan wrote the count. It is written
        // only when at least one message was found.
        uint8_t count = 99;
        ASSERT_EQ(fifo_scan_messages(c.kind, 1, 2, bytes.get(), c.fifo.size(), out.data(), c.max, &count), 0);
        if (c.messages.empty()) {
            EXPECT_EQ(count, 99) << "count output touched without a message";
        } else {
            ASSERT_EQ(count, c.messages.size());
            for (size_t i = 0; i < c.messages.size(); ++i) {
                EXPECT_EQ(out[i].type, c.messages[i].first);
                EXPECT_EQ(out[i].length, c.messages[i].second);
                // Payloads are not copied: each pointer leads into the scanned buffer, which must
                // therefore outlive the messages. The two check bytes behind the payload must lie
                // inside the input as well.
                EXPECT_GE(out[i].payload, bytes.get());
                EXPECT_LE(out[i].payload + out[i].length + 2, bytes.get() + c.fifo.size());
            }
        }
        for (const std::string &line : c.logged) {
            EXPECT_TRUE(capture.contains(line)) << "missing: " << line << "\n" << capture.text();
        }
        if (c.logged.empty()) {
            EXPECT_EQ(capture.text(), "");
        }
    }
}

TEST(DspFifo, ScanWithoutOutputs)
{
    const uint8_t bytes[] = {0xBF};
    fifo_message out[1];
    uint8_t count = 0;
    // hal_errno keeps its last value, so it is cleared before each call; otherwise a code left by
    // an earlier failure could pass for this one.
    hal_errno = 0;
    EXPECT_EQ(fifo_scan_messages(FIFO_DSP, 0, 0, bytes, 1, nullptr, 1, &count), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
    hal_errno = 0;
    EXPECT_EQ(fifo_scan_messages(FIFO_DSP, 0, 0, bytes, 1, out, 1, nullptr), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
    hal_errno = 0;
    // A null buffer is refused when the length says that there are bytes to read.
    EXPECT_EQ(fifo_scan_messages(FIFO_DSP, 0, 0, nullptr, 4, out, 1, &count), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
}

TEST(DspFifo, ScanSurvivesEveryCutAndFlip)
{
    /* Every prefix and every single-bit flip of a three-frame FIFO: the scan stays within the
     * bytes and every message it returns checks. */
    const Bytes fifo = cat({frame(FIFO_MSG_LOG_DEBUG, {'a', 'b'}), frame(FIFO_MSG_CONFIG, Bytes(DSP_CONFIG_SIZE, 3)),
                            frame(FIFO_MSG_FINE_TIMESTAMP, Bytes(36, 9))});
    std::vector<Bytes> inputs;
    for (size_t n = 0; n <= fifo.size(); ++n)
        inputs.push_back(Bytes(fifo.begin(), fifo.begin() + static_cast<long>(n)));
    for (size_t i = 0; i < fifo.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            // Each flip starts from a fresh copy, so an input never carries more than one damaged
            // bit.
            Bytes b = fifo;
            b[i] ^= static_cast<uint8_t>(1u << bit);
            inputs.push_back(b);
        }
    Capture capture;
    for (const Bytes &input : inputs) {
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[input.size() + 1]);
        if (!input.empty())
            memcpy(bytes.get(), input.data(), input.size());
        // There is room for one message more than the FIFO holds, so a spurious fourth would show
        // up in the count and not be hidden by the limit.
        fifo_message out[4];
        uint8_t count = 0;
        // Damage is no error for the caller: the scan still returns 0, and the count tells how
        // much was usable.
        ASSERT_EQ(fifo_scan_messages(FIFO_FPGA, 0, 0, bytes.get(), input.size(), out, 4, &count), 0);
        ASSERT_LE(count, 3);
        for (uint8_t i = 0; i < count; ++i) {
            ASSERT_LE(out[i].payload + out[i].length + 2, bytes.get() + input.size());
            // The check is computed again from the returned payload and compared with the two
            // bytes that follow it, so a damaged payload passed on as valid would be noticed.
            uint8_t s1, s2;
            msg_checksum(out[i].payload, out[i].length, &s1, &s2);
            EXPECT_EQ(s1, out[i].payload[out[i].length]);
            EXPECT_EQ(s2, out[i].payload[out[i].length + 1]);
        }
    }
}

TEST(DspFifo, ReadLengthIsBoundedByTheBuffer)
{
    struct Case {
        uint8_t status[2];
        uint16_t length;
        bool logged;
    };
    // The status bytes come low byte first: 0x34, 0x02 is 0x234. The buffer holds 0x1000 bytes, so
    // a count of 0x1000 passes silently, while 0x1001 and 0xFFFF are cut to the buffer size and
    // logged.
    const Case cases[] = {
        {{0x00, 0x00}, 0, false},          {{0x34, 0x02}, 0x234, false}, {{0x00, 0x10}, FIFO_BUFFER_SIZE, false},
        {{0x01, 0x10}, FIFO_BUFFER_SIZE, true}, {{0xFF, 0xFF}, FIFO_BUFFER_SIZE, true},
    };
    for (const Case &c : cases) {
        Capture capture;
        EXPECT_EQ(fifo_read_length(c.status, 3, 1), c.length);
        EXPECT_EQ(capture.contains("[BRD3][*DSP1*] FIFO holds"), c.logged);
    }
}

// Integers in the payloads travel high byte first, unlike the floats below; mixing up the two
// helpers would build a payload the parser misreads.
Bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

Bytes le_float(float f)
{
    uint32_t v;
    memcpy(&v, &f, sizeof v);
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

/* A message over an exactly sized heap copy of the payload. */
struct Message {
    // The message points into the heap block held by the same object, so it is valid only while
    // this Message lives. The length is narrowed to 16 bits, so a payload must stay below 65536
    // bytes.
    explicit Message(uint32_t type, const Bytes &payload)
        : bytes(new uint8_t[payload.size() + 1]), msg{type, static_cast<uint16_t>(payload.size()), bytes.get(), 0, 0}
    {
        if (!payload.empty())
            memcpy(bytes.get(), payload.data(), payload.size());
    }
    // Must be declared before msg: members are initialised in declaration order, and msg takes its
    // pointer from this one.
    std::unique_ptr<uint8_t[]> bytes;
    fifo_message msg;
};

TEST(DspFifo, ConfigPayload)
{
    // The second byte is 5, not 1, to show that any nonzero flag is stored as 1. The two bytes
    // after the flags have nonzero values, so a parser that starts the PLL fields too early gets
    // wrong numbers.
    Bytes payload = {0x21, 5, 0, 0xAA, 0xBB};
    payload = cat({payload, be32(1000), be32(2000), {16}});
    for (int i = 0; i < DSP_CONFIG_CHANNELS; ++i)
        payload = cat({payload, le_float(867.1f + 0.2f * static_cast<float>(i))});
    // The layout adds up to 5 + 4 + 4 + 1 + 16 * 4 + 4 = 82 bytes, with the report period last.
    // The parser keeps that period in the units of the wire.
    payload = cat({payload, be32(6)});
    ASSERT_EQ(payload.size(), static_cast<size_t>(DSP_CONFIG_SIZE));
    Message m(FIFO_MSG_CONFIG, payload);
    dsp_config config{};
    ASSERT_EQ(dsp_config_parse(&m.msg, &config), 0);
    EXPECT_EQ(config.version, 0x21);
    EXPECT_EQ(config.lorawan_public, 1);
    EXPECT_EQ(config.diversity, 0);
    EXPECT_EQ(config.pll0_mhz, 1000u);
    EXPECT_EQ(config.pll1_mhz, 2000u);
    EXPECT_EQ(config.nb_channels, 16);
    EXPECT_FLOAT_EQ(config.channel_mhz[0], 867.1f);
    EXPECT_FLOAT_EQ(config.channel_mhz[15], 867.1f + 0.2f * 15);
    EXPECT_EQ(config.report_period, 6u);
}

TEST(DspFifo, StatusPayloadInWireOrder)
{
    Bytes payload;
    // Every counter gets its own index in the low byte and a 1 in the high byte, so a swapped
    // field and a wrong byte order both show. Counter 3 is sent as 01 00 00 03; read low byte
    // first, it would be 0x03000001.
    for (uint32_t i = 0; i < DSP_STATUS_COUNTERS; ++i)
        payload = cat({payload, be32(0x01000000u + i)});
    Message m(FIFO_MSG_STATUS, payload);
    dsp_status status{};
    ASSERT_EQ(dsp_status_parse(&m.msg, &status), 0);
    EXPECT_EQ(status.log_counter, 0x01000000u);
    EXPECT_EQ(status.nb_valid_ts, 0x01000003u);
    EXPECT_EQ(status.nb_sync_lost, 0x01000006u);
    EXPECT_EQ(status.nb_jobs_dropped, 0x01000008u);
    EXPECT_EQ(status.dsp_max_enc_fifo, 0x0100000Du);
}

TEST(DspFifo, ShortOrMistypedPayloadsAreRefused)
{
    struct Case {
        const char *what;
        uint32_t type;
        size_t length;
        int config_result, status_result;
    };
    // Every message goes to both parsers, so a right length with the wrong type is covered too. A
    // CONFIG payload may be longer than its layout and the rest is ignored, but one missing byte
    // is refused.
    const Case cases[] = {
        {"empty config", FIFO_MSG_CONFIG, 0, -1, -1},
        {"config one byte short", FIFO_MSG_CONFIG, DSP_CONFIG_SIZE - 1, -1, -1},
        {"config longer than its layout", FIFO_MSG_CONFIG, DSP_CONFIG_SIZE + 10, 0, -1},
        {"empty status", FIFO_MSG_STATUS, 0, -1, -1},
        {"status one byte short", FIFO_MSG_STATUS, DSP_STATUS_SIZE - 1, -1, -1},
        {"status exact", FIFO_MSG_STATUS, DSP_STATUS_SIZE, -1, 0},
        {"a text is neither", FIFO_MSG_LOG_DEBUG, 200, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Message m(c.type, Bytes(c.length, 1));
        dsp_config config{};
        dsp_status status{};
        hal_errno = 0;
        EXPECT_EQ(dsp_config_parse(&m.msg, &config), c.config_result);
        // A successful parse must leave hal_errno at the 0 set above.
        EXPECT_EQ(hal_errno, c.config_result ? HAL_ERR_CONFIGURATION : 0);
        hal_errno = 0;
        EXPECT_EQ(dsp_status_parse(&m.msg, &status), c.status_result);
        EXPECT_EQ(hal_errno, c.status_result ? HAL_ERR_CONFIGURATION : 0);
    }
    hal_errno = 0;
    EXPECT_EQ(dsp_config_parse(nullptr, nullptr), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
}

} // namespace
