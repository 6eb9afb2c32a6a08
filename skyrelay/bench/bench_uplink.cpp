// Per-uplink costs on the forwarder's uplink path: header decoding, the filter with its range
// sets, and the message text.
#include "filter.h"
#include "message_text.h"

#include <benchmark/benchmark.h>

#include <sstream>
#include <syslog.h>

namespace {

std::string data_frame(uint32_t devaddr)
{
    // The address goes in least significant byte first, as LoRaWAN sends it: 0x26011234 becomes 34
    // 12 01 26. With 20 filler bytes and the 4 at the end, the frame is 33 bytes long.
    std::string s = {0x40, char(devaddr & 0xFF), char((devaddr >> 8) & 0xFF),
                     char((devaddr >> 16) & 0xFF), char(devaddr >> 24), 0, 1, 0, 1};
    s += std::string(20, 'p');
    return s + "MICM";
}

message::uplink::Variant uplink(uint32_t devaddr)
{
    message::lora::Uplink u;
    u.message_id = 1;
    u.has_data = true;
    u.data.payload = data_frame(devaddr);
    u.data.frequency = 868100000;
    message::lora::Radio r;
    r.has_demodulator = true;
    r.demodulator.rssi = -80;
    r.demodulator.snr = message::lora::SNR{7.5f, std::nullopt, std::nullopt};
    u.radios = {r, r};
    return u;
}

void BM_DecodeHeader(benchmark::State& state)
{
    std::string payload = data_frame(0x26011234);
    for (auto _ : state)
        benchmark::DoNotOptimize(decode_lorawan_header(payload));
}
BENCHMARK(BM_DecodeHeader);

// A DevAddr filter of state.range(0) disjoint single-address entries.
void BM_FilterCheck(benchmark::State& state)
{
    setlogmask(LOG_UPTO(LOG_WARNING));
    Configuration configuration;
    std::vector<std::string> entries;
    // Odd addresses only (1, 3, 5, ...), so that no two entries are adjacent and could merge into
    // one range.
    for (int i = 0; i < state.range(0); i++)
        entries.push_back(std::to_string(2 * i + 1));
    // The constructor has already built this set from the default list, so it is emptied first.
    configuration.netid_set.reset();
    build_ranges32(configuration.netid_set, entries);
    Statistics statistics;
    Filter filter(configuration, statistics);
    // The address looked up is the highest entry: 16 entries end at 2 * 15 + 1 = 31.
    auto message = uplink(2 * (static_cast<uint32_t>(state.range(0)) - 1) + 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(filter.check(message));
}
BENCHMARK(BM_FilterCheck)->Arg(1)->Arg(16)->Arg(256);

void BM_PrintUplink(benchmark::State& state)
{
    auto message = uplink(0x26011234);
    for (auto _ : state) {
        // A new stream for each pass keeps the text from growing; its construction is part of the
        // measured time.
        std::ostringstream os;
        message::print_uplink(os, message);
        benchmark::DoNotOptimize(os.str());
    }
}
BENCHMARK(BM_PrintUplink);

}  // namespace

BENCHMARK_MAIN();
