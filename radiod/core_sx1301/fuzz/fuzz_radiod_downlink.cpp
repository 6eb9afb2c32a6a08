/* One message of the downlink socket, as the small-cell back-end's downlink thread takes it:
 * unpacked as a downlink container, then checked and converted into the HAL's packet (a refusal
 * publishes its transmission event). protobuf-c's unpacking is not instrumented, so that the bytes
 * of an input rarely reach the conversion: each input is also read as the choices of a container
 * (FuzzedDataProvider), which is packed and goes the same way. The input as bytes keeps the kept
 * containers (seeds, regressions) meaningful. Oracle: a container built here unpacks from what it
 * packed to, and packs again to the same bytes. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "convert.h"
#include "fuzz_core.h"

#include "protos/downlink-container.pb-c.h"

namespace {

// Feeds each fuzz input through the downlink conversion twice: first as the raw bytes of a
// message, then as a list of choices from which a container is built and packed. The built bytes
// must survive an unpack and repack before they go the same way as the raw ones. Both passes end
// in the same take step and share this one core, which is set up once before the first input and
// serves the whole process. A message that fails to unpack ends quietly in take, while a built one
// that fails aborts.
core *fuzz_downlink_core;

/* An enum field: mostly one of its values, sometimes any number (the wire carries any int32). */
template <typename E> E pick_enum(FuzzedDataProvider &in, int values)
{
    // With values = 6 the first branch gives 0 to 5 and the second any int32, negative ones
    // included. Once the input is used up, ConsumeBool gives false and the second branch returns
    // the smallest int32.
    return static_cast<E>(in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(0, values - 1)
                                           : in.ConsumeIntegral<int32_t>());
}

/* A timing of each kind, with its time's fields near and far from what the conversion takes. */
struct timing_storage {
    // The timing points into its own struct for the time and boundaries variants, so a filled
    // timing_storage must stay where it is until the container is packed; a copy would still point
    // at the old one.
    Proto__Downlink__Timing timing = PROTO__DOWNLINK__TIMING__INIT;
    Proto__Time__AccurateContinuousTime time = PROTO__TIME__ACCURATE_CONTINUOUS_TIME__INIT;
    Proto__Downlink__TimeBoundaries boundaries = PROTO__DOWNLINK__TIME_BOUNDARIES__INIT;

    void fill(FuzzedDataProvider &in)
    {
        timing.transmission_id = in.ConsumeIntegral<uint32_t>();
        timing.priority = in.ConsumeIntegralInRange<uint32_t>(0, 3);
        // Counter, time and boundaries are alternatives of one oneof, so timing_case must match
        // the member that is set: the packer follows it to choose what to read.
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            timing.timing_case = PROTO__DOWNLINK__TIMING__TIMING_COUNTER;
            timing.counter = in.ConsumeIntegral<uint32_t>();
            break;
        case 1:
            timing.timing_case = PROTO__DOWNLINK__TIMING__TIMING_TIME;
            time.format = pick_enum<Proto__Time__AccurateContinuousTime__ContinuousTimeFormat>(in, 2);
            time.time = in.ConsumeIntegral<int32_t>();
            // Half the draws stay within one second, 0 to 999999; the others may be any uint32.
            time.microseconds = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 999999)
                                                 : in.ConsumeIntegral<uint32_t>();
            timing.time = &time;
            break;
        case 2:
            timing.timing_case = PROTO__DOWNLINK__TIMING__TIMING_BOUNDARIES;
            boundaries.has_from_counter = in.ConsumeBool();
            boundaries.from_counter = in.ConsumeIntegral<uint32_t>();
            timing.boundaries = &boundaries;
            break;
        // The case stays as the initializer left it, not set, which gives a timing that names no
        // moment at all.
        default:
            break;
        }
        // The flag and the value are drawn independently; with the flag false the packer leaves
        // the value out of the message.
        timing.has_pre_delay = in.ConsumeBool();
        timing.pre_delay = in.ConsumeIntegral<uint32_t>();
    }
};

// Bounds both the configurations of a container and the timings of each configuration, so at most
// 3 x 3 = 9 timings exist and fixed arrays can hold them.
constexpr size_t kMaxItems = 3;

float pick_power(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.ConsumeFloatingPointInRange<float>(-130.0f, 130.0f);
    case 1: return in.ConsumeFloatingPoint<float>();
    // ConsumeFloatingPoint yields finite numbers only, so NaN and infinity need a case of their
    // own.
    case 2: return in.ConsumeBool() ? __builtin_nanf("") : __builtin_inff();
    default: return static_cast<float>(in.ConsumeIntegralInRange<int>(-2, 30));
    }
}

/* The container the input chooses, packed. */
std::string container_of(FuzzedDataProvider &in)
{
    // The message structs refer to each other by pointer and all live in this frame, so packing
    // has to happen before the function returns. Array entries beyond the chosen counts stay
    // unused.
    timing_storage timings[kMaxItems][kMaxItems];
    Proto__Downlink__Timing *timing_pointers[kMaxItems][kMaxItems];
    Proto__Lora__Downlink__Configuration lora_configs[kMaxItems];
    Proto__Lora__Downlink__Configuration *lora_pointers[kMaxItems];
    Proto__Gfsk__Downlink__Configuration gfsk_configs[kMaxItems];
    Proto__Gfsk__Downlink__Configuration *gfsk_pointers[kMaxItems];
    Proto__Lora__Downlink lora = PROTO__LORA__DOWNLINK__INIT;
    Proto__Gfsk__Downlink gfsk = PROTO__GFSK__DOWNLINK__INIT;
    Proto__Downlink__Container container = PROTO__DOWNLINK__CONTAINER__INIT;

    // One choice for the whole container, since its message is either LoRa or GFSK; it selects the
    // configuration type in the loop and the message after it.
    const bool fsk = in.ConsumeBool();
    const size_t configurations = in.ConsumeIntegralInRange<size_t>(0, kMaxItems);
    for (size_t k = 0; k < configurations; k++) {
        const size_t n = in.ConsumeIntegralInRange<size_t>(0, kMaxItems);
        // With n = 0 the pointer row is still handed over below, but n_timings = 0 keeps the
        // packer from reading it.
        for (size_t t = 0; t < n; t++) {
            timings[k][t].fill(in);
            timing_pointers[k][t] = &timings[k][t].timing;
        }
        const uint32_t radio_id = in.ConsumeIntegral<uint32_t>();
        const uint32_t frequency = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(860000000, 1020000000)
                                                    : in.ConsumeIntegral<uint32_t>();
        const bool has_power = in.ConsumeBool();
        const float power = pick_power(in);
        if (fsk) {
            Proto__Gfsk__Downlink__Configuration &c = gfsk_configs[k];
            // The configuration arrays start uninitialized, so each entry used needs its init call
            // before fields are set: it installs the descriptor that packing relies on.
            proto__gfsk__downlink__configuration__init(&c);
            c.radio_id = radio_id;
            c.frequency = frequency;
            c.bitrate = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 300000) : in.ConsumeIntegral<uint32_t>();
            c.has_power = has_power;
            c.power = power;
            c.has_frequency_deviation = in.ConsumeBool();
            c.frequency_deviation = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 300000)
                                                     : in.ConsumeIntegral<uint32_t>();
            c.n_timings = n;
            c.timings = timing_pointers[k];
            gfsk_pointers[k] = &c;
        } else {
            Proto__Lora__Downlink__Configuration &c = lora_configs[k];
            proto__lora__downlink__configuration__init(&c);
            c.radio_id = radio_id;
            c.frequency = frequency;
            c.bandwidth = pick_enum<Proto__Lora__Bandwidth>(in, 3);
            c.spreading_factor = pick_enum<Proto__Lora__SpreadingFactor>(in, 6);
            c.has_power = has_power;
            c.power = power;
            c.has_coding_rate = in.ConsumeBool();
            c.coding_rate = pick_enum<Proto__Lora__CodingRate>(in, 4);
            c.n_timings = n;
            c.timings = timing_pointers[k];
            lora_pointers[k] = &c;
        }
    }
    const uint32_t message_id = in.ConsumeIntegral<uint32_t>();
    // Half the containers ask for exactly one transmission; the rest ask for any number, zero
    // included.
    const uint32_t required = in.ConsumeBool() ? 1 : in.ConsumeIntegral<uint32_t>();
    const bool has_preamble = in.ConsumeBool();
    // The narrow range runs past 65535, so that lengths just beyond 16 bits come up often as well
    // as ordinary ones.
    const uint32_t preamble = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 70000)
                                               : in.ConsumeIntegral<uint32_t>();
    // Up to 300 bytes, which crosses the 8-bit limit of 255. ConsumeBytes returns fewer when the
    // input runs short, so the length is taken from the vector and not from the number drawn.
    const std::vector<uint8_t> payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
    // Borrows the vector's storage. The cast only satisfies the field's non-const type, as packing
    // reads the bytes without changing them.
    ProtobufCBinaryData bytes = {payload.size(), const_cast<uint8_t *>(payload.data())};
    if (fsk) {
        gfsk.message_id = message_id;
        gfsk.payload = bytes;
        gfsk.required_transmissions = required;
        gfsk.has_preamble = has_preamble;
        gfsk.preamble = preamble;
        gfsk.has_length_fixed = in.ConsumeBool();
        gfsk.length_fixed = in.ConsumeBool();
        gfsk.has_crc = in.ConsumeBool();
        gfsk.crc = pick_enum<Proto__Gfsk__CRCType>(in, 3);
        gfsk.has_encoding = in.ConsumeBool();
        gfsk.encoding = pick_enum<Proto__Gfsk__EncodingType>(in, 3);
        gfsk.n_configurations = configurations;
        gfsk.configurations = gfsk_pointers;
        container.messages_case = PROTO__DOWNLINK__CONTAINER__MESSAGES_GFSK;
        container.gfsk = &gfsk;
    } else {
        lora.message_id = message_id;
        lora.payload = bytes;
        lora.required_transmissions = required;
        lora.has_preamble = has_preamble;
        lora.preamble = preamble;
        lora.has_crc_enabled = in.ConsumeBool();
        lora.crc_enabled = in.ConsumeBool();
        lora.has_header_disabled = in.ConsumeBool();
        lora.header_disabled = in.ConsumeBool();
        lora.has_polarity_inverted = in.ConsumeBool();
        lora.polarity_inverted = in.ConsumeBool();
        lora.n_configurations = configurations;
        lora.configurations = lora_pointers;
        container.messages_case = PROTO__DOWNLINK__CONTAINER__MESSAGES_LORA;
        container.lora = &lora;
    }
    // The packer writes without a bound of its own, so the string is first sized to exactly what
    // it will write.
    std::string packed(proto__downlink__container__get_packed_size(&container), '\0');
    proto__downlink__container__pack(&container, reinterpret_cast<uint8_t *>(&packed[0]));
    return packed;
}

/* The downlink thread's steps for one message. */
void take(const uint8_t *data, size_t size)
{
    // Malformed bytes give NULL and end here. A zero-length input does unpack, into a container
    // with no message set, so the conversion meets that case too.
    Proto__Downlink__Container *container = proto__downlink__container__unpack(NULL, size, data);
    if (!container)
        return;
    tx_packet packet;
    jit_packet_type type;
    // The conversion takes over the container and frees it, so nothing is released here. Its
    // result is ignored because a refusal is a normal outcome for fuzzed input.
    api_convert_downlink(fuzz_downlink_core, container, &packet, &type);
}

/* The oracle on a container built here: what it packed to unpacks, and packs to the same bytes. */
void round_trip(const std::string &packed)
{
    Proto__Downlink__Container *container =
        proto__downlink__container__unpack(NULL, packed.size(), reinterpret_cast<const uint8_t *>(packed.data()));
    if (!container) {
        fprintf(stderr, "fuzz: a container built and packed does not unpack\n");
        abort();
    }
    std::string again(proto__downlink__container__get_packed_size(container), '\0');
    proto__downlink__container__pack(container, reinterpret_cast<uint8_t *>(&again[0]));
    proto__downlink__container__free_unpacked(container, NULL);
    // Comparing bytes instead of fields covers the whole message at once and also works for a NaN
    // power, which would never compare equal to itself as a float.
    if (again != packed) {
        fprintf(stderr, "fuzz: a container packs to other bytes once unpacked\n");
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // mkdtemp replaces the X's in place, so this must be a writable array. Each fuzzing process
    // gets its own directory and so its own configuration path.
    char dir[] = "/tmp/fuzz-radiod-downlink.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        abort();
    }
    fuzz_downlink_core = fuzz_core_new(std::string(dir) + "/radiod.json");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    take(data, size);
    // The provider starts again at the first byte, so the same input serves both readings. An
    // empty one builds a LoRa container with no configurations and no payload.
    FuzzedDataProvider in(data, size);
    const std::string built = container_of(in);
    // Runs before the conversion, which consumes its own unpacked copy, so an encoding mismatch is
    // reported first.
    round_trip(built);
    take(reinterpret_cast<const uint8_t *>(built.data()), built.size());
    return 0;
}
