/*
 * Counts and reads tallies with relaxed atomics, which order no other memory.
 */
#include "statistics.h"

void increment(std::atomic<uint32_t>& counter)
{
    counter.fetch_add(1, std::memory_order_relaxed);
}

uint32_t value(const std::atomic<uint32_t>& counter)
{
    return counter.load(std::memory_order_relaxed);
}
