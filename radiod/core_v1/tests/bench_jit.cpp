/* Insert and pop of the just-in-time queue holding 63 entries. */
#include <benchmark/benchmark.h>

#include <string.h>

#include "clock_core.h"
#include "jit.h"

// Times one insert with its pop, and one peek, on a queue preloaded with 63 downlinks. The two
// stubs replace the counter and the airtime calculation, so the queue sees a clock that stands
// still and a time on air equal to the packet size. fill leaves one slot of a 64-slot grid free,
// and the insert benchmark adds and removes its packet in that slot, so the load returns to 63.
static uint32_t bench_now = 1000000;

int clock_core_get_counter(core *, uint32_t *counter)
{
    *counter = bench_now;
    return 0;
}

uint32_t concentrator_time_on_air(const tx_packet *packet)
{
    return packet->size;
}

static const uint32_t SPACING_US = 200000;

/* 63 downlinks in random order of emission, the last one near the end of the queue. */
static void fill(jit_queue *queue, uint32_t skip)
{
    jit_queue_reset(queue);
    uint32_t slot = 7;
    for (uint32_t i = 0; i < 64; i++) {
        // From 7 the slots run 14, 17, 0, 11 and so on.
        slot = (slot * 37 + 11) % 64; /* a permutation of 0..63 */
        if (slot == skip)
            continue;
        tx_packet p;
        memset(&p, 0, sizeof(p));
        p.size = 20;
        p.count_us = bench_now + 100000 + slot * SPACING_US;
        jit_enqueue(nullptr, queue, &p, JIT_PKT_TYPE_DOWNLINK_CLASS_A);
    }
}

static void BM_InsertPopAt63(benchmark::State &state)
{
    static jit_queue queue;
    const uint32_t hole = (uint32_t)state.range(0);
    fill(&queue, hole);
    tx_packet p;
    memset(&p, 0, sizeof(p));
    p.size = 20;
    p.count_us = bench_now + 100000 + hole * SPACING_US;
    for (auto _ : state) {
        if (jit_enqueue(nullptr, &queue, &p, JIT_PKT_TYPE_DOWNLINK_CLASS_A) != 0)
            state.SkipWithError("insert refused");
        int index = -1;
        // The entry is found by its emission time, which is unique on the grid.
        for (int i = 0; i < queue.num_pkt; i++)
            if (queue.entries[i].packet.count_us == p.count_us)
                index = i;
        tx_packet out;
        jit_packet_type type;
        if (jit_queue_pop(&queue, index, &out, &type) != 0)
            state.SkipWithError("pop refused");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_InsertPopAt63)->Arg(0)->Arg(32)->Arg(63);

static void BM_PeekAt63(benchmark::State &state)
{
    static jit_queue queue;
    fill(&queue, 63);
    int index;
    for (auto _ : state) {
        jit_queue_peek(nullptr, &queue, &index);
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(BM_PeekAt63);

BENCHMARK_MAIN();
