// Commands as a normal-world client writes them, and responses read back, byte by byte and
// independent of the codec under test; a session area inside a larger window.
#pragma once

#include "am_context.h"
#include "openssl_engine.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace cryptosvc_test {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t get32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// "0a1B.." to bytes; anything but hex digits (blanks between groups) is skipped.
inline Bytes hex(const std::string &s)
{
    Bytes b;
    int high = -1;
    for (char ch : s) {
        int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            b.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return b;
}

// What an i2d-style encoder writes: encode(nullptr) gives the length, encode(&at) the bytes.
template <typename F> Bytes encoded(F encode)
{
    int n = encode(nullptr);
    Bytes out(n > 0 ? n : 0);
    uint8_t *at = out.data();
    encode(&at);
    return out;
}

inline Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Command {
    uint8_t family, algo, op;
    uint32_t seq = 0x01020304;
    uint8_t flags = 0;
    std::vector<std::pair<uint8_t, Bytes>> params;

    Command(uint8_t f, uint8_t a, uint8_t o) : family(f), algo(a), op(o) {}
    Command &param(uint8_t type, Bytes payload)
    {
        params.emplace_back(type, std::move(payload));
        return *this;
    }
    Command &handle(const Bytes &h) { return param(1, h); }
    Command &key_handle(const Bytes &h) { return param(10, h); }
    // An output size as the public-key family takes it: four raw bytes of type 5.
    Command &size(uint32_t n)
    {
        Bytes m;
        put32(m, n);
        return param(5, m);
    }
    Command &data(const Bytes &d) { return param(2, d); }
    Command &key(const Bytes &k) { return param(7, k); }
    Command &iv(const Bytes &v) { return param(8, v); }
    Command &with_flags(uint8_t f)
    {
        flags = f;
        return *this;
    }
    Command &integer(int32_t v)
    {
        Bytes m;
        put32(m, v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v));
        return param(v < 0 ? 6 : 5, m);
    }
    // The wire bytes; nb_params and data_size as they follow from the parameters.
    Bytes wire() const
    {
        Bytes body;
        for (const auto &p : params) {
            body.push_back(p.first);
            put32(body, static_cast<uint32_t>(p.second.size()));
            body.insert(body.end(), p.second.begin(), p.second.end());
        }
        Bytes b{family, algo, flags, op};
        put32(b, seq);
        put32(b, static_cast<uint32_t>(params.size()));
        put32(b, static_cast<uint32_t>(body.size()));
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }
};

struct Response {
    int answer = -1;
    Bytes cmd_id;
    uint32_t seq = 0, status = 0, nb_params = 0, data_size = 0;
    std::vector<std::pair<uint8_t, Bytes>> params;
    Bytes area; // the whole area after the request

    const Bytes &payload(size_t i) const { return params.at(i).second; }
    Bytes handle() const { return params.empty() ? Bytes() : params[0].second; }
    int32_t integer(size_t i) const
    {
        uint32_t m = get32(params.at(i).second.data());
        return params[i].first == 6 ? -static_cast<int32_t>(m) : static_cast<int32_t>(m);
    }
};

// The response header and parameters at the start of an area of area_size bytes.
inline Response read_response(const uint8_t *a, size_t area_size)
{
    Response r;
    if (area_size < 20)
        return r;
    r.cmd_id.assign(a, a + 4);
    r.seq = get32(a + 4);
    r.status = get32(a + 8);
    r.nb_params = get32(a + 12);
    r.data_size = get32(a + 16);
    size_t at = 20;
    for (uint32_t i = 0; i < r.nb_params && at + 5 <= area_size; ++i) {
        uint32_t length = get32(a + at + 1);
        if (length > area_size - at - 5)
            break;
        r.params.emplace_back(a[at], Bytes(a + at + 5, a + at + 5 + length));
        at += 5 + length;
    }
    return r;
}

// Writes the wire bytes at the start of an area of area_size bytes (the rest 0xA5) at offset 64
// of a window, runs the request on the session, and reads the response header and parameters
// back.
inline Response run(const Bytes &wire, size_t area_size = 4096, uint32_t session = 0)
{
    const size_t offset = 64;
    Bytes window(offset + area_size + 64, 0x5A);
    std::fill(window.begin() + offset, window.begin() + offset + area_size, 0xA5);
    std::memcpy(window.data() + offset, wire.data(), std::min(wire.size(), area_size));
    int answer = ose_handle_request(window.data(), window.size(), 0, offset, area_size, session);
    const uint8_t *a = window.data() + offset;
    Response r = read_response(a, area_size);
    r.answer = answer;
    r.area.assign(a, a + area_size);
    return r;
}

inline Response run(const Command &c, size_t area_size = 4096, uint32_t session = 0)
{
    return run(c.wire(), area_size, session);
}

// The notice that a session closed.
inline int close_session(uint32_t session)
{
    uint8_t window[1] = {0};
    return ose_handle_request(window, 0, OSE_COMMAND_CLOSED, 0, 0, session);
}

// The asset store below the registry, in memory: blocks by index, strict about what it is given.
// Install it with am_ctx_set_store(&MemoryStore::ops()); blocks() shows what is stored.
struct MemoryStore {
    static std::map<uint16_t, Bytes> &blocks()
    {
        static std::map<uint16_t, Bytes> b;
        return b;
    }
    static int save(uint16_t *index, const uint8_t *data, size_t size, const uint8_t *)
    {
        uint16_t i = 0;
        while (blocks().count(i))
            ++i;
        blocks()[i] = Bytes(data, data + size);
        *index = i;
        return 0;
    }
    static int read(uint16_t index, uint8_t *buffer, size_t *size, size_t offset)
    {
        auto b = blocks().find(index);
        if (b == blocks().end() || offset > b->second.size() || *size > b->second.size() - offset)
            return 22;
        size_t n = *size ? *size : b->second.size() - offset;
        std::memcpy(buffer, b->second.data() + offset, n);
        *size = n;
        return 0;
    }
    static int release(uint16_t index) { return blocks().erase(index) ? 0 : 22; }
    static int write(uint16_t index, const uint8_t *data, size_t size, size_t offset)
    {
        auto b = blocks().find(index);
        if (b == blocks().end() || offset > b->second.size() || size > b->second.size() - offset)
            return 22;
        std::memcpy(b->second.data() + offset, data, size);
        return 0;
    }
    static const am_ctx_store &ops()
    {
        static const am_ctx_store s = {save, read, release, write};
        return s;
    }
};

}  // namespace cryptosvc_test
