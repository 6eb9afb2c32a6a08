// Cost of SPI traffic through the drivers on the virtual board (run it on the board:
// testing/inns -- vboard -- bench_drivers_spi).
#include "eeprom-93lc46b.h"
#include "gpio-sysfs.h"
#include "spi-spidev-imx.h"
#include "spimux.h"
#include "vboard_client.h"

#include <vector>

#include <benchmark/benchmark.h>

namespace {

// Opens the chain from chip select to EEPROM, each step only if the one before succeeded. A
// failure leaves the later pointers null, so a benchmark needs to check only the last device it
// uses.
struct Mux {
    Mux()
    {
        vboard_client::command("fpga preload spectral-scan");
        cs = gpio_open(96, GPIO_MODE_OUTPUT_HIGH);
        spi = cs ? spi_open("/dev/spidev1.0", cs) : nullptr;
        mux = spi ? spimux_open(spi) : nullptr;
        fpga = mux ? mux->get_spi(mux, 1) : nullptr;
        eeprom_spi = mux ? mux->get_spi(mux, 2) : nullptr;
        eeprom = eeprom_spi ? eeprom_open(eeprom_spi) : nullptr;
    }
    // Closes users before what they use: the EEPROM and the targets still point at devices further
    // down the chain.
    ~Mux()
    {
        if (eeprom)
            eeprom->close(eeprom);
        if (eeprom_spi)
            eeprom_spi->close(eeprom_spi);
        if (fpga)
            fpga->close(fpga);
        if (mux)
            mux->close(mux);
        if (spi)
            spi->close(spi);
        if (cs)
            cs->close(cs);
    }
    gpio_device *cs = nullptr;
    spi_device *spi = nullptr;
    spimux *mux = nullptr;
    spi_device *fpga = nullptr;
    spi_device *eeprom_spi = nullptr;
    eeprom_device *eeprom = nullptr;
};

// Times a three-byte exchange: the target byte added by the multiplexer, the command and one byte
// read back. The multiplexer's allocation for each transfer is part of the cost.
void FpgaRegisterRead(benchmark::State &state)
{
    Mux m;
    if (!m.fpga) {
        state.SkipWithError("no board");
        return;
    }
    uint8_t command = 1, value = 0;
    for (auto _ : state) {
        spi_message msg[2] = {{&command, nullptr, 1, 0, SPI_MSG_HEADER, 0}, {nullptr, &value, 1, 0, 0, 0}};
        benchmark::DoNotOptimize(m.fpga->transfer(m.fpga, msg, 2));
    }
}
BENCHMARK(FpgaRegisterRead);

// Times a 64-byte read from address 0 through the EEPROM driver and the multiplexer.
void EepromRecordRead(benchmark::State &state)
{
    Mux m;
    if (!m.eeprom) {
        state.SkipWithError("no board");
        return;
    }
    uint8_t record[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(m.eeprom->read(m.eeprom, 0, record, sizeof record));
}
BENCHMARK(EepromRecordRead);

// Goes straight to its own spidev node, without multiplexer or GPIO chip select.
void Sx1301Burst(benchmark::State &state)
{
    spi_device *dev = spi_open("/dev/spidev0.0", nullptr);
    if (!dev) {
        state.SkipWithError("no board");
        return;
    }
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    uint8_t command = 0x8A;
    for (auto _ : state) {
        spi_message msg[2] = {{&command, nullptr, 1, 0, SPI_MSG_HEADER, 0},
                              {data.data(), nullptr, static_cast<uint32_t>(data.size()), 0, 0, 0}};
        benchmark::DoNotOptimize(dev->transfer(dev, msg, 2));
    }
    // Counts data bytes only; the command byte is left out of the throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    dev->close(dev);
}
// 16 bytes fit in one chunk. 8192 need three with a 4096-byte buffer and a one-byte header: 4095 +
// 4095 + 2.
BENCHMARK(Sx1301Burst)->Arg(16)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
