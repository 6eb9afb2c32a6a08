/*
 * Cost of turning one poll of 8 received packets into packed uplink
 * containers, against a plain protobuf-c pack of the same prebuilt messages,
 * and the cost of the debug hex dump while debug is masked.
 */
#include <benchmark/benchmark.h>
#include <syslog.h>

#include <chrono>
#include <stdio.h>
#include <vector>

#include "convert.h"
#include "hexdump.h"
#include "test_core.h"

namespace {

constexpr int poll_size = 8;

core *bench_core()
{
    // Built on the first call and shared by the benchmarks and main, which frees it at the end.
    static core *c = test_core_new(FIXTURE_DIR "/radiod.json");
    return c;
}

// Eight differing packets: 867.1 to 868.5 MHz in 200 kHz steps, 23 to 30 bytes long, the first
// five on RF chain 0 and the last three on chain 1.
std::vector<rx_packet> received()
{
    std::vector<rx_packet> packets(poll_size);
    for (int i = 0; i < poll_size; i++) {
        rx_packet &p = packets[i];
        p.freq_hz = 867100000 + 200000 * i;
        p.if_chain = (uint8_t)i;
        p.rf_chain = i < 5 ? 0 : 1;
        p.status = STAT_CRC_OK;
        p.count_us = 1000000u * i;
        p.modulation = MOD_LORA;
        p.bandwidth = BW_125KHZ;
        // The shift runs from 0 to 5; packets 6 and 7 wrap round to shifts 0 and 1.
        p.datarate = DR_LORA_SF7 << (i % 6);
        p.coderate = CR_LORA_4_5;
        p.rssi = -90.0f - i;
        p.snr = 7.0f;
        p.snr_min = 5.0f;
        p.snr_max = 9.0f;
        p.size = 23 + i;
        for (int k = 0; k < p.size; k++)
            p.payload[k] = (uint8_t)(k * 7 + i);
    }
    return packets;
}

// Each pack overwrites it from the start. protobuf-c does not check the room when packing, so a
// larger test payload must still fit in 1024 bytes with its metadata.
uint8_t buffer[1024];

void convert_and_pack(core *c, const std::vector<rx_packet> &packets)
{
    for (const auto &p : packets) {
        api_uplink_message m;
        api_build_uplink(c, &p, &m);
        size_t n = proto__uplink__container__get_packed_size(&m.container);
        proto__uplink__container__pack(&m.container, buffer);
        // Uses the result, so that the compiler cannot drop the computation as dead.
        benchmark::DoNotOptimize(n);
    }
}

// The baseline: the same sizing and packing as convert_and_pack without the conversion, so the
// difference between the two is the cost of api_build_uplink. The loop goes by reference because a
// copied message would still point into the original.
void raw_pack(const std::vector<api_uplink_message> &prebuilt)
{
    for (const auto &m : prebuilt) {
        size_t n = proto__uplink__container__get_packed_size(&m.container);
        proto__uplink__container__pack(&m.container, buffer);
        benchmark::DoNotOptimize(n);
    }
}

std::vector<api_uplink_message> prebuilt(core *c, const std::vector<rx_packet> &packets)
{
    /* The messages point into themselves: build them in place. */
    std::vector<api_uplink_message> out(packets.size());
    for (size_t i = 0; i < packets.size(); i++)
        api_build_uplink(c, &packets[i], &out[i]);
    // Returning the local vector moves it or builds it in place; its elements keep their
    // addresses, and with them their inner pointers.
    return out;
}

void BM_ConvertAndPack8(benchmark::State &state)
{
    core *c = bench_core();
    auto packets = received();
    for (auto _ : state)
        convert_and_pack(c, packets);
    // Counts packets rather than polls, so the reported rate is per packet.
    state.SetItemsProcessed(state.iterations() * poll_size);
}
BENCHMARK(BM_ConvertAndPack8);

void BM_RawPack8(benchmark::State &state)
{
    core *c = bench_core();
    auto packets = received();
    auto messages = prebuilt(c, packets);
    for (auto _ : state)
        raw_pack(messages);
    state.SetItemsProcessed(state.iterations() * poll_size);
}
BENCHMARK(BM_RawPack8);

void BM_HexDumpDebugMasked(benchmark::State &state)
{
    util_set_log_level(LOG_WARNING);
    uint8_t data[256] = {0};
    for (auto _ : state)
        util_hex_dump(data, sizeof(data), "api.send", API_DUMP_WIDTH);
}
BENCHMARK(BM_HexDumpDebugMasked);

// Returns the total time of all the rounds, not the time of one, on a clock that does not jump
// when the system time is set.
template <typename F> double seconds_for(int rounds, F f)
{
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++)
        f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

} // namespace

// Runs the registered benchmarks, then times conversion and plain packing itself to print their
// ratio, which the library's own report does not give.
int main(int argc, char **argv)
{
    openlog("bench_radiod_core", 0, LOG_LOCAL1);
    util_set_log_level(LOG_WARNING);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    core *c = bench_core();
    auto packets = received();
    auto messages = prebuilt(c, packets);
    const int rounds = 200000;
    double convert = seconds_for(rounds, [&] { convert_and_pack(c, packets); });
    double raw = seconds_for(rounds, [&] { raw_pack(messages); });
    // Total seconds become nanoseconds per poll of eight: 0.4 s over 200000 rounds would print as
    // 2000 ns.
    printf("convert+pack of 8 packets: %.0f ns, raw pack: %.0f ns, ratio %.2f\n", convert / rounds * 1e9,
           raw / rounds * 1e9, convert / raw);
    // bench_core keeps the old pointer after this, so it must not be called again.
    core_free(c);
    benchmark::Shutdown();
    return 0;
}
