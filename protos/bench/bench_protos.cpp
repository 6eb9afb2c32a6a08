// Cost of one uplink container in each binding: a LoRa uplink received by 8 radios, and a scan
// pass of 1000 samples. Each iteration handles one message; the time per iteration is the time
// per message.
#include "protos/uplink-container.pb-c.h"
#include "protos/uplink-container.pb.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// The C++ classes build one LoRa uplink and one scan pass, and each goes through a
// serialise-and-parse loop per binding. The protobuf-c side gets its copy by unpacking bytes
// written by the C++ class, so both loops carry the same content. Building and converting happen
// before the timed loop. The C++ loop reuses its parse target, while the C loop allocates and
// frees a message tree in each iteration, so its time includes that.
constexpr int kRadios = 8;
constexpr int kSamples = 1000;

proto::uplink::Container lora_uplink()
{
  proto::uplink::Container c;
  auto *u = c.mutable_lora();
  u->set_message_id(123456789);
  auto *d = u->mutable_data();
  d->set_payload(std::string(23, '\x5a'));
  d->set_frequency(868100000);
  d->set_crc(proto::uplink::CRC_OK);
  d->set_bandwidth(proto::lora::BW_125K);
  d->set_spreading_factor(proto::lora::SF_9);
  d->set_coding_rate(proto::lora::CR_4_5);
  for (int i = 0; i < kRadios; i++) {
    auto *r = u->add_radios();
    // The loop index lands in low bits that are clear in 0x000100, so the ids run from 0x100 to
    // 0x107 for 8 radios.
    r->set_radio_id(0x000100 | static_cast<uint32_t>(i));
    auto *dm = r->mutable_demodulator();
    dm->set_counter(4000000000u + static_cast<uint32_t>(i));
    dm->mutable_time()->set_format(proto::time::Time::GPS_TIME);
    dm->mutable_time()->set_time(1400000000);
    dm->mutable_time()->set_microseconds(123456);
    dm->set_rssi(-97.5f - static_cast<float>(i));
    dm->mutable_snr()->set_snr(7.25f);
    dm->mutable_snr()->set_max(9.0f);
    dm->mutable_snr()->set_min(-2.5f);
  }
  return c;
}

proto::uplink::Container scan_pass()
{
  proto::uplink::Container c;
  auto *s = c.mutable_scan();
  s->set_receiver_id(0);
  s->set_microseconds(2000000);
  s->set_base_frequency(863000000);
  s->set_frequency_step(5000);
  s->mutable_start_time()->set_format(proto::time::Time::UNIX_TIME);
  s->mutable_start_time()->set_time(1700000000);
  for (int i = 0; i < kSamples; i++) {
    auto *m = s->add_scans();
    // RSSI cycles through 50 values, -120 to -71, and the offset below through 11, -2500 to 2500.
    // The pair repeats only after 550 samples.
    m->set_rssi(-120.0f + static_cast<float>(i % 50));
    m->set_frequency_offset(-2500 + (i % 11) * 500);
    m->set_microseconds(2000);
  }
  return c;
}

void cpp_round_trip(benchmark::State &state, const proto::uplink::Container &msg)
{
  std::string bytes;
  proto::uplink::Container back;
  for (auto _ : state) {
    // The string is overwritten in each pass but keeps its capacity, so later passes need not grow
    // it.
    msg.SerializeToString(&bytes);
    bool ok = back.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void c_round_trip(benchmark::State &state, const proto::uplink::Container &source)
{
  const std::string wire = source.SerializeAsString();
  // A null allocator selects protobuf-c's default one. This message is the input of all iterations
  // and is freed once, after the loop.
  Proto__Uplink__Container *msg =
    proto__uplink__container__unpack(nullptr, wire.size(), reinterpret_cast<const uint8_t *>(wire.data()));
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    buf.resize(proto__uplink__container__get_packed_size(msg));
    size_t n = proto__uplink__container__pack(msg, buf.data());
    Proto__Uplink__Container *back = proto__uplink__container__unpack(nullptr, n, buf.data());
    benchmark::DoNotOptimize(back);
    proto__uplink__container__free_unpacked(back, nullptr);
  }
  state.counters["bytes"] = static_cast<double>(buf.size());
  proto__uplink__container__free_unpacked(msg, nullptr);
}

void BM_lora_8_radios_cpp(benchmark::State &state) { cpp_round_trip(state, lora_uplink()); }
void BM_lora_8_radios_c(benchmark::State &state) { c_round_trip(state, lora_uplink()); }
void BM_scan_1000_samples_cpp(benchmark::State &state) { cpp_round_trip(state, scan_pass()); }
void BM_scan_1000_samples_c(benchmark::State &state) { c_round_trip(state, scan_pass()); }

BENCHMARK(BM_lora_8_radios_cpp);
BENCHMARK(BM_lora_8_radios_c);
BENCHMARK(BM_scan_1000_samples_cpp);
BENCHMARK(BM_scan_1000_samples_c);

} // namespace

BENCHMARK_MAIN();
