// The secure world's speed in one table, the whole road on the stand-in (normal world through
// reebridge to cryptosvc and securestore, each a process of its own):
//   - the round trip of an empty command (the maintenance command once the asset manager is
//     ready: no parameters, no work), its median and 99th percentile over many requests;
//   - SHA-256 and AES-128-CTR, -CBC and -GCM through the service against the same EVP calls in
//     this process, with 4 KiB, 64 KiB and 1 MiB per request. Through the service a request costs
//     what a client pays: writing the command and its data into the session's area, the request
//     and its answer (the result is used where it lies);
//   - securestore's write rate for objects of 4 KiB and 1 MiB against a raw write of the same
//     bytes to a file followed by fsync, by both of its clients: upload files from the normal
//     world (each derives its key anew, as the format wants) and plain writes of a secure process
//     (as cryptosvc's asset store writes). An object larger than one file goes into several.
// Rates are the best of a few rounds, the service's and OpenSSL's in turn (the machine may be
// shared); ratios are service / OpenSSL and store / raw. For the round trip as a board has it,
// run it on two otherwise idle cores:
//   taskset -c 0,1 build/secure/cryptosvc/bench/bench_secure_speed
// Arguments pick parts: round-trip, crypto, store (all when none is given).
#include "cryptosvc_service.h"
#include "ssto_upload_file.h"

#include "kernel.h"
#include "ree.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

using namespace cryptosvc_test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t SESSION_PAGES = 258; // 1 MiB of data and the command around it
constexpr uint32_t STORE_PAGES = 18;    // the largest upload file
constexpr size_t PAGES = SERVICE_FIRST_PAGE + SESSION_PAGES + STORE_PAGES;
constexpr size_t SIZES[] = {4u << 10, 64u << 10, 1u << 20};
constexpr int ROUNDS = 5;
constexpr double ROUND_SECONDS = 0.1;
constexpr int ROUND_TRIPS = 5000, ROUND_TRIP_WARMUP = 200;

constexpr uint8_t SHA256 = 0x21;
constexpr uint8_t STORE_WRITE = 3, STORE_FORMAT = 8;
constexpr uint16_t FIRST_FILE = 100;            // normal-world files, far from cryptosvc's
constexpr size_t UPLOAD_PIECE = 60u << 10;      // largest round payload of one upload file
constexpr size_t PLAIN_PIECE = 32688;           // largest plain write (first storage profile)
const Bytes STORE_PASSWORD = bytes("bench-password-16");

ServiceRoad road;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "bench_secure_speed: %s\n", what);
    road.stop();
    std::exit(1);
}

double seconds_since(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Bytes per second of calls of one, each handling bytes, over one round.
double round_rate(const std::function<void()> &one, size_t bytes)
{
    size_t calls = 0;
    auto begin = Clock::now();
    double elapsed = 0;
    while (calls < 3 || elapsed < ROUND_SECONDS) {
        one();
        ++calls;
        elapsed = seconds_since(begin);
    }
    return static_cast<double>(calls * bytes) / elapsed;
}

// The best rates of the service and of OpenSSL, their rounds taken in turn so that both meet
// the same moments of a shared machine.
std::pair<double, double> best_rates(const std::function<void()> &service, const std::function<void()> &local,
                                     size_t bytes)
{
    double s = 0, l = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        s = std::max(s, round_rate(service, bytes));
        l = std::max(l, round_rate(local, bytes));
    }
    return {s, l};
}

const Bytes &input()
{
    static Bytes data = [] {
        Bytes d(SIZES[2]);
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
        return d;
    }();
    return data;
}

// A command whose last parameter is n bytes of data, written into the area: its head, then the
// data behind it, as a client that fills the area itself.
void write_data_command(Command c, size_t n)
{
    Bytes head = c.data({}).wire();
    for (int i = 0; i < 4; ++i) {
        head[12 + i] = static_cast<uint8_t>((head.size() - 16 + n) >> (8 * i));
        head[head.size() - 4 + i] = static_cast<uint8_t>(n >> (8 * i));
    }
    std::memcpy(road.area(), head.data(), head.size());
    std::memcpy(road.area() + head.size(), input().data(), n);
}

void request_ok()
{
    Response r = road.request();
    if (r.answer != 0 || r.status != 0)
        fail("a request failed");
}

struct Cipher {
    const char *name;
    uint8_t id;
    const EVP_CIPHER *(*evp)();
    size_t iv_length;
};
const Cipher CIPHERS[] = {
    {"AES-128-CTR", 0x09, EVP_aes_128_ctr, 16},
    {"AES-128-CBC", 0x02, EVP_aes_128_cbc, 16},
    {"AES-128-GCM", 0x07, EVP_aes_128_gcm, 12},
};

struct Row {
    std::string path;
    size_t size;
    double service, in_process;
};

Row digest_row(size_t n)
{
    Response init = road.send(Command(1, SHA256, 1));
    if (init.status != 0)
        fail("digest init");
    Bytes handle = init.handle();
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    auto rates = best_rates(
        [&] {
            write_data_command(Command(1, SHA256, 2).handle(handle), n);
            request_ok();
        },
        [&] { EVP_DigestUpdate(c, input().data(), n); }, n);
    EVP_MD_CTX_free(c);
    if (road.send(Command(1, SHA256, 5).handle(handle)).status != 0)
        fail("digest cleanup");
    return {"SHA-256", n, rates.first, rates.second};
}

Row cipher_row(const Cipher &cipher, size_t n)
{
    const Bytes key(16, 0x4B), iv(cipher.iv_length, 0x49);
    Response init = road.send(Command(2, cipher.id, 1).integer(1).key(key).iv(iv));
    if (init.status != 0)
        fail("cipher init");
    Bytes handle = init.handle();
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, cipher.evp(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(c, 0);
    static Bytes out(SIZES[2] + 32);
    int produced = 0;
    auto rates = best_rates(
        [&] {
            write_data_command(Command(2, cipher.id, 6).handle(handle).integer(1), n);
            request_ok();
        },
        [&] { EVP_EncryptUpdate(c, out.data(), &produced, input().data(), static_cast<int>(n)); }, n);
    EVP_CIPHER_CTX_free(c);
    if (road.send(Command(2, cipher.id, 5).handle(handle)).status != 0)
        fail("cipher cleanup");
    return {cipher.name, n, rates.first, rates.second};
}

// Median and 99th percentile, in microseconds, of count timed calls of one (after a warm-up).
std::pair<double, double> latency(int count, const std::function<void()> &one)
{
    std::vector<double> us;
    for (int i = 0; i < ROUND_TRIP_WARMUP + count; ++i) {
        auto begin = Clock::now();
        one();
        if (i >= ROUND_TRIP_WARMUP)
            us.push_back(seconds_since(begin) * 1e6);
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[(us.size() - 1) * 99 / 100]};
}

// The request's round trip, and one kernel call's beside it: the request is a chain of them.
void round_trip()
{
    const Bytes empty = Command(255, 0, 1).wire();
    auto request = latency(ROUND_TRIPS, [&] {
        std::memcpy(road.area(), empty.data(), empty.size());
        request_ok();
    });
    auto call = latency(ROUND_TRIPS, [] {
        uint64_t uptime = 0;
        if (kernel_uptime_us(&uptime) != 0)
            fail("uptime");
    });
    std::printf("empty request round trip (%d requests): p50 %.1f us, p99 %.1f us\n", ROUND_TRIPS, request.first,
                request.second);
    std::printf("one kernel call (uptime) beside it: p50 %.1f us, p99 %.1f us\n\n", call.first, call.second);
}

// securestore.

uint8_t *store_data() { return nsbridge_page(&road.ns, static_cast<uint32_t>(PAGES - STORE_PAGES)); }

uint32_t store_request(uint32_t command, const Bytes &session_data)
{
    std::memcpy(store_data(), session_data.data(), session_data.size());
    uint32_t result = 0;
    if (nsbridge_request(&road.ns, ServiceRoad::STORE_SESSION, command, SERVICE_WAIT_US, &result) != 0)
        fail("securestore did not answer");
    return result;
}

// The pieces of an object of n bytes, at most piece bytes each.
std::vector<size_t> pieces(size_t n, size_t piece)
{
    std::vector<size_t> p;
    for (size_t at = 0; at < n; at += piece)
        p.push_back(std::min(piece, n - at));
    return p;
}

// Median seconds of one object write over count writes.
double median_seconds(int count, const std::function<void()> &write)
{
    std::vector<double> s;
    for (int i = 0; i < count; ++i) {
        auto begin = Clock::now();
        write();
        s.push_back(seconds_since(begin));
    }
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
}

struct StoreRow {
    const char *client;
    size_t size;
    double store, raw; // seconds per object
};

// Upload files are made once, as a client that keeps them: only the store's work is timed.
double upload_seconds(size_t n, int count)
{
    std::vector<Bytes> requests;
    uint16_t file = FIRST_FILE;
    size_t at = 0;
    for (size_t length : pieces(n, UPLOAD_PIECE)) {
        Bytes payload(input().begin() + static_cast<long>(at % (input().size() - length)),
                      input().begin() + static_cast<long>(at % (input().size() - length) + length));
        Bytes f = upload_file(STORE_PASSWORD, SSTO_UPLOAD_SALT, payload);
        Bytes d{0, 0, static_cast<uint8_t>(file >> 8), static_cast<uint8_t>(file), static_cast<uint8_t>(f.size() >> 8),
                static_cast<uint8_t>(f.size())};
        requests.push_back(d + f);
        ++file;
        at += length;
    }
    return median_seconds(count, [&] {
        for (const Bytes &r : requests)
            if (store_request(STORE_WRITE, r) != 0)
                fail("an upload was refused");
    });
}

// A secure process's plain writes, lent as cryptosvc's store client lends them (a grant each).
double plain_seconds(size_t n, int count)
{
    uint64_t store = 0;
    if (kernel_lookup("ssto", &store) != 0)
        fail("no ssto");
    static uint8_t *buffer = static_cast<uint8_t *>(
        mmap(nullptr, PLAIN_PIECE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    uint32_t address = 0;
    if (buffer == MAP_FAILED || kernel_address32(buffer, &address) != 0)
        fail("no buffer below 4 GiB");
    std::memcpy(buffer, input().data(), PLAIN_PIECE);
    return median_seconds(count, [&] {
        uint16_t file = FIRST_FILE;
        for (size_t length : pieces(n, PLAIN_PIECE)) {
            uint32_t grant = 0;
            if (kernel_grant(store, KERNEL_GRANT_READ, buffer, length, &grant) != 0)
                fail("grant");
            kernel_message m{};
            m.type = STORE_WRITE;
            ree_set_word(&m, 20, address);
            ree_set_word(&m, 32, static_cast<uint32_t>(length));
            ree_set_word(&m, 36, file++);
            if (kernel_sendrec(store, &m) != 0 || ree_word(&m, 20) != 0)
                fail("a plain write was refused");
            kernel_revoke(grant);
        }
    });
}

// The same bytes written to a file beside the store's medium, made durable.
double raw_seconds(const std::string &dir, size_t n, int count)
{
    std::string path = dir + "/raw.bin";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("raw file");
    double s = median_seconds(count, [&] {
        if (pwrite(fd, input().data(), n, 0) != static_cast<ssize_t>(n) || fsync(fd) != 0)
            fail("raw write");
    });
    close(fd);
    unlink(path.c_str());
    return s;
}

double derivation_seconds()
{
    uint8_t key[32];
    return median_seconds(5, [&] {
        pbkdf2_hmac_sha256(STORE_PASSWORD.data(), STORE_PASSWORD.size(), reinterpret_cast<const uint8_t *>(SSTO_UPLOAD_SALT),
                           std::strlen(SSTO_UPLOAD_SALT), SSTO_UPLOAD_ITERATIONS, key, sizeof key);
    });
}

std::string size_text(size_t n)
{
    return n >= (1u << 20) ? std::to_string(n >> 20) + " MiB" : std::to_string(n >> 10) + " KiB";
}

void print_machine()
{
    double load[3] = {};
    std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
    cpu_set_t cpus;
    int allowed = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    std::printf("secure-world speed on the stand-in: %d CPUs allowed, load average %.2f %.2f %.2f\n\n", allowed,
                load[0], load[1], load[2]);
}

} // namespace

int main(int argc, char **argv)
{
    auto wanted = [&](const char *part) {
        if (argc < 2)
            return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], part) == 0)
                return true;
        return false;
    };
    BenchWorld world(road, "bench-secure-speed");
    const std::string &dir = world.dir();
    road.store_pages = STORE_PAGES;
    Bytes format{static_cast<uint8_t>(STORE_PASSWORD.size()), 0};
    if (road.start(PAGES) != 0 || road.open_session(SESSION_PAGES) != 0)
        fail("the service did not come up");
    // The store formatted with the password the uploads are made with; the maintenance command
    // then finds it formatted and sets the asset store up on it.
    if (store_request(STORE_FORMAT, format + STORE_PASSWORD) != 0 || road.send(Command(255, 0, 1)).answer != 0)
        fail("the store or the asset manager did not come up");

    print_machine();
    if (wanted("round-trip"))
        round_trip();

    std::vector<Row> rows;
    for (size_t n : SIZES)
        if (wanted("crypto"))
            rows.push_back(digest_row(n));
    for (const Cipher &c : CIPHERS)
        for (size_t n : SIZES)
            if (wanted("crypto"))
                rows.push_back(cipher_row(c, n));
    if (!rows.empty())
        std::printf("| path | per request | through the service (MiB/s) | in-process OpenSSL (MiB/s) | ratio |\n");
    if (!rows.empty())
        std::printf("|---|---|---|---|---|\n");
    for (const Row &r : rows)
        std::printf("| %s | %s | %.0f | %.0f | %.2f |\n", r.path.c_str(), size_text(r.size).c_str(),
                    r.service / (1 << 20), r.in_process / (1 << 20), r.service / r.in_process);

    std::vector<StoreRow> store;
    for (size_t n : {size_t{4} << 10, size_t{1} << 20}) {
        if (!wanted("store"))
            break;
        int count = n > UPLOAD_PIECE ? 5 : 20;
        double raw = raw_seconds(dir, n, count);
        store.push_back({"upload (normal world)", n, upload_seconds(n, count), raw});
        store.push_back({"plain (secure process)", n, plain_seconds(n, count), raw});
    }
    if (!store.empty()) {
        std::printf("\n| securestore write | object | store (MiB/s) | raw write + fsync (MiB/s) | ratio |\n");
        std::printf("|---|---|---|---|---|\n");
        for (const StoreRow &r : store)
            std::printf("| %s | %s | %.1f | %.1f | %.2f |\n", r.client, size_text(r.size).c_str(),
                        static_cast<double>(r.size) / r.store / (1 << 20),
                        static_cast<double>(r.size) / r.raw / (1 << 20), r.raw / r.store);
        double derive = derivation_seconds();
        std::printf("\nkey derivation of one upload file (PBKDF2-HMAC-SHA256, %d iterations, in this process): %.2f ms,\n"
                    "so at most %.0f upload files per second; an object takes one per %s of payload\n",
                    SSTO_UPLOAD_ITERATIONS, derive * 1e3, 1 / derive, size_text(UPLOAD_PIECE).c_str());
    }
    return 0;
}
