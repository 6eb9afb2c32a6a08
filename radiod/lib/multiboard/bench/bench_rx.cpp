/*
 * What one pass of the uplink thread costs the CPU in the receive path, without the SPI reads and
 * the 65 ms wait for the DSPs: for each of 4 boards, 96 SX1301 reports (48 transmissions heard on
 * both antennas) decoded, checked against a full history of ghosts, merged, 96 fine timestamps
 * parsed with AES decryption and queued, matched to their packets, and the history rebuilt.
 * Debug lines are masked, as in a daemon that runs without -v.
 */
#include "fine_timestamp.h"
#include "hal_board.h"
#include "gwloc.h"
#include "hal_conf.h"
#include "hal_convert.h"
#include "rx_dedup.h"
#include "rx_metadata.h"
#include "rx_packet.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <syslog.h>

#include <cstring>
#include <vector>

namespace {

// Indexes hal_boards as well, which must have at least this many entries.
constexpr size_t BOARDS = 4;
// Also set as the board's ad9361_temp_ref, so the current and the reference temperature are equal
// throughout the run.
constexpr uint8_t TEMPERATURE = 40;
// Used on both sides: encrypt_ns encrypts with it and set_up copies it into the board's
// configuration, so the stamps decrypt to the values put in.
const uint8_t key[FTS_AES_KEY_SIZE] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                       0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

struct Report {
    size_t chip;
    uint8_t status[RX_STATUS_SIZE];
    std::vector<uint8_t> data;
};

// Input of one board, built once by set_up and only read in the timed loop. stamps[k] belongs with
// stamp_dsp[k].
struct Board {
    std::vector<Report> reports;
    std::vector<std::vector<uint8_t>> stamps; /* payloads of type-3 messages */
    std::vector<size_t> stamp_dsp;
    rx_history past;
};

std::vector<Board> boards(BOARDS);

// Builds the block that the parser decrypts: the nanoseconds shifted left by 5, big-endian in the
// last 8 of 16 bytes. 123456 becomes 0x3C4800, so bytes 13 to 15 are 3C 48 00.
void encrypt_ns(uint32_t ns, uint8_t *out)
{
    uint8_t plain[16] = {};
    // Widened before the shift, which would otherwise push the top five bits out of 32.
    const uint64_t v = static_cast<uint64_t>(ns) << 5;
    for (int i = 0; i < 8; ++i)
        plain[15 - i] = static_cast<uint8_t>(v >> (8 * i));
    int len = 0;
    EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(e, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(e, 0);
    // A single whole block without padding is complete after this call, so no final call follows.
    EVP_EncryptUpdate(e, out, &len, plain, 16);
    EVP_CIPHER_CTX_free(e);
}

void set_up()
{
    setlogmask(LOG_UPTO(LOG_INFO));
    for (size_t b = 0; b < BOARDS; ++b) {
        hal_board &hb = hal_boards[b];
        hb = hal_board{};
        hb.conf.type = BOARD_TYPE_MASTER;
        hb.conf.nb_chip = 2;
        hb.conf.nb_dsp = 1;
        hb.conf.fts_decrypt_enable = true;
        std::memcpy(hb.conf.fts_aes_key, key, sizeof key);
        hb.conf.ad9361_temp_ref = TEMPERATURE;
        hb.running = true;
        for (size_t c = 0; c < 2; ++c) {
            hb.chips[c] = {true, static_cast<uint8_t>(c), 868000000};
            hb.conf.rf_chain[c].rssi_offset = -202.5f;
            for (size_t k = 0; k < 8; ++k)
                hb.channels[c][k] = {true, static_cast<uint32_t>(867100000 + 200000 * k), 0x7E, 0, BW_125KHZ, 0};
        }
        for (uint8_t &d : hb.diversity)
            d = 1;
        hb.diversity_in_use = true;
        hal_boards[b].hs_ref = {{0, 0, 0}, 0, 0, true};

        Board &bd = boards[b];
        bd = Board{};
        for (uint32_t i = 0; i < RX_PACKETS_MAX; ++i) {
            const size_t chip = i % 2;
            // Reports 2n and 2n + 1 are one transmission on chips 0 and 1, latched 10 us apart: i
            // = 4 gives 1010000 and i = 5 gives 1010010.
            const uint32_t latched = 1000000 + (i / 2) * 5000 + static_cast<uint32_t>(chip) * 10;
            Report r{chip, {1, 0, 0, 5, 20}, std::vector<uint8_t>(20 + RX_METADATA_SIZE, static_cast<uint8_t>(i))};
            // The metadata starts behind the 20 payload bytes.
            uint8_t *m = r.data.data() + 20;
            m[0] = static_cast<uint8_t>((i / 2) % 8);
            // The high nibble runs from 7 to 12 over the transmissions; for i = 4 the byte is
            // 0x92.
            m[1] = static_cast<uint8_t>((7 + (i / 2) % 6) << 4 | 2);
            m[2] = 20;
            m[5] = 100;
            for (int k = 0; k < 4; ++k)
                m[6 + k] = static_cast<uint8_t>(latched >> (8 * k));
            // Decoded here, outside the timing, because the stamp's counter has to be derived from
            // the packet's own count and time on air.
            rx_packet p;
            rx_metadata_decode(b, chip, r.status, r.data.data(), TEMPERATURE, &p);
            double header = 0, payload = 0;
            rx_time_on_air(&p, nullptr, &header, &payload);
            const uint32_t on_air = static_cast<uint32_t>((header + payload) * 1000.0);
            // Units of 8 us, kept to 24 bits. With 50000 us on air and a count of 1010000, (114 -
            // 50000 + 1010000) / 8 = 120014. The unsigned subtraction may wrap; adding the count
            // brings it back.
            const uint32_t counter = ((114u - on_air + p.count_us) / 8u) & 0xFFFFFFu;

            // Layout: data rate number, channel, counter in three bytes with the highest first,
            // then the 16 encrypted bytes from offset 5.
            std::vector<uint8_t> s(FINE_TIMESTAMP_SIZE, 0);
            s[0] = static_cast<uint8_t>(sf_code_to_number(p.datarate));
            s[1] = p.antenna[chip].channel;
            s[2] = static_cast<uint8_t>(counter >> 16);
            s[3] = static_cast<uint8_t>(counter >> 8);
            s[4] = static_cast<uint8_t>(counter);
            encrypt_ns(123456 * i, s.data() + 5);
            bd.stamps.push_back(s);
            bd.stamp_dsp.push_back(0);
            bd.reports.push_back(r);
        }
        /* The previous call: a full history, none of it a ghost of this one. */
        bd.past.count = RX_HISTORY_SIZE;
        for (uint16_t k = 0; k < RX_HISTORY_SIZE; ++k)
            bd.past.entries[k] = {static_cast<uint32_t>(k * 3000), DR_LORA_SF7, static_cast<uint8_t>(k % 8)};
    }
}

void receive_pass(benchmark::State &state)
{
    set_up();
    rx_packet packets[RX_PACKETS_MAX];
    size_t merged = 0, stamped = 0;
    for (auto _ : state) {
        // Emptied on each pass, otherwise stamps of earlier passes could remain and change the
        // work measured.
        gwloc_tmst_init(&gwloc_queue);
        for (size_t b = 0; b < BOARDS; ++b) {
            Board &bd = boards[b];
            // Restored each time because rx_dedup_remember updates the history at the end of the
            // pass; each pass then meets the same full history.
            hal_boards[b].rx_past = bd.past;
            uint8_t count = 0;
            for (size_t k = 0; k < bd.reports.size() && count < RX_PACKETS_MAX; ++k) {
                const Report &r = bd.reports[k];
                // count moves on only after a successful decode, so a rejected report's slot is
                // used again by the next one.
                if (rx_metadata_decode(b, r.chip, r.status, r.data.data(), TEMPERATURE, &packets[count]) == 0)
                    ++count;
            }
            rx_dedup_ghosts(b, packets, &count);
            rx_dedup_diversity(b, packets, &count);
            for (size_t k = 0; k < bd.stamps.size(); ++k) {
                // Points at the stored payload, so building the message costs no copy.
                const fifo_message msg{3, FINE_TIMESTAMP_SIZE, bd.stamps[k].data(), 0, 0};
                fine_timestamp ts;
                if (fine_timestamp_parse(b, BOARD_TYPE_MASTER, bd.stamp_dsp[k], &msg, &ts) == 0)
                    gwloc_tmst_enqueue(&gwloc_queue, &ts);
            }
            gwloc_attach(b, packets, &count, &gwloc_queue, TEMPERATURE);
            rx_dedup_remember(b, packets, count);
            // Overwritten for each board, so the counters show the last board of the last pass and
            // not a sum.
            merged = count;
            stamped = 0;
            for (uint8_t i = 0; i < count; ++i)
                stamped += packets[i].antenna[0].fts_valid + packets[i].antenna[1].fts_valid;
        }
        // Keeps the compiler from dropping work whose results are not otherwise used.
        benchmark::DoNotOptimize(packets);
    }
    state.counters["packets_per_board"] = static_cast<double>(merged);
    state.counters["timestamps_per_board"] = static_cast<double>(stamped);
}
BENCHMARK(receive_pass)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
