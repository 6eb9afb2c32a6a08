// The LoRa uplink of skyrelay's tests and benchmarks: one radio's reception at 868.1 MHz, the
// rest as given (the zeros of the message where not).
#pragma once

#include "message.h"

#include <cstdint>
#include <optional>
#include <string>

struct LoraUplinkOf {
    uint32_t message_id = 0;
    std::string payload;
    int64_t recv_time = 0;          // of the data and of the radio's demodulator
    uint32_t spreading_factor = 0;  // 0 SF7 ... 5 SF12
    uint32_t radio_id = 0;
    uint32_t counter = 0;
    float rssi = -80.0f;
    std::optional<float> snr;
};

inline message::lora::Uplink lora_uplink(const LoraUplinkOf& of)
{
    message::lora::Uplink u;
    u.message_id = of.message_id;
    u.has_data = true;
    u.data.recv_time = of.recv_time;
    u.data.payload = of.payload;
    u.data.frequency = 868100000;
    u.data.spreading_factor = of.spreading_factor;
    message::lora::Radio r;
    r.radio_id = of.radio_id;
    r.has_demodulator = true;
    r.demodulator.recv_time = of.recv_time;
    r.demodulator.counter = of.counter;
    r.demodulator.rssi = of.rssi;
    if (of.snr)
        r.demodulator.snr = message::lora::SNR{*of.snr, std::nullopt, std::nullopt};
    u.radios.push_back(r);
    return u;
}
