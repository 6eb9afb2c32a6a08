// Cost of the concentrator HAL on the virtual board. Run it on a board:
//   testing/inns -- build/platform/vboard/vboard --state-dir /tmp/vb -- build/radiod/lib/sx1301/bench/bench_hal
// The CPU column of the start is the register traffic alone: the start's mandatory waits (radio
// power-up, calibration measurements) are sleeps and cost no CPU.
#include <benchmark/benchmark.h>

#include <string.h>

#include "loragw_hal.h"
#include "loragw_reg.h"

namespace {

// Must run before concentrator_start(), which takes no arguments and works from what is set here:
// two radios, eight LoRa channels, one wider LoRa channel and one FSK channel.
void configure_eu868()
{
    board_config board = {true, 1};
    concentrator_set_board(board);
    lbt_config lbt;
    memset(&lbt, 0, sizeof lbt);
    concentrator_set_lbt(&lbt);
    tx_gain_table gains;
    memset(&gains, 0, sizeof gains);
    // Must match the number of rows filled below; the rest of the table stays zero from the
    // memset.
    gains.size = 4;
    const uint8_t pa[] = {0, 1, 2, 3}, mix[] = {8, 10, 10, 14};
    const int8_t power[] = {-6, 6, 14, 27};
    for (int i = 0; i < 4; i++)
        gains.lut[i] = tx_gain_entry{0, pa[i], 3, mix[i], power[i], 0, 0};
    concentrator_set_tx_gains(&gains);
    rxrf_config rf0 = {true, 867500000, -166.0f, 0.0f, LGW_RADIO_TYPE_SX1257, true, 129000};
    rxrf_config rf1 = {true, 868500000, -166.0f, 0.0f, LGW_RADIO_TYPE_SX1257, false, 129000};
    concentrator_set_rf_chain(0, &rf0);
    concentrator_set_rf_chain(1, &rf1);
    // Offsets in Hz from the centre of the radio each channel listens on. Channels 0 to 2 use
    // radio 1, so 868.5 MHz less 0.4 gives 868.1, then 868.3 and 868.5. Channels 3 to 7 use radio
    // 0 and run from 867.1 to 867.9 MHz in 0.2 MHz steps.
    const int32_t offsets[8] = {-400000, -200000, 0, -400000, -200000, 0, 200000, 400000};
    for (uint8_t c = 0; c < 8; c++) {
        rxif_config ifc = {true, (uint8_t)(c < 3 ? 1 : 0), offsets[c], 0, 0, 0, 0, false};
        concentrator_set_if_chain(c, &ifc);
    }
    rxif_config lora_std = {true, 1, -200000, BW_250KHZ, DR_LORA_SF7, 0, 0, false};
    concentrator_set_if_chain(8, &lora_std);
    // For FSK the datarate field is a plain bit rate, 50000 b/s here, where the LoRa channel above
    // passes a spreading-factor code. The carrier is 868.5 + 0.3 = 868.8 MHz.
    rxif_config fsk = {true, 1, 300000, BW_125KHZ, 50000, 0, 0, false};
    concentrator_set_if_chain(9, &fsk);
}

void BM_ConcentratorStart(benchmark::State &state)
{
    configure_eu868();
    for (auto _ : state) {
        if (concentrator_start() != 0) {
            state.SkipWithError("start failed: is the program running on vboard?");
            break;
        }
        // The stop is needed so that the next iteration starts from a stopped concentrator, but
        // its time is kept out of the result.
        state.PauseTiming();
        concentrator_stop();
        state.ResumeTiming();
    }
}
// A fixed count keeps the library from repeating this slow start until it has enough samples.
BENCHMARK(BM_ConcentratorStart)->Iterations(3)->Unit(benchmark::kMillisecond);

// Ties the board link to a scope: the early returns in the benchmarks below still disconnect. The
// destructor also runs after a failed connect.
class Connected {
public:
    Connected() { ok_ = concentrator_connect(false, 0) == 0; }
    ~Connected() { concentrator_disconnect(); }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

void BM_RegisterWrite(benchmark::State &state)
{
    // Connected before the timed loop, so the cost of opening the link is not measured.
    Connected link;
    if (!link.ok()) {
        state.SkipWithError("no board");
        return;
    }
    int32_t v = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(reg_write(183, v++ & 0xFFFF));  // 16-bit field, one burst
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterWrite)->Unit(benchmark::kMicrosecond);

void BM_RegisterFieldWrite(benchmark::State &state)
{
    Connected link;
    if (!link.ok()) {
        state.SkipWithError("no board");
        return;
    }
    // The counter changes the value on each pass, and the mask keeps it within the field: 0 to 7,
    // then 0 again.
    int32_t v = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(reg_write(127, v++ & 7));  // 3 bits of a byte: read, then write
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterFieldWrite)->Unit(benchmark::kMicrosecond);

void BM_RegisterRead(benchmark::State &state)
{
    Connected link;
    if (!link.ok()) {
        state.SkipWithError("no board");
        return;
    }
    int32_t v = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(reg_read(289, &v));  // the 32-bit counter
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
