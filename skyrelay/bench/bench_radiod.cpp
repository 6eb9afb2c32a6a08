// The radiod of the forwarder benchmark: publishes LoRa uplinks at a set rate on radiod's
// uplink endpoint. Each payload carries the message id and the publication time, so that the
// network server side can measure losses, duplicates and latency.
//
//   bench_radiod --rate N --count N [--first ID] [--linger SECONDS]
#include "fake_radiod.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    double rate = 1000;
    long count = 1000;
    uint32_t first = 1;
    double linger = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rate"))
            rate = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--count"))
            count = std::atol(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--first"))
            first = (uint32_t)std::strtoul(argv[i + 1], nullptr, 0);
        else if (!std::strcmp(argv[i], "--linger"))
            linger = std::atof(argv[i + 1]);
    }
    FakeRadiod radiod(true);
    if (!radiod.wait_subscriber(std::chrono::seconds(30))) {
        std::fprintf(stderr, "bench_radiod: no subscriber\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    double start_unix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (long n = 0; n < count; n++) {
        auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(n / rate));
        std::this_thread::sleep_until(due);
        uint32_t id = first + (uint32_t)n;
        // LoRaWAN unconfirmed data up; FRMPayload: id (4 bytes) and Unix time in ns (8 bytes).
        std::string payload = {'\x40', '\x01', '\x02', '\x03', '\x04', '\x00', '\x05', '\x00', '\x01'};
        int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
        for (int i = 0; i < 4; i++)
            payload += (char)(id >> (8 * i) & 0xFF);
        for (int i = 0; i < 8; i++)
            payload += (char)((uint64_t)now >> (8 * i) & 0xFF);
        payload += std::string("\x11\x22\x33\x44", 4);
        radiod.publish(lora_uplink(id, payload));
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("published %ld in %.2f s from %.3f\n", count, took, start_unix);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(linger));
    return 0;
}
