// nsbridge: the normal world's side of the bridge from the command line, for tests and by hand.
// Creates the area, waits for the handshake, then runs the commands in order and prints one line
// for each; ends with 1 at the first command that fails or times out.
//
//   nsbridge [--pages N] [--version V] [--timeout-ms T] COMMAND...
//     open S SERVICE FIRST COUNT   configure session S; prints "open S status N"
//     put PAGE TEXT                TEXT and a NUL at the start of page PAGE
//     hex PAGE HEX                 the bytes written as HEX (two digits each) at the start of PAGE
//     block PAGE ARG... --         a launcher parameter block of the ARGs at page PAGE
//     request S VALUE              prints "request S result R"
//     text PAGE                    prints "text T", the NUL-terminated text at page PAGE
//     status PAGE                  prints "status N", the big-endian word at page PAGE
//     close S                      closes session S and waits for the acknowledgement
#include "nsbridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t NSBRIDGE_LAUNCH_MAGIC = 0xABADCA4E;

unsigned long long number(const char *text)
{
    return std::strtoull(text, nullptr, 0);
}

int usage()
{
    std::fprintf(stderr, "usage: nsbridge [--pages N] [--version V] [--timeout-ms T] COMMAND...\n");
    return 2;
}

void put_le32(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, 4);  // little-endian machine, as the area's fields
}

}  // namespace

int main(int argc, char **argv)
{
    size_t pages = 64;
    uint32_t offered = REESHM_VERSION;
    uint64_t timeout_us = 10'000'000;
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        std::string o = argv[i];
        if (o == "--pages")
            pages = number(argv[i + 1]);
        else if (o == "--version")
            offered = static_cast<uint32_t>(number(argv[i + 1]));
        else if (o == "--timeout-ms")
            timeout_us = number(argv[i + 1]) * 1000;
        else
            return usage();
    }
    nsbridge b;
    int status = nsbridge_open(&b, pages, offered);
    uint32_t version = 0;
    if (status == 0)
        status = nsbridge_handshake(&b, timeout_us, &version);
    if (status != 0) {
        std::fprintf(stderr, "nsbridge: no handshake (%d)\n", status);
        return 1;
    }
    std::printf("version %#x\n", version);
    std::fflush(stdout);
    auto need = [&](int n) { return i + n < argc; };
    while (i < argc && status == 0) {
        std::string c = argv[i];
        if (c == "open" && need(4)) {
            int32_t result = 0;
            status = nsbridge_configure(&b, static_cast<uint8_t>(number(argv[i + 1])),
                                        number(argv[i + 2]) | NSBRIDGE_SERVICE_BIT,
                                        static_cast<uint32_t>(number(argv[i + 3])),
                                        static_cast<uint16_t>(number(argv[i + 4])), timeout_us, &result);
            if (status == 0)
                std::printf("open %s status %d\n", argv[i + 1], result);
            i += 5;
        } else if (c == "put" && need(2)) {
            uint32_t page = static_cast<uint32_t>(number(argv[i + 1]));
            std::string text = argv[i + 2];
            if (page >= pages || text.size() >= REESHM_PAGE)
                return usage();
            std::memcpy(nsbridge_page(&b, page), text.c_str(), text.size() + 1);
            i += 3;
        } else if (c == "hex" && need(2)) {
            uint32_t page = static_cast<uint32_t>(number(argv[i + 1]));
            std::string digits = argv[i + 2];
            if (page >= pages || digits.size() % 2 || digits.size() / 2 > REESHM_PAGE ||
                digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return usage();
            uint8_t *p = nsbridge_page(&b, page);
            for (size_t k = 0; k < digits.size(); k += 2)
                p[k / 2] = static_cast<uint8_t>(std::stoul(digits.substr(k, 2), nullptr, 16));
            i += 3;
        } else if (c == "block" && need(1)) {
            uint32_t page = static_cast<uint32_t>(number(argv[i + 1]));
            std::vector<std::string> args;
            for (i += 2; i < argc && std::string(argv[i]) != "--"; ++i)
                args.push_back(argv[i]);
            ++i;
            std::string area;
            for (const auto &a : args)
                area += a + '\0';
            if (page >= pages || area.size() + 12 > REESHM_PAGE)
                return usage();
            uint8_t *p = nsbridge_page(&b, page);
            put_le32(p, NSBRIDGE_LAUNCH_MAGIC);
            put_le32(p + 4, static_cast<uint32_t>(area.size()));
            put_le32(p + 8, static_cast<uint32_t>(args.size()));
            std::memcpy(p + 12, area.data(), area.size());
        } else if (c == "request" && need(2)) {
            uint32_t result = 0;
            status = nsbridge_request(&b, static_cast<uint8_t>(number(argv[i + 1])),
                                      static_cast<uint32_t>(number(argv[i + 2])), timeout_us, &result);
            if (status == 0)
                std::printf("request %s result %d\n", argv[i + 1], static_cast<int32_t>(result));
            i += 3;
        } else if ((c == "text" || c == "status") && need(1)) {
            uint32_t page = static_cast<uint32_t>(number(argv[i + 1]));
            if (page >= pages)
                return usage();
            const uint8_t *p = nsbridge_page(&b, page);
            if (c == "text")
                std::printf("text %.*s\n", static_cast<int>(strnlen(reinterpret_cast<const char *>(p), REESHM_PAGE)),
                            reinterpret_cast<const char *>(p));
            else
                std::printf("status %d\n", static_cast<int32_t>(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 |
                                                               uint32_t{p[2]} << 8 | p[3]));
            i += 2;
        } else if (c == "close" && need(1)) {
            reeshm_entry e{};
            e.session = static_cast<uint8_t>(number(argv[i + 1]));
            e.action = REESHM_NS_CLOSE;
            status = nsbridge_exchange(&b, &e, REESHM_S_CLOSE_ACK, timeout_us);
            if (status == 0)
                std::printf("close %s\n", argv[i + 1]);
            i += 2;
        } else {
            return usage();
        }
        std::fflush(stdout);
    }
    if (status != 0)
        std::fprintf(stderr, "nsbridge: %s failed (%d)\n", argv[i - 1], status);
    nsbridge_close(&b);
    return status == 0 ? 0 : 1;
}
