// A downlink container as a client builds it, for the tests of every back-end's conversion.
#pragma once

#include <stdint.h>

#include <string>

#include "protos/downlink-container.pb-c.h"

/* A downlink request, packed and unpacked again as the socket would deliver it. */
struct downlink_request {
    Proto__Lora__Downlink lora = PROTO__LORA__DOWNLINK__INIT;
    Proto__Gfsk__Downlink gfsk = PROTO__GFSK__DOWNLINK__INIT;
    Proto__Lora__Downlink__Configuration lora_config = PROTO__LORA__DOWNLINK__CONFIGURATION__INIT;
    Proto__Gfsk__Downlink__Configuration gfsk_config = PROTO__GFSK__DOWNLINK__CONFIGURATION__INIT;
    // protobuf-c takes repeated fields as arrays of pointers. These point into the object itself,
    // so a copied request would still refer to the members of the one it was copied from.
    Proto__Lora__Downlink__Configuration *lora_configs[1] = {&lora_config};
    Proto__Gfsk__Downlink__Configuration *gfsk_configs[1] = {&gfsk_config};
    // Both entries are filled, but the configurations announce one; a test that needs two raises
    // n_timings. LoRa and GFSK share the same entries.
    Proto__Downlink__Timing timing[2] = {PROTO__DOWNLINK__TIMING__INIT, PROTO__DOWNLINK__TIMING__INIT};
    Proto__Downlink__Timing *timings[2] = {&timing[0], &timing[1]};
    std::string payload = std::string(20, 'x');
    // Chooses which of the two prepared messages unpacked() puts in the container.
    bool fsk = false;

    // Fills in a complete request that a test then alters: LoRa SF9 at 869.525 MHz with 14.7 dBm
    // as message 42, and GFSK at 868.8 MHz with 50 kbit/s and no power as message 43.
    downlink_request()
    {
        for (auto &t : timing) {
            t.transmission_id = 77;
            t.priority = 1;
            // The case tells protobuf-c which member of the union to pack; a test that sets
            // another kind of timing must change it too.
            t.timing_case = PROTO__DOWNLINK__TIMING__TIMING_COUNTER;
            t.counter = 123456;
        }
        lora.message_id = 42;
        lora.required_transmissions = 1;
        lora.n_configurations = 1;
        lora.configurations = lora_configs;
        // An optional number is packed only when its has_ flag is set.
        lora.has_crc_enabled = 1;
        lora.crc_enabled = 1;
        lora_config.frequency = 869525000;
        lora_config.bandwidth = PROTO__LORA__BANDWIDTH__BW_125K;
        lora_config.spreading_factor = PROTO__LORA__SPREADING_FACTOR__SF_9;
        lora_config.has_power = 1;
        lora_config.power = 14.7f;
        lora_config.n_timings = 1;
        lora_config.timings = timings;
        gfsk.message_id = 43;
        gfsk.required_transmissions = 1;
        gfsk.n_configurations = 1;
        gfsk.configurations = gfsk_configs;
        gfsk_config.frequency = 868800000;
        gfsk_config.bitrate = 50000;
        gfsk_config.n_timings = 1;
        gfsk_config.timings = timings;
    }
    // Can be called again after further changes. The result is a separate allocation that the
    // caller frees with the generated free_unpacked function.
    Proto__Downlink__Container *unpacked()
    {
        Proto__Downlink__Container container = PROTO__DOWNLINK__CONTAINER__INIT;
        // Bound here and not in the constructor, because a test may replace the payload text in
        // between, which can move its bytes.
        lora.payload.data = (uint8_t *)payload.data();
        lora.payload.len = payload.size();
        gfsk.payload = lora.payload;
        if (fsk) {
            container.messages_case = PROTO__DOWNLINK__CONTAINER__MESSAGES_GFSK;
            container.gfsk = &gfsk;
        } else {
            container.messages_case = PROTO__DOWNLINK__CONTAINER__MESSAGES_LORA;
            container.lora = &lora;
        }
        std::string packed(proto__downlink__container__get_packed_size(&container), '\0');
        proto__downlink__container__pack(&container, (uint8_t *)&packed[0]);
        // Unpacking copies the bytes, so the result outlives the local buffer.
        return proto__downlink__container__unpack(NULL, packed.size(), (const uint8_t *)packed.data());
    }
};
