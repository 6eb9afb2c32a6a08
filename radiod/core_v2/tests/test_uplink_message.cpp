/* A board's packet as a radio API uplink: one radio per antenna that heard it, the station-wide
 * radio ids, the counters given in board 0's time base, and the fine-timestamp localization. */
#include "uplink_message.h"

#include "hal_convert.h"
#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

using multiboard_testing::Capture;

/* A SF9 packet heard by antenna 0 on channel 3. */
rx_packet lora_packet()
{
    // The modulation is left as the helper set it; the frequency is given here because the first
    // test checks it after the trip over the wire.
    rx_packet p = multiboard_testing::heard(5000, 0, 3, DR_LORA_SF9);
    p.freq_hz = 868100000;
    return p;
}

/* Both antennas at counter `counter` of board 0, at the start of the Unix epoch. */
struct Times {
    explicit Times(uint32_t counter = 0)
    {
        for (uplink_radio_time &t : at) {
            t.counter = counter;
            // A protobuf-c message needs its init before it is packed. The builder copies this
            // struct whole and does not initialise the time itself, so leaving this out would hand
            // it a message without a descriptor.
            proto__time__time__init(&t.time);
        }
    }
    uplink_radio_time at[RX_ANTENNAS];
};

/* Unpacked from the wire, as a subscriber sees it. */
Proto__Uplink__Container *round_trip(const uplink_message &m, std::vector<uint8_t> *wire)
{
    // Packing does no bounds check, so the buffer has to take the exact packed size first.
    wire->resize(proto__uplink__container__get_packed_size(&m.container));
    proto__uplink__container__pack(&m.container, wire->data());
    // The result is allocated with the default allocator, or null when the bytes don't parse; the
    // caller gives it back with proto__uplink__container__free_unpacked.
    return proto__uplink__container__unpack(nullptr, wire->size(), wire->data());
}

TEST(UplinkMessage, TwoAntennasOfOneBoardMakeOneUplinkWithTwoRadios)
{
    rx_packet p = lora_packet();
    p.antenna[0].rssi = -83;
    p.antenna[0].snr = 7.5f;
    // Without this flag the builder skips antenna 1, whatever its other fields say.
    p.antenna[1].received = 1;
    p.antenna[1].channel = 19;
    p.antenna[1].rssi = -90;
    Times times(123456);
    uplink_message m;
    ASSERT_EQ(uplink_message_build(&p, 2, false, 77, times.at, &m), 0);
    std::vector<uint8_t> wire;
    Proto__Uplink__Container *u = round_trip(m, &wire);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->messages_case, PROTO__UPLINK__CONTAINER__MESSAGES_LORA);
    EXPECT_EQ(u->lora->message_id, 77u);
    EXPECT_EQ(u->lora->data->spreading_factor, PROTO__LORA__SPREADING_FACTOR__SF_9);
    EXPECT_EQ(u->lora->data->frequency, 868100000u);
    ASSERT_EQ(u->lora->n_radios, 2u);
    /* IF chain, chip, 0, board, station antenna (2 x board + index), 0 */
    EXPECT_EQ(u->lora->radios[0]->radio_id, 0x042003u);
    // Channel 19 is 0x13, so IF chain 3 and chip 1; board 2 with antenna 1 is station antenna 2 x
    // 2 + 1 = 5. From the lowest field up that reads 3, 1, 0, 2, 5.
    EXPECT_EQ(u->lora->radios[1]->radio_id, 0x052013u);
    EXPECT_EQ(u->lora->radios[0]->demodulator->counter, 123456u);
    EXPECT_FLOAT_EQ(u->lora->radios[0]->demodulator->snr->snr, 7.5f);
    EXPECT_FLOAT_EQ(u->lora->radios[1]->demodulator->rssi, -90.0f);
    // This test marks no fine timestamp as present, so the pointer stays null and the wire carries
    // no localization.
    EXPECT_EQ(u->lora->radios[0]->localization, nullptr);
    proto__uplink__container__free_unpacked(u, nullptr);
}

// Radios are packed without gaps: antenna 1 alone lands in radios[0], and its antenna number
// survives in the radio id, not in the index.
TEST(UplinkMessage, OnlyTheAntennaThatHeardGetsARadio)
{
    rx_packet p = multiboard_testing::heard(5000, 1, 21);
    Times times(42);
    uplink_message m;
    ASSERT_EQ(uplink_message_build(&p, 0, false, 1, times.at, &m), 0);
    ASSERT_EQ(m.lora.n_radios, 1u);
    EXPECT_EQ(m.lora.radios[0]->radio_id, uplink_radio_id(0, 1, 21));
    EXPECT_EQ(m.lora.radios[0]->demodulator->counter, 42u);
}

TEST(UplinkMessage, LocalizationCarriesTheEncryptedOrDecryptedTimestamp)
{
    rx_packet p = lora_packet();
    // A reference into p, so clearing fts_valid further down changes what the last build sees.
    antenna_info &a = p.antenna[0];
    a.fts_present = 1;
    a.fts_valid = 1;
    a.fts_ns = 987654;
    a.fts_status = 0x11;
    a.fts_version = 2;
    a.freq_offset = -1200;
    a.std_dev = 9;
    a.rssi_signal = -101;
    a.delta_alternate = -3;
    memset(a.fts_encrypted, 0xA5, FTS_BLOCK_SIZE);
    Times times;
    uplink_message m;
    ASSERT_EQ(uplink_message_build(&p, 0, false, 1, times.at, &m), 0);
    const Proto__Lora__Uplink__Radio__Localization *l = m.lora.radios[0]->localization;
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->nanoseconds_case, PROTO__LORA__UPLINK__RADIO__LOCALIZATION__NANOSECONDS_ENCRYPTED);
    EXPECT_EQ(l->encrypted.len, static_cast<size_t>(FTS_BLOCK_SIZE));
    EXPECT_EQ(l->frequency_offset, -1200);
    EXPECT_EQ(l->delta_alternate, -3);
    EXPECT_EQ(l->version, 2u);
    // The same record is built again on purpose: the decrypted value has to replace the encrypted
    // block of the build before.
    ASSERT_EQ(uplink_message_build(&p, 0, true, 1, times.at, &m), 0);
    EXPECT_EQ(m.lora.radios[0]->localization->decrypted, 987654u);
    /* Without a valid timestamp the measurements stay, the time and version go. */
    a.fts_valid = 0;
    // localize now returns early. Its init at the start is what clears the timestamp case and the
    // version left in m by the previous build.
    ASSERT_EQ(uplink_message_build(&p, 0, true, 1, times.at, &m), 0);
    l = m.lora.radios[0]->localization;
    EXPECT_EQ(l->nanoseconds_case, PROTO__LORA__UPLINK__RADIO__LOCALIZATION__NANOSECONDS__NOT_SET);
    EXPECT_FALSE(l->has_version);
    EXPECT_EQ(l->status, 0x11u);
}

TEST(UplinkMessage, FskHasNoSnrNorLocalization)
{
    rx_packet p = lora_packet();
    p.modulation = MOD_FSK;
    p.bandwidth = BW_62K5HZ;
    // For FSK the datarate is the bit rate itself and is passed through unchanged, where for LoRa
    // it is a code mapped to a spreading factor.
    p.datarate = 50000;
    p.antenna[0].channel = 9;
    // Set although build_gfsk does not read it: a fine timestamp has no place in a GFSK radio.
    p.antenna[0].fts_present = 1;
    Times times;
    uplink_message m;
    ASSERT_EQ(uplink_message_build(&p, 1, false, 5, times.at, &m), 0);
    ASSERT_EQ(m.container.messages_case, PROTO__UPLINK__CONTAINER__MESSAGES_GFSK);
    EXPECT_EQ(m.gfsk.data->bandwidth, PROTO__GFSK__BANDWIDTH__BW_62K5);
    EXPECT_EQ(m.gfsk.data->bitrate, 50000u);
    ASSERT_EQ(m.gfsk.n_radios, 1u);
    EXPECT_EQ(m.gfsk.radios[0]->radio_id, uplink_radio_id(1, 0, 9));
}

TEST(UplinkMessage, AnotherModulationIsRefused)
{
    // Declared ahead of the build so that the line it logs ends up in the captured text.
    Capture log;
    rx_packet p = lora_packet();
    p.modulation = 3;
    Times times;
    uplink_message m;
    // The refusal comes before anything is written to m, so m is still uninitialised here and must
    // not be read.
    EXPECT_EQ(uplink_message_build(&p, 0, false, 1, times.at, &m), -1);
    EXPECT_TRUE(log.text().find("Unsupported modulation") != std::string::npos);
}

} // namespace
