// The clear header of a LoRaWAN PHYPayload, for the uplink filter and the message texts.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

// Fields the frame does not carry (or that decoding did not reach) keep their defaults.
struct LorawanHeader {
    std::string_view payload;  // not owned; MIC included
    uint32_t mtype = 8;        // MHDR bits 5-7; 8: not decoded
    uint32_t direction = 2;    // 0 uplink, 1 downlink, 2 proprietary or not decoded
    uint32_t major = 0;
    uint32_t devaddr = 0;
    uint8_t fctrl = 0;
    bool adr = false;
    bool adr_ack_req = false;
    bool ack = false;
    bool fpending = false;
    bool class_b = false;
    uint8_t fopts_len = 0;
    uint16_t fcnt = 0;
    bool has_fport = false;
    uint8_t fport = 0;
    uint64_t join_eui = 0;
    uint64_t dev_eui = 0;
    uint16_t dev_nonce = 0;
    uint8_t rejoin_type = 0;
    uint32_t netid = 0;
    uint16_t rj_count = 0;
};

// Never fails: a malformed frame gives a partly decoded record and one warning record.
LorawanHeader decode_lorawan_header(std::string_view payload);

// The header on one line, for instance "Unconfirmed Data Up, DevAddr 01020304, FCnt 7".
std::ostream& print_lorawan_header(std::ostream& os, const LorawanHeader& header);
