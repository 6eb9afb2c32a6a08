// Stand-ins for what a secure program's library gets from below it, for unit tests and fuzz
// targets that run the library in-process: the logger's console (kept as text), the kernel's
// monitor call and clock (a monitor whose random function can be made to fail) and the rest of
// the kernel calls, in-process (processes by name, peers that answer a send-receive, messages
// sent and to receive, physical memory to map, grants and copies). Link secure_test_stubs
// instead of secure_console and secure_kernel.
#pragma once

#include "kernel.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace secure_stubs {

// Everything the logger wrote since the last clear.
std::string console();
void clear_console();

enum class Monitor {
    random,       // the random function answers non-zero words, the device words theirs
    kernel_error, // the call itself fails with 38
    absent,       // the monitor answers 0xFFFFFFFF, 0, 0, 0: no such function
    zero_word,    // a word of the answer is 0
};
void set_monitor(Monitor monitor);
// Monitor calls made so far.
uint64_t monitor_calls();

// The monitor's device words (function 0xBF001000, word 1 the first word index): word n reads
// device_word(n), so that a test can tell which words a caller took.
constexpr uint32_t device_words_function = 0xBF001000u;
inline uint32_t device_word(uint32_t n) { return 0xD0000000u | n * 0x01010101u; }

// The shared-memory area the monitor reports (function 0xBF000002): its status word (low half
// 0xCAFE when there is one, high half the generation), physical address and size. None at first.
constexpr uint32_t area_function = 0xBF000002u;
constexpr uint32_t doorbell_function = 0xBF000001u;
void set_area(uint32_t status, uint64_t phys, uint32_t size);
// Doorbells rung (function 0xBF000001) so far.
uint64_t doorbells();

// The in-process kernel. reset_kernel forgets every process, peer, grant, message and memory;
// the program's own endpoint is then self_endpoint.
constexpr uint64_t self_endpoint = 0x100;
void reset_kernel();
// A process found by kernel_lookup under name (empty: none) that exists until end_process.
void add_process(const std::string &name, uint64_t endpoint);
void end_process(uint64_t endpoint);
// Answers a send-receive to endpoint in the message itself; what it returns is the call's result.
// A send-receive to a process without a peer fails with 3.
using Peer = std::function<int(kernel_message &message)>;
void set_peer(uint64_t endpoint, Peer peer);
// What the program sent with kernel_send and kernel_notify, in order.
struct Sent {
    uint64_t to;
    bool notify;
    kernel_message message;
};
std::vector<Sent> &sent();
// kernel_receive takes these in order, whatever it waits for; with none left it times out (110).
void queue_receive(const kernel_message &message);
// Physical memory that kernel_map hands out for a range inside [base, base + length) (region 12,
// the information page, is the stand-in's own); another range fails with 22.
void set_physical(uint64_t base, uint8_t *memory, size_t length);
// Memory that another process granted: kernel_copy_from and kernel_copy_to from that grantor
// reach the range [address, address + length) of it, at offsets that are its addresses; anything
// else fails with 14.
void set_foreign(uint64_t grantor, uint64_t address, uint8_t *memory, size_t length);
// A grant this program made, for a peer that reads or writes through it: its range and rights,
// or false when there is none (never made, or revoked).
bool granted(uint64_t grantee, void **address, uint64_t *size, uint32_t *rights);

// For a fuzz target's end of one input: forgets what the input left in the kernel and the console,
// so that the leak check finds nothing held between inputs. Returns 0, what the target returns.
int end_of_input();
// The big-endian word at p, as the normal world reads a status or a length.
inline uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

}  // namespace secure_stubs
