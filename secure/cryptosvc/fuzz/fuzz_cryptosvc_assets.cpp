// Fuzz target of cryptosvc's asset store (am_ssto) on securestore's real request handling: the
// service's commands that keep objects in securestore (EC keys stored under labels, loaded and
// deleted; persistent cipher keys made, used and deleted; the maintenance command) go through
// cryptosvc's SSTO client to securestore's request handler, in-process, over a medium in memory
// (RPMB profile). Between them the normal world sends securestore requests of its own on its
// session (a format, slot copies, anything), the medium loses power after a number of sectors,
// and both services start again.
//
// Input: steps of one operation byte and its operands (see the step table); bytes are read front
// to back, so that seeds can be written by hand. Checks beyond the sanitizers: every cryptosvc
// answer is well formed and nothing is written outside its area (run_guarded), securestore
// answers every request, and after a start again the asset store is set up whenever securestore
// itself is (a format cut short leaves securestore refusing everything until the next one).
#include "am_context.h"
#include "am_ssto.h"
#include "block_device.h"
#include "cryptosvc_fuzz.h"
#include "mmc_client.h"
#include "ose_ciphers.h"
#include "ose_pub_key.h"
#include "ose_tools.h"
#include "ree.h"
#include "secure_stubs.h"
#include "ssto_client.h"
#include "ssto_profile.h"
#include "ssto_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace cryptosvc_test;

namespace {

const uint64_t ree = 0x200, cryptosvc = 0x300, store = 0x400;
const uint64_t sectors = 8192; // a 2 MiB partition, as the boards' RPMB
const uint32_t window_size = 8 * 4096, store_offset = 3 * 4096, store_size = 4096;
const char format_password[] = "QRM-Lintel PKWD?";
constexpr uint8_t EC = 0x01, AES_256_CBC = 0x22;

std::vector<uint8_t> medium(sectors * SSTO_SECTOR_SIZE), prepared;
std::vector<uint8_t> window(window_size);
// Sectors a write may still put on the medium before the power goes; -1: no cut to come.
long long write_budget = -1;

int medium_read(void *, uint64_t first, uint32_t count, uint8_t *buffer)
{
    if (first > sectors || count > sectors - first)
        return 5;
    std::memcpy(buffer, medium.data() + first * SSTO_SECTOR_SIZE, (size_t)count * SSTO_SECTOR_SIZE);
    return 0;
}

// A cut lets the first sectors of the crossing write land, as securemmc's --stop-after does.
int medium_write(void *, uint64_t first, uint32_t count, const uint8_t *buffer)
{
    if (first > sectors || count > sectors - first)
        return 5;
    uint32_t lands = count;
    if (write_budget >= 0 && (long long)count > write_budget)
        lands = (uint32_t)write_budget;
    std::memcpy(medium.data() + first * SSTO_SECTOR_SIZE, buffer, (size_t)lands * SSTO_SECTOR_SIZE);
    if (write_budget >= 0)
        write_budget -= lands;
    return lands == count ? 0 : 5;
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

// securestore as cryptosvc's SSTO client meets it: the memory the client lends is reached at the
// address its message names, and securestore's one answer goes back as the send-receive's.
int securestore_peer(kernel_message &m)
{
    void *lent = nullptr;
    uint64_t length = 0;
    uint32_t rights = 0;
    if (secure_stubs::granted(store, &lent, &length, &rights))
        secure_stubs::set_foreign(cryptosvc, (uint32_t)(uintptr_t)lent, static_cast<uint8_t *>(lent), length);
    kernel_message request = m;
    request.source = cryptosvc | KERNEL_SENDREC_BIT;
    secure_stubs::sent().clear();
    (void)ssto_msg_handler(&request, nullptr);
    const auto &sent = secure_stubs::sent();
    if (sent.size() != 1 || sent[0].to != cryptosvc || sent[0].message.type != 1) {
        std::fprintf(stderr, "securestore did not answer type %u\n", m.type);
        std::abort();
    }
    m = sent[0].message;
    return 0;
}

void reset_kernel()
{
    secure_stubs::reset_kernel();
    secure_stubs::add_process("ree", ree);
    secure_stubs::add_process("openssl_engine", cryptosvc);
    secure_stubs::add_process("ssto", store);
    secure_stubs::set_peer(store, securestore_peer);
}

// The storage below cryptosvc's maintenance command, wired as the program wires it.
int slot_read(uint16_t slot, uint8_t **buffer, size_t *size) { return ssto_client_read(slot, buffer, size); }
int slot_write(uint16_t slot, const uint8_t *data, size_t size) { return ssto_client_write(slot, data, size); }
int slot_backup(uint16_t slot) { return ssto_client_save_slot(slot, SSTO_CLIENT_BACKUP_SLOT); }
int slot_restore(uint16_t slot) { return ssto_client_restore_slot(slot, SSTO_CLIENT_BACKUP_SLOT); }
const am_ssto_ops slots = {slot_read, slot_write, slot_backup, slot_restore};
const am_ctx_store assets = {am_ssto_save_block, am_ssto_read_block, am_ssto_release_block, am_ssto_update_block};

int init_assets(int (*generator)(uint8_t *, size_t))
{
    am_ctx_set_store(nullptr);
    (void)am_ctx_drop_persistent();
    am_ssto_reset();
    if (am_ctx_set_id_generator(generator) != 0 || am_ssto_init(am_ctx_register_persistent, &slots) != 0)
        return 200;
    am_ctx_set_store(&assets);
    return 0;
}

const ose_storage storage = {
    [](uint16_t file) {
        uint8_t *info = nullptr;
        size_t size = 0;
        return ssto_client_info(file, &info, &size);
    },
    [](const uint8_t *password, size_t length) { return ssto_client_format(password, length); },
    [](int (*)(uint8_t *, size_t)) { return init_assets(counting_handles); },
    am_ssto_check_medium,
};

// The input, front to back; past its end every byte reads 0 and every run of bytes is empty.
struct Input {
    const uint8_t *at, *end;
    uint8_t byte() { return at < end ? *at++ : 0; }
    Bytes take(size_t n)
    {
        n = std::min<size_t>(n, (size_t)(end - at));
        Bytes b(at, at + n);
        at += n;
        return b;
    }
};

Bytes label(Input &in)
{
    uint8_t pick = in.byte();
    if (pick < 0xF0)
        return Bytes{'k', (uint8_t)('0' + pick % 3), 0};
    return in.take(in.byte() % 48); // the client's bytes, a terminator or not
}

Bytes pick(Input &in, const std::vector<Bytes> &made, size_t size)
{
    size_t i = in.byte();
    return i < made.size() ? made[i] : in.take(size);
}

Bytes made_handle(const Response &r)
{
    return r.answer == 0 && !r.params.empty() ? r.params[0].second : Bytes();
}

Bytes reference_of(const Bytes &handle)
{
    Bytes ref = handle;
    ref.resize(8);
    put32(ref, OSE_CIPH_PERSISTENT_MARKER);
    put32(ref, ose_tools_crc32(ref.data(), 12, 0));
    return ref;
}

// A fixed P-256 key (PKCS#8), so that an input means the same on every run.
const Bytes key_pkcs8 = hex("308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420d62b08a84839"
                            "9359cf953c0382e41225bef01f50f68cffa4b027823dd93d2c34a1440342"
                            "0004fa756799a14ee3ef67793cde03eb980ffe76168db21eb141e30c3277ff4efb0be6dad458142793"
                            "e02f819f41ad7d261928b159bc705460740a1823d1ecbf1ded");

Response cmd(const Command &c) { return run_guarded(c.wire(), 64); }

// A request of the normal world on its session with securestore.
void normal_world(uint32_t command, const Bytes &data)
{
    std::memset(window.data() + store_offset, 0, store_size);
    if (!data.empty())
        std::memcpy(window.data() + store_offset, data.data(), std::min<size_t>(data.size(), store_size));
    kernel_message m;
    std::memset(&m, 0, sizeof m);
    m.source = ree;
    ree_set_word(&m, REE_W_COMMAND, command);
    ree_set_word(&m, REE_W_OFFSET, store_offset);
    ree_set_word(&m, REE_W_SIZE, store_size);
    ree_set_word64(&m, REE_W_KIND, REE_KIND_REQUEST);
    (void)ssto_msg_handler(&m, nullptr);
}

// Both services start again on what the medium holds, the power back.
void start_again(std::vector<Bytes> &keys, std::vector<Bytes> &refs)
{
    write_budget = -1;
    close_session(0);
    keys.clear();
    refs.clear();
    ssto_service_init(ree);
    if (init_assets(counting_handles) == 0)
        return;
    uint8_t *info = nullptr;
    size_t size = 0;
    int formatted = ssto_client_info(0, &info, &size);
    // A format cut short leaves securestore refusing everything until the next one; anything
    // else must leave the asset store whole enough to be set up.
    if (formatted == 0) {
        std::fprintf(stderr, "%s\nthe asset store cannot be set up again (securestore: %d)\n",
                     secure_stubs::console().c_str(), formatted);
        std::abort();
    }
}

enum Step : uint8_t {
    MAINTENANCE,   // the maintenance command
    IMPORT,        // a private key imported (the fixed one)
    GENERATE,      // a new P-256 key
    STORE,         // key (a pick of those made, else 8 bytes), label
    LOAD,          // label
    DELETE,        // label
    FREE,          // key
    CIPHER_KEY,    // a persistent AES-256 key made (control 48)
    CIPHER_DELETE, // its reference (a pick, else a well-formed one of 8 bytes' handle) deleted (control 49)
    CIPHER_USE,    // a context keyed by a reference, one block through it, and cleaned up
    NW_FORMAT,     // the normal world formats securestore
    NW_REQUEST,    // the normal world's request: command byte, length byte, data
    CUT,           // the power goes after a byte's number of sectors
    RESTART,       // both services start again, the power back
    STEP_COUNT,
};

// The store every input starts from: formatted by the maintenance command, two EC keys stored
// under labels and a persistent cipher key.
void prepare_once()
{
    am_ctx_set_id_generator(counting_handles);
    reset_kernel();
    ree_lib.window = window.data();
    ree_lib.size = window_size;
    ssto_service_init(ree);
    ose_set_storage(&storage);
    if (cmd(Command(255, 0, 1)).answer != 0)
        std::abort();
    for (const char *name : {"k0", "k1"}) {
        Bytes key = made_handle(cmd(Command(4, EC, OSE_PKEY_PRIV_DECODE).param(9, key_pkcs8)));
        Bytes l(name, name + 3);
        if (key.empty() || cmd(Command(4, EC, OSE_PKEY_PERS_STORE_KEY).key_handle(key).param(13, l)).answer != 0)
            std::abort();
        cmd(Command(4, EC, OSE_PKEY_FREE).key_handle(key));
    }
    Bytes context = made_handle(cmd(Command(2, AES_256_CBC, 1).integer(1)));
    if (cmd(Command(2, AES_256_CBC, 9).handle(context).integer(OSE_CIPH_CTRL_GENERATE_PERSISTENT_KEY)).answer != 0)
        std::abort();
    cmd(Command(2, AES_256_CBC, 5).handle(context));
    prepared = medium;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (prepare_once(), true);
    (void)once;
    secure_stubs::clear_console();
    reset_kernel();
    medium = prepared;
    write_budget = -1;
    std::fill(window.begin(), window.end(), 0);
    ssto_service_init(ree);
    if (init_assets(counting_handles) != 0)
        std::abort();

    Input in{data, data + size};
    std::vector<Bytes> keys, refs;
    for (int steps = 0; steps < 16 && in.at < in.end; ++steps) {
        const uint8_t step = in.byte() % STEP_COUNT;
        switch (step) {
        case MAINTENANCE:
            cmd(Command(255, 0, 1));
            break;
        case IMPORT:
        case GENERATE: {
            Bytes key;
            if (step == IMPORT) {
                key = made_handle(cmd(Command(4, EC, OSE_PKEY_PRIV_DECODE).param(9, key_pkcs8)));
            } else {
                Bytes context = made_handle(cmd(Command(4, EC, OSE_PKEY_INIT)));
                cmd(Command(4, EC, OSE_PKEY_KEYGEN_INIT).handle(context));
                cmd(Command(4, EC, OSE_PKEY_CTRL).handle(context).integer(4097).integer(415));
                key = made_handle(cmd(Command(4, EC, OSE_PKEY_KEYGEN).handle(context)));
                cmd(Command(4, EC, OSE_PKEY_CLEANUP).handle(context));
            }
            if (!key.empty())
                keys.push_back(key);
            break;
        }
        case STORE: {
            Bytes key = pick(in, keys, 8);
            cmd(Command(4, EC, OSE_PKEY_PERS_STORE_KEY).key_handle(key).param(13, label(in)));
            break;
        }
        case LOAD: {
            Bytes key = made_handle(cmd(Command(4, EC, OSE_PKEY_LOAD_PERS_KEY).param(13, label(in))));
            if (!key.empty())
                keys.push_back(key);
            break;
        }
        case DELETE:
            cmd(Command(4, EC, OSE_PKEY_DELETE_PERS_KEY).param(13, label(in)));
            break;
        case FREE:
            cmd(Command(4, EC, OSE_PKEY_FREE).key_handle(pick(in, keys, 8)));
            break;
        case CIPHER_KEY: {
            Bytes context = made_handle(cmd(Command(2, AES_256_CBC, 1).integer(1)));
            Response made = cmd(Command(2, AES_256_CBC, 9).handle(context).integer(OSE_CIPH_CTRL_GENERATE_PERSISTENT_KEY));
            if (made.answer == 0 && made.params.size() == 2)
                refs.push_back(made.params[1].second);
            cmd(Command(2, AES_256_CBC, 5).handle(context));
            break;
        }
        case CIPHER_DELETE:
        case CIPHER_USE: {
            bool use = step == CIPHER_USE;
            size_t i = in.byte();
            Bytes ref = i < refs.size() ? refs[i] : reference_of(in.take(8));
            Bytes context = made_handle(cmd(use ? Command(2, AES_256_CBC, 1).integer(1).key(ref + Bytes(16, 0)).iv(Bytes(16, 7))
                                                : Command(2, AES_256_CBC, 1).integer(1)));
            if (use)
                cmd(Command(2, AES_256_CBC, 6).handle(context).integer(0).data(Bytes(16, 0x42)));
            else
                cmd(Command(2, AES_256_CBC, 9).handle(context).integer(OSE_CIPH_CTRL_DELETE_PERSISTENT_KEY).key(ref));
            cmd(Command(2, AES_256_CBC, 5).handle(context));
            break;
        }
        case NW_FORMAT: {
            Bytes request{sizeof format_password - 1, 0};
            request.insert(request.end(), format_password, format_password + sizeof format_password - 1);
            normal_world(8, request);
            break;
        }
        case NW_REQUEST: {
            uint32_t command = in.byte() % 13;
            normal_world(command, in.take(in.byte()));
            break;
        }
        case CUT:
            write_budget = in.byte();
            break;
        case RESTART:
            start_again(keys, refs);
            break;
        default:
            break;
        }
    }
    if (std::getenv("FUZZ_CONSOLE")) // what the programs logged, to follow an input by hand
        std::fputs(secure_stubs::console().c_str(), stderr);
    // What the input left is let go, so that the leak check finds nothing held between inputs.
    close_session(0);
    ssto_service_init(ree);
    return secure_stubs::end_of_input();
}
