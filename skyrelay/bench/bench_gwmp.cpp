// Cost of turning a batch of stored uplinks into one PUSH_DATA datagram under the datagram
// limit: each message is converted and measured once, so the cost grows with the number of
// messages that fit, not with the square of the batch.
#include "api.h"
#include "configuration.h"
#include "database.h"
#include "lora_uplink.h"
#include "gwmp.h"
#include "run.h"
#include "statistics.h"

#include <benchmark/benchmark.h>

namespace {

message::uplink::Variant uplink(uint32_t id)
{
    return lora_uplink({id, std::string(24, 'x'), 0, 0, 0, id, -80.0f, 7.25f});
}

// Batches of state.range(0) messages under a limit of state.range(1) bytes.
void send_uplinks(benchmark::State& state)
{
    Configuration configuration;
    configuration.gwmp_node = "127.0.0.1";
    configuration.gwmp_service_uplink = "9";  // discard: nobody answers
    configuration.gwmp_service_downlink = "9";
    configuration.gwmp_period_heartbeat = std::chrono::seconds(3600);
    configuration.gwmp_period_statistics = std::chrono::seconds(3600);
    configuration.gwmp_timeout = std::chrono::seconds(1);
    configuration.gwmp_limit_datagram = (uint32_t)state.range(1);
    Statistics statistics;
    API api(configuration, statistics);
    Database database(configuration, "/dev/null");
    GWMP gwmp(configuration, statistics);
    connect_gwmp(configuration, api, database, gwmp);
    if (!gwmp.start()) {
        state.SkipWithError("GWMP did not start");
        return;
    }
    std::vector<message::uplink::Variant> batch;
    for (uint32_t id = 0; id < (uint32_t)state.range(0); id++)
        batch.push_back(uplink(id));
    uint32_t next = (uint32_t)state.range(0);
    for (auto _ : state) {
        // Fresh ids, so that nothing of the batch counts as in flight.
        for (auto& m : batch)
            std::get<message::lora::Uplink>(m).message_id = next++;
        benchmark::DoNotOptimize(gwmp.send_uplinks(batch));
        // Acknowledge it at once, so that the tracker stays small.
        uint16_t token = gwmp.uplink_tracker().next_token();
        gwmp.uplink_tracker().acknowledged((uint16_t)(token - 1));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    gwmp.stop();
}
BENCHMARK(send_uplinks)
    ->Args({50, 20000})->Args({200, 20000})->Args({800, 20000})
    ->Args({200, 2000})->Args({800, 2000})->Args({3200, 2000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
