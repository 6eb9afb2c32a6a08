// What the multi-board HAL tests share: its log lines captured, an SPI link that is not there,
// and received packets and board layouts built as plain records.
#pragma once

#include <gwtest/log_capture.h>

#include "hal_conf.h"
#include "hal_board.h"
#include "hal_convert.h"
#include "rx_packet.h"

#include <syslog.h>

#include <cstdint>
#include <cstring>

namespace multiboard_testing {

// The HAL logs through syslog; LOG_PERROR copies each line to stderr, where the capture reads it.
class Capture : public gwtest::LogCapture {
public:
    Capture()
    {
        openlog("test", LOG_PERROR, LOG_USER);
        setlogmask(LOG_UPTO(LOG_DEBUG));
    }
    ~Capture() { closelog(); }
};

// Records are checked before any board is touched: the link never answers.
inline int no_spi(uint8_t, uint16_t, uint8_t *, uint16_t, uint8_t *) { return 0; }

// A LoRa packet at 125 kHz heard on one antenna: channel is chip * 16 + IF chain.
inline rx_packet heard(uint32_t count_us, unsigned antenna, uint8_t channel, uint32_t datarate = DR_LORA_SF7,
                       uint32_t status = STAT_CRC_OK, float snr = 5.0f)
{
    rx_packet p;
    std::memset(&p, 0, sizeof p);
    p.status = status;
    p.count_us = count_us;
    p.modulation = MOD_LORA;
    p.bandwidth = BW_125KHZ;
    p.datarate = datarate;
    p.coderate = CR_LORA_4_5;
    p.size = 10;
    p.antenna[antenna].received = 1;
    p.antenna[antenna].channel = channel;
    p.antenna[antenna].snr = snr;
    return p;
}

// Board b of type `type` with chip c on RF chain c % 2 (chips 0 and 1 on different antennas),
// every IF chain in the diversity table when `diversity`.
inline void two_antenna_board(size_t b, uint32_t type = BOARD_TYPE_MASTER, bool diversity = true, uint8_t chips = 2)
{
    hal_board &hb = hal_boards[b];
    const hs_reference reference = hb.hs_ref; // the time reference is the fixture's, not the board's shape
    hb = hal_board{};
    hb.hs_ref = reference;
    hb.conf.type = type;
    hb.conf.nb_chip = chips;
    hb.running = true;
    for (uint8_t c = 0; c < chips; ++c) {
        hb.chips[c].enable = true;
        hb.chips[c].rf_chain = c % 2;
    }
    for (uint8_t &d : hb.diversity)
        d = diversity ? 1 : 0;
    hb.diversity_in_use = diversity;
}

} // namespace multiboard_testing
