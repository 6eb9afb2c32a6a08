// Fuzz target of securestore's request path, RPMB profile, over a store in memory that was
// formatted (with an upload password) and holds a few files: a sequence of requests from the
// normal world (command and session data at any place and size of the window; uploads and tokens
// either raw or encrypted as a client makes them from the input) and from secure processes
// (command in the type, the message words, the buffer they granted; "fastboot" among them).
// The "mmc" client is replaced by the memory medium. Beyond the sanitizers: a normal-world
// request gets the status word of its result, and a secure process its answer.
#include "block_device.h"
#include "mmc_client.h"
#include "ree.h"
#include "secure_stubs.h"
#include "ssto_profile.h"
#include "ssto_service.h"
#include "ssto_upload_file.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const uint64_t ree = 0x200, process = 0x300, fastboot = 0x301;
const uint64_t foreign_base = 0x10000;
const uint32_t window_size = 24 * 4096;
const uint64_t sectors = SSTO_DATA_SECTOR + 16 * 48;
const std::string password = "fuzz-upload-password";

std::vector<uint8_t> medium(sectors * SSTO_SECTOR_SIZE);
std::vector<uint8_t> formatted;
std::vector<uint8_t> window(window_size);
std::vector<uint8_t> foreign(0x10000);
// Derived once: the derivation is most of the time of an upload.
const std::vector<uint8_t> upload_salt_key = upload_key({password.begin(), password.end()}, SSTO_UPLOAD_SALT);
const std::vector<uint8_t> token_salt_key = upload_key({password.begin(), password.end()}, SSTO_TOKEN_SALT);

int medium_read(void *, uint64_t first, uint32_t count, uint8_t *buffer)
{
    if (first > sectors || count > sectors - first)
        return 5;
    std::memcpy(buffer, medium.data() + first * SSTO_SECTOR_SIZE, (size_t)count * SSTO_SECTOR_SIZE);
    return 0;
}

int medium_write(void *, uint64_t first, uint32_t count, const uint8_t *buffer)
{
    if (first > sectors || count > sectors - first)
        return 5;
    std::memcpy(medium.data() + first * SSTO_SECTOR_SIZE, buffer, (size_t)count * SSTO_SECTOR_SIZE);
    return 0;
}

}  // namespace

// The "mmc" client, in memory: the RPMB partition is the medium above.
extern "C" int mmc_open(uint32_t) { return 0; }
extern "C" int mmc_close(void) { return 0; }
extern "C" int mmc_select(int, int, uint32_t *sector_size, uint64_t *count)
{
    *sector_size = SSTO_SECTOR_SIZE;
    *count = sectors;
    return 0;
}
extern "C" int mmc_block_device(block_device *device)
{
    *device = block_device{nullptr, SSTO_SECTOR_SIZE, sectors, medium_read, medium_write};
    return 0;
}

namespace {

void reset_kernel()
{
    secure_stubs::reset_kernel();
    secure_stubs::add_process("ree", ree);
    secure_stubs::add_process("cryptosvc", process);
    secure_stubs::add_process("fastboot", fastboot);
    secure_stubs::set_foreign(process, foreign_base, foreign.data(), foreign.size());
    secure_stubs::set_foreign(fastboot, foreign_base, foreign.data(), foreign.size());
}

// A secure process's request; its answer must be sent back to it.
int from_process(uint64_t sender, uint32_t command, uint32_t w20, uint32_t w32, uint32_t w36, uint32_t w40)
{
    kernel_message m;
    std::memset(&m, 0, sizeof m);
    m.source = sender | KERNEL_SENDREC_BIT;
    m.type = command;
    ree_set_word(&m, 20, w20);
    ree_set_word(&m, 32, w32);
    ree_set_word(&m, 36, w36);
    ree_set_word(&m, 40, w40);
    secure_stubs::sent().clear();
    int result = ssto_msg_handler(&m, nullptr);
    const auto &sent = secure_stubs::sent();
    if (sent.size() != 1 || sent[0].to != sender || sent[0].message.type != 1 ||
        ree_word(&sent[0].message, 20) != (uint32_t)result) {
        std::fprintf(stderr, "no answer of %d to %#llx\n", result, (unsigned long long)sender);
        std::abort();
    }
    return result;
}

// The store every input starts from: formatted with the upload password, files 1, 17 and 40.
void format_once()
{
    reset_kernel();
    ssto_service_init(ree);
    std::memcpy(foreign.data(), password.data(), password.size());
    if (from_process(process, 8, (uint32_t)foreign_base, (uint32_t)password.size(), 0, 0) != 0)
        std::abort();
    for (uint32_t file : {1u, 17u, 40u}) {
        std::memset(foreign.data(), (int)file, 3000);
        if (from_process(process, 3, (uint32_t)foreign_base, 3000, file, 0) != 0)
            std::abort();
    }
    formatted = medium;
}

uint32_t ree_status(int result)
{
    switch (result) {
    case 0:
        return 0;
    case 22:
        return 1;
    case 12:
        return 2;
    case 33:
        return 3;
    default:
        return 4;
    }
}

void put_be16(uint8_t *p, size_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// A normal-world request through reebridge.
void from_normal_world(FuzzedDataProvider &in)
{
    uint32_t command = in.ConsumeIntegralInRange<uint32_t>(0, 12);
    if (command == 0)
        command = in.ConsumeIntegral<uint32_t>();
    uint32_t offset, length;
    if (in.ConsumeBool()) {
        offset = in.ConsumeIntegralInRange<uint32_t>(3, 23) * 4096;
        length = in.ConsumeIntegralInRange<uint32_t>(1, 24 - offset / 4096) * 4096;
    } else {
        offset = in.ConsumeIntegral<uint32_t>();
        length = in.ConsumeIntegral<uint32_t>();
    }
    bool inside = (uint64_t)offset + length <= window_size;
    uint8_t *data = window.data() + (inside ? offset : 0);
    size_t room = inside ? length : 0;
    std::vector<uint8_t> bytes;
    if ((command == 3 || command == 10) && in.ConsumeBool()) {
        // Encrypted as a client does it, from a payload of the input: the checks behind the
        // decryption are reached.
        std::vector<uint8_t> payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 600));
        std::vector<uint8_t> file = upload_file_with_key(
            command == 3 ? upload_salt_key : token_salt_key, payload, -1,
            in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegralInRange(-20, 20) : 0);
        size_t at = command == 3 ? 6 : 2;
        bytes.resize(at);
        if (command == 3) {
            bytes[1] = in.ConsumeIntegral<uint8_t>();
            put_be16(&bytes[2], in.ConsumeIntegralInRange<uint16_t>(0, 80));
            put_be16(&bytes[4], file.size());
        } else {
            put_be16(&bytes[0], file.size());
        }
        bytes.insert(bytes.end(), file.begin(), file.end());
    } else {
        bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1024));
    }
    if (room && !bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size() < room ? bytes.size() : room);

    kernel_message m;
    std::memset(&m, 0, sizeof m);
    m.source = ree;
    ree_set_word(&m, REE_W_COMMAND, command);
    ree_set_word(&m, REE_W_OFFSET, offset);
    ree_set_word(&m, REE_W_SIZE, length);
    ree_set_word64(&m, REE_W_KIND, REE_KIND_REQUEST);
    int result = ssto_msg_handler(&m, nullptr);
    if (inside && length >= 4 && command != REE_COMMAND_NOTICE && secure_stubs::be32(data) != ree_status(result)) {
        std::fprintf(stderr, "result %d, status word %u\n", result, secure_stubs::be32(data));
        std::abort();
    }
}

void from_secure_process(FuzzedDataProvider &in)
{
    uint32_t command = in.ConsumeIntegralInRange<uint32_t>(1, 12);
    uint64_t sender = in.ConsumeIntegralInRange(0, 3) == 0 ? fastboot : process;
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 512));
    if (!bytes.empty())
        std::memcpy(foreign.data(), bytes.data(), bytes.size());
    uint32_t address = in.ConsumeBool() ? (uint32_t)foreign_base + in.ConsumeIntegralInRange<uint32_t>(0, 64)
                                        : in.ConsumeIntegral<uint32_t>();
    uint32_t size = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 20000) : in.ConsumeIntegral<uint32_t>();
    uint32_t file = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 60) : in.ConsumeIntegral<uint32_t>();
    uint32_t slot = in.ConsumeIntegral<uint8_t>();
    (void)from_process(sender, command, address, size, file, slot);
}

// What the input left is let go, so that the leak check finds nothing held between inputs.
int end_of_input()
{
    ssto_service_init(ree);
    return secure_stubs::end_of_input();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (format_once(), true);
    (void)once;
    FuzzedDataProvider in(data, size);
    secure_stubs::clear_console();
    reset_kernel();
    medium = formatted;
    std::fill(window.begin(), window.end(), 0);
    ree_lib.window = window.data();
    ree_lib.size = window_size;
    ssto_service_init(ree);
    for (int steps = 0; steps < 8 && in.remaining_bytes() > 0; ++steps) {
        if (in.ConsumeIntegralInRange(0, 3) != 0)
            from_normal_world(in);
        else
            from_secure_process(in);
    }
    if (std::getenv("FUZZ_CONSOLE")) // what the program logged, to follow an input by hand
        std::fputs(secure_stubs::console().c_str(), stderr);
    return end_of_input();
}
