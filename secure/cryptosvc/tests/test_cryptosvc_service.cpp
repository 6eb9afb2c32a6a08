// cryptosvc as a running service, reached the whole way from the normal world (nsbridge) through
// reebridge: digests of every algorithm equal OpenSSL's, SHAKE gives the length chosen; with
// securestore beside it, persistent cipher and EC keys live across restarts, and a power cut at
// any sector of their creation or deletion leaves all or nothing. Built a second time on a board
// without a true random source, where the start-up's seeding fails.
#include "cryptosvc_service.h"

#include "kernel.h"
#include "securelogger_fixture.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using namespace cryptosvc_test;

namespace {

constexpr size_t PAGES = 64;
constexpr uint16_t SESSION_PAGES = 32;  // room for the longest SHAKE output

#ifndef CRYPTOSVC_NO_RANDOM

std::string state_dir;

constexpr uint8_t AES_256_CBC = 0x22, EC = 0x01;
enum : uint8_t { CIPHER_INIT = 1, CIPHER_DO = 6, CIPHER_CTRL = 9, PUB_ENCODE = 33, PRIV_DECODE = 36 };
enum : uint8_t { PKEY_FREE = 49, PERS_STORE = 61, PERS_LOAD = 62, PERS_DELETE = 63 };
constexpr int32_t GENERATE_PERSISTENT_KEY = 48, DELETE_PERSISTENT_KEY = 49;
constexpr size_t PERSISTENT_KEYS_MAX = 32;

Bytes label(const std::string &s) { return bytes(s) + Bytes{0}; }

using EcKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// cryptosvc with securestore on images of its own; every start sends the maintenance command,
// which formats a new medium and sets the asset store up (recovering what a cut left).
struct StoredService : ::testing::Test {
    SecureStoreWorld world{state_dir};
    ServiceRoad road;
    const Bytes iv = Bytes(16, 0x49), plain = bytes("forty-eight bytes of plain text, three blocks!!!");

    void SetUp() override
    {
        world.create_images();
        road.world = &world;
        ASSERT_EQ(start(), 0) << "the maintenance formats a new medium";
    }
    void TearDown() override
    {
        road.stop();
        world.remove();
        world.remove(".before");
    }
    // The secure side anew on the same images; the maintenance command's status (-1: no answer).
    int start(const std::vector<std::string> &faults = {})
    {
        drain_pipe(secure_logger.out); // what the logger wrote is dropped
        if (road.start(PAGES, faults) != 0 || road.open_session(SESSION_PAGES) != 0)
            return -1;
        Response r = send(Command(255, 0, 1));
        return r.answer == 0 ? static_cast<int>(r.status) : -1;
    }
    int restart(const std::vector<std::string> &faults = {})
    {
        road.stop();
        return start(faults);
    }
    Response send(const Command &c) { return road.send(c); }

    // Cipher keys: a context of AES-256-CBC, control 48 on it, and encryption under a reference.
    Bytes cipher_context(const Bytes &key = {})
    {
        Command c(2, AES_256_CBC, CIPHER_INIT);
        c.integer(1);
        if (!key.empty())
            c.key(key).iv(iv);
        Response r = send(c);
        return r.status == 0 && r.params.size() == 1 ? r.handle() : Bytes();
    }
    Response control(int32_t type, const Bytes &ref = {})
    {
        Command c(2, AES_256_CBC, CIPHER_CTRL);
        c.handle(cipher_context()).integer(type);
        if (!ref.empty())
            c.key(ref);
        return send(c);
    }
    Bytes generate_key()
    {
        Response r = control(GENERATE_PERSISTENT_KEY);
        return r.status == 0 && r.params.size() == 2 ? r.payload(1) : Bytes();
    }
    // The ciphertext of plain under the stored key; empty when the key cannot be used.
    Bytes encrypt(const Bytes &ref)
    {
        Bytes h = cipher_context(ref + Bytes(16, 0));
        if (h.empty())
            return {};
        Response update = send(Command(2, AES_256_CBC, CIPHER_DO).handle(h).integer(0).data(plain));
        Response final = send(Command(2, AES_256_CBC, CIPHER_DO).handle(h).integer(0));
        if (update.status != 0 || final.status != 0)
            return {};
        return (update.params.empty() ? Bytes() : update.payload(0)) + (final.params.empty() ? Bytes() : final.payload(0));
    }

    // EC keys: imported from OpenSSL's, stored under labels, loaded back as their public key.
    uint32_t store(const EVP_PKEY *key, const std::string &name)
    {
        PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(key);
        Bytes p8 = encoded([info](uint8_t **at) { return i2d_PKCS8_PRIV_KEY_INFO(info, at); });
        PKCS8_PRIV_KEY_INFO_free(info);
        Response imported = send(Command(4, EC, PRIV_DECODE).param(9, p8));
        if (imported.status != 0)
            return imported.status;
        uint32_t status = send(Command(4, EC, PERS_STORE).key_handle(imported.handle()).param(13, label(name))).status;
        send(Command(4, EC, PKEY_FREE).key_handle(imported.handle()));
        return status;
    }
    // The SPKI of the key stored under the label; empty when it cannot be loaded.
    Bytes load(const std::string &name)
    {
        Response loaded = send(Command(4, EC, PERS_LOAD).param(13, label(name)));
        if (loaded.status != 0)
            return {};
        Response spki = send(Command(4, EC, PUB_ENCODE).key_handle(loaded.handle()));
        send(Command(4, EC, PKEY_FREE).key_handle(loaded.handle()));
        return spki.status == 0 ? spki.payload(0) : Bytes();
    }
    uint32_t remove(const std::string &name) { return send(Command(4, EC, PERS_DELETE).param(13, label(name))).status; }

    // A power cut after k sectors of everything written from a start on (the start's recovery
    // and compaction included), for k from none up to past the last one the change writes: after
    // the next start check(complete) must find the state before or after it. The cut points are
    // a bisection for that last sector, so they gather where the commit lies, and a few spread.
    void sweep(const char *what, const std::function<bool()> &change, const std::function<bool(bool)> &check)
    {
        road.stop();
        world.keep(".before");
        unsigned runs = 0, violations = 0;
        auto cut_after = [&](uint32_t k) {
            world.bring_back(".before");
            bool complete = start({"--stop-after", std::to_string(k)}) == 0 && change();
            bool whole = restart() == 0 && check(complete);
            EXPECT_TRUE(whole) << what << ": cut after " << k << " sectors, change " << (complete ? "" : "not ")
                               << "complete";
            ++runs;
            violations += !whole;
            road.stop();
            return complete;
        };
        uint32_t done = 512, not_done = 0; // the changes here write about 200 sectors
        ASSERT_TRUE(cut_after(done)) << what;
        EXPECT_FALSE(cut_after(not_done)) << what;
        while (done - not_done > 1) {
            uint32_t k = (done + not_done) / 2;
            (cut_after(k) ? done : not_done) = k;
        }
        for (uint32_t k : {done / 3, 2 * done / 3})
            EXPECT_FALSE(cut_after(k)) << what;
        std::printf("%s: cut after 0 to %u sectors (%u cuts, the last unfinished at %u): %u violations\n", what, done,
                    runs, not_done, violations);
        ASSERT_EQ(start(), 0);
    }
};

Bytes reference(const char *name, const Bytes &data, size_t xof_length)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    Bytes out(xof_length ? xof_length : static_cast<size_t>(EVP_MD_get_size(md)));
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, md, nullptr);
    EVP_DigestUpdate(c, data.data(), data.size());
    unsigned int n = 0;
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)
        EVP_DigestFinalXOF(c, out.data(), out.size());
    else
        EVP_DigestFinal_ex(c, out.data(), &n);
    EVP_MD_CTX_free(c);
    EVP_MD_free(md);
    return out;
}

Bytes cipher_reference(const Bytes &key, const Bytes &iv, const Bytes &data)
{
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

TEST_F(StoredService, DigestsEqualOpenSSLs)
{
    const struct {
        uint8_t id;
        const char *name;
        int32_t xof_length;  // 0: the digest's own size
    } cases[] = {
        {0x01, "MD5", 0},      {0x10, "SHA1", 0},       {0x20, "SHA224", 0},     {0x21, "SHA256", 0},
        {0x22, "SHA384", 0},   {0x23, "SHA512", 0},     {0x24, "SHA512-224", 0}, {0x25, "SHA512-256", 0},
        {0x30, "SHA3-224", 0}, {0x31, "SHA3-256", 0},   {0x32, "SHA3-384", 0},   {0x33, "SHA3-512", 0},
        {0x34, "SHAKE128", 0}, {0x35, "SHAKE256", 0},   {0x34, "SHAKE128", 1},   {0x35, "SHAKE256", 100},
        {0x35, "SHAKE256", 65536},
    };
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 5);
    for (const auto &c : cases) {
        Response init = send(Command(1, c.id, 1));
        ASSERT_EQ(init.status, 0u) << c.name;
        ASSERT_EQ(init.params.size(), 1u) << c.name;
        Bytes h = init.params[0].second;
        EXPECT_EQ(send(Command(1, c.id, 2).handle(h).data(data)).status, 0u) << c.name;
        if (c.xof_length) {
            EXPECT_EQ(send(Command(1, c.id, 9).handle(h).integer(3).integer(c.xof_length)).status, 0u) << c.name;
        }
        Response final = send(Command(1, c.id, 3).handle(h));
        ASSERT_EQ(final.status, 0u) << c.name;
        ASSERT_EQ(final.params.size(), 1u) << c.name;
        EXPECT_EQ(final.params[0].second, reference(c.name, data, static_cast<size_t>(c.xof_length)))
            << c.name << " " << c.xof_length;
        EXPECT_EQ(send(Command(1, c.id, 5).handle(h)).status, 0u) << c.name;
    }
}

TEST_F(StoredService, PersistentKeysLiveAcrossRestartsUntilDeleted)
{
    Bytes ref = generate_key();
    ASSERT_EQ(ref.size(), 16u);
    Bytes ciphertext = encrypt(ref);
    ASSERT_EQ(ciphertext.size(), 48u + 16u);
    EcKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Bytes spki = encoded([&key](uint8_t **at) { return i2d_PUBKEY(key.get(), at); });
    ASSERT_EQ(store(key.get(), "gateway identity"), 0u);

    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(encrypt(ref), ciphertext) << "the same key after a restart";
    EXPECT_EQ(load("gateway identity"), spki);
    EXPECT_EQ(control(DELETE_PERSISTENT_KEY, ref).status, 0u);
    EXPECT_EQ(control(DELETE_PERSISTENT_KEY, ref).status, 200u) << "deleted once";
    EXPECT_EQ(remove("gateway identity"), 0u);

    ASSERT_EQ(restart(), 0);
    EXPECT_TRUE(encrypt(ref).empty());
    EXPECT_TRUE(load("gateway identity").empty());
    // The table holds 32 labels; a 33rd store is refused and leaves nothing behind.
    for (size_t i = 0; i < PERSISTENT_KEYS_MAX; ++i)
        ASSERT_EQ(store(key.get(), "key " + std::to_string(i)), 0u) << i;
    EXPECT_EQ(store(key.get(), "one too many"), 200u);
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(load("key 31"), spki);
    EXPECT_TRUE(load("one too many").empty());
    EXPECT_EQ(remove("key 0"), 0u);
    EXPECT_EQ(store(key.get(), "one too many"), 0u) << "room again";
}

TEST_F(StoredService, PowerCutsWhileCipherKeysAreMadeAndDeleted)
{
    // Free blocks are taken in index order: keys 0 and 3 share the first data slot. Deleting key 0
    // leaves a hole there that each start compacts by moving key 3, under the cut too.
    std::vector<Bytes> refs;
    for (int i = 0; i < 4; ++i)
        refs.push_back(generate_key());
    const Bytes moved = refs[3], moved_ciphertext = encrypt(moved);
    ASSERT_EQ(moved_ciphertext.size(), 64u);
    ASSERT_EQ(control(DELETE_PERSISTENT_KEY, refs[0]).status, 0u);
    Bytes made, ciphertext;
    sweep(
        "control 48",
        [&] {
            made = generate_key();
            ciphertext = encrypt(made);
            return made.size() == 16 && ciphertext.size() == 64;
        },
        [&](bool complete) {
            // Unfinished: nothing the client holds names a key. Either way the store takes a new one.
            return encrypt(moved) == moved_ciphertext && (!complete || encrypt(made) == ciphertext) &&
                   !generate_key().empty();
        });
    Bytes ref = generate_key();
    Bytes before = encrypt(ref);
    ASSERT_EQ(before.size(), 64u);
    sweep(
        "control 49", [&] { return control(DELETE_PERSISTENT_KEY, ref).status == 0; },
        [&](bool complete) {
            Bytes now = encrypt(ref);
            bool kept = now == before, gone = now.empty() && control(DELETE_PERSISTENT_KEY, ref).status == 200;
            return encrypt(moved) == moved_ciphertext && (complete ? gone : kept || gone);
        });
}

TEST_F(StoredService, APowerCutWhileAnEcKeyIsDeletedLeavesNoStuckLabel)
{
    std::map<std::string, EcKey> keys;
    std::map<std::string, Bytes> spki;
    for (const char *name : {"zero", "first", "second", "third"}) {
        keys.emplace(name, EcKey(EVP_EC_gen("P-256"), EVP_PKEY_free));
        EVP_PKEY *k = keys.at(name).get();
        spki[name] = encoded([k](uint8_t **at) { return i2d_PUBKEY(k, at); });
        ASSERT_EQ(store(k, name), 0u) << name;
    }
    // The records of "zero" and "third" share a data slot (the table takes the first): the hole
    // "zero" leaves is compacted at each start, under the cut too.
    ASSERT_EQ(remove("zero"), 0u);
    sweep(
        "EC key deletion", [&] { return remove("second") == 0; },
        [&](bool complete) {
            if (load("first") != spki["first"] || load("third") != spki["third"])
                return false;
            Bytes now = load("second");
            if (now == spki["second"])
                return !complete;
            // Gone, or a label whose record went first: either way the label can be taken again.
            (void)remove("second");
            return now.empty() && store(keys.at("zero").get(), "second") == 0 && load("second") == spki["zero"];
        });
}

// securestore killed (SIGKILL) while cryptosvc makes persistent keys, and started again as
// secureworld does: cryptosvc finds the new process by its name and serves again without a
// restart of its own, every key made before or after still works, and the normal world's session
// opened on the store before it was killed is answered with 19 instead of never.
TEST_F(StoredService, AStoreKilledUnderLoadAndStartedAgainServesAgain)
{
    std::vector<Bytes> refs;
    std::atomic<int> made{0};
    constexpr int KILL_AT = 3, KEYS = 12;
    pid_t killed = world.store.pid;
    std::thread killer([&] {
        // An event, not a time: the kill lands while the next keys are being made.
        while (made.load() < KILL_AT)
            std::this_thread::yield();
        kill(killed, SIGKILL);
    });
    int refused = 0;
    for (int i = 0; i < KEYS; ++i) {
        Bytes ref = generate_key();
        if (ref.empty())
            ++refused; // the request that met the dead store, and any while it was down
        else
            refs.push_back(ref);
        made.store(i + 1);
        if (i + 1 == KILL_AT + 2) {
            killer.join();
            ASSERT_EQ(waitpid(killed, nullptr, 0), killed);
            world.store.pid = -1;
            world.store.stop();
            uint64_t store = 0;
            world.store.start({SECURESTORE_PATH}, "", {"SECURE_PROCESS_NAME=ssto"});
            for (int tries = 0; tries < 6000 && (kernel_lookup("ssto", &store) != 0 || !store); ++tries)
                usleep(5000);
            ASSERT_NE(store, 0u) << "the store did not come back";
        }
    }
    if (killer.joinable())
        killer.join();
    std::printf("%zu keys made, %d refused while the store was down\n", refs.size(), refused);
    EXPECT_LE(refused, 2) << "only requests that met the store down may fail";
    for (int i = 0; i < 3; ++i) {
        Bytes ref = generate_key();
        ASSERT_EQ(ref.size(), 16u) << "the store is back: every key is made";
        refs.push_back(ref);
    }
    for (const Bytes &ref : refs)
        EXPECT_EQ(encrypt(ref).size(), 64u) << "a key made before or after the kill";

    uint32_t result = 0;
    ASSERT_EQ(nsbridge_request(&road.ns, ServiceRoad::STORE_SESSION, 1, SERVICE_WAIT_US, &result), 0)
        << "a request on the store's session from before the kill is answered";
    EXPECT_EQ(result, 19u);
}

// Contexts belong to the session that made them. A client takes digest contexts until it is
// refused: its share, and the out-of-resources answer past it. Clients on eight sessions together
// take them all; once their sessions are closed (as the normal world's driver closes those of a
// client that ends or dies), a later client gets a digest, a cipher and an EC key.
TEST_F(StoredService, AClosedSessionsContextsAreFreedAndNoSessionTakesThemAll)
{
    constexpr uint8_t FIRST = 2, LAST = 9; // eight sessions beside the first and securestore's
    int taken = 0;
    for (uint8_t s = FIRST; s <= LAST; ++s) {
        ASSERT_EQ(road.open_more(s), 0) << int(s);
        int mine = 0;
        for (; mine <= AM_CTX_MAX; ++mine) {
            Response r = road.send_more(s, Command(1, 0x21, 1));
            if (r.status != 0) {
                EXPECT_EQ(r.answer, 200);
                EXPECT_EQ(r.status, 200u);
                break;
            }
        }
        EXPECT_EQ(mine, AM_CTX_OWNER_SHARE) << "session " << int(s) << " holds its share, no more";
        taken += mine;
    }
    ASSERT_EQ(taken, AM_CTX_MAX);
    EXPECT_EQ(send(Command(1, 0x21, 1)).status, 200u) << "all taken";
    read_logger_until("Too many registered contexts (256, at most 256)");

    for (uint8_t s = FIRST; s <= LAST; ++s)
        ASSERT_EQ(road.close_more(s), 0) << int(s);
    Response digest = send(Command(1, 0x21, 1));
    EXPECT_EQ(digest.status, 0u) << "a digest";
    Bytes h = cipher_context(Bytes(32, 0x6B));
    EXPECT_FALSE(h.empty()) << "a cipher";
    Response ctx = send(Command(4, EC, 1));
    ASSERT_EQ(ctx.status, 0u);
    EXPECT_EQ(send(Command(4, EC, 14).handle(ctx.handle())).status, 0u);
    EXPECT_EQ(send(Command(4, EC, 9).handle(ctx.handle()).integer(4097).integer(415)).status, 0u);
    Response key = send(Command(4, EC, 15).handle(ctx.handle()));
    EXPECT_EQ(key.status, 0u) << "an EC key";
    read_logger_until("Session 9 closed: 32 context(s) released");
}

// The normal world formats securestore (its right, through its own session on the store) while
// cryptosvc runs: what was stored goes, and the next maintenance command sets the asset manager up
// on the empty store, after which keys are stored and loaded again without a restart.
TEST_F(StoredService, AfterTheNormalWorldFormatsTheStoreTheMaintenanceSetsItUpAgain)
{
    EcKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Bytes spki = encoded([&key](uint8_t **at) { return i2d_PUBKEY(key.get(), at); });
    ASSERT_EQ(store(key.get(), "before"), 0u);
    Bytes ref = generate_key();
    ASSERT_EQ(ref.size(), 16u);

    const Bytes password = bytes("QRM-Lintel PKWD?");
    Bytes format{static_cast<uint8_t>(password.size()), 0};
    format.insert(format.end(), password.begin(), password.end());
    uint8_t *store_page = nsbridge_page(&road.ns, static_cast<uint32_t>(PAGES) - road.store_pages);
    std::memcpy(store_page, format.data(), format.size());
    uint32_t formatted = 1;
    ASSERT_EQ(nsbridge_request(&road.ns, ServiceRoad::STORE_SESSION, 8, SERVICE_WAIT_US, &formatted), 0);
    ASSERT_EQ(formatted, 0u) << "the normal world's format";

    drain_pipe(secure_logger.out);
    Response maintenance = send(Command(255, 0, 1));
    EXPECT_EQ(maintenance.status, 0u);
    read_logger_until("The storage was formatted: the asset manager is set up again");
    EXPECT_TRUE(load("before").empty()) << "gone with the format";
    EXPECT_TRUE(encrypt(ref).empty()) << "gone with the format";
    EXPECT_EQ(store(key.get(), "after"), 0u);
    EXPECT_EQ(load("after"), spki);
    EXPECT_EQ(encrypt(generate_key()).size(), 64u);
    EXPECT_EQ(send(Command(255, 0, 1)).status, 0u) << "nothing changed since";
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(load("after"), spki) << "kept across a restart";
}

// The places in a process's memory that hold the bytes: its private writable mappings (heap,
// data, stacks), read through /proc as its parent may.
std::vector<std::string> copies_in(pid_t pid, const Bytes &secret)
{
    std::vector<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0);
    std::string line;
    while (mem >= 0 && std::getline(maps, line)) {
        unsigned long from = 0, to = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, perms) != 3 || std::string(perms) != "rw-p" ||
            to - from > (64ul << 20)) // the sanitizer's shadow and reserved ranges, never the heap's chunks
            continue;
        std::vector<uint8_t> bytes(to - from);
        if (pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(from)) != static_cast<ssize_t>(bytes.size()))
            continue;
        for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), secret.begin(), secret.end())) != bytes.end(); ++at)
            found.push_back(line);
    }
    if (mem >= 0)
        close(mem);
    return found;
}

// A private key imported and freed, stored under a label, loaded and deleted: nothing of cryptosvc's
// memory holds its scalar afterwards (the sanitizer build keeps freed blocks as they were left,
// so a block freed unwiped is found).
TEST_F(StoredService, AFreedPrivateKeyLeavesNoCopyOfItsScalar)
{
    EcKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    BIGNUM *d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "priv", &d), 1);
    Bytes scalar(32);
    ASSERT_EQ(BN_bn2binpad(d, scalar.data(), static_cast<int>(scalar.size())), 32);
    BN_clear_free(d);
    ASSERT_TRUE(copies_in(road.cryptosvc.pid, scalar).empty()) << "not there before";

    PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(key.get());
    Bytes p8 = encoded([info](uint8_t **at) { return i2d_PKCS8_PRIV_KEY_INFO(info, at); });
    PKCS8_PRIV_KEY_INFO_free(info);
    Response imported = send(Command(4, EC, PRIV_DECODE).param(9, p8));
    ASSERT_EQ(imported.status, 0u);
    ASSERT_EQ(send(Command(4, EC, PKEY_FREE).key_handle(imported.handle())).status, 0u);
    ASSERT_EQ(store(key.get(), "wiped"), 0u);
    ASSERT_FALSE(load("wiped").empty());
    ASSERT_EQ(remove("wiped"), 0u);
    std::memset(road.area(), 0, road.area_size); // the client's own copy

    std::vector<std::string> found = copies_in(road.cryptosvc.pid, scalar);
    EXPECT_TRUE(found.empty()) << found.size() << " copies, the first in " << (found.empty() ? "" : found[0]);
}

// A normal world that rewrites its own window while cryptosvc works on it. For as long as each
// request is under way a thread flips two words of the session's page (offset 12: a command's
// data size, a response's parameter count; offset 16: a command's first parameter header, a
// response's data size) between the command's own values and 0x7FFF0000, each at its own pace.
// Requests of every family run (random bytes, SHA-256, AES-128-CTR with a control, EC keys): each
// answer is the right one or a refusal, and cryptosvc lives on. A service that read a word of the
// window twice would find a bound checked against one value and used with the other.
class WindowFlipper {
public:
    explicit WindowFlipper(uint8_t *page) : page_(page), thread_([this] { run(); }) {}
    ~WindowFlipper()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    WindowFlipper(const WindowFlipper &) = delete;
    WindowFlipper &operator=(const WindowFlipper &) = delete;

    // Flips from now on, between the values the page holds now and the hostile one.
    void arm()
    {
        real12_ = get32(page_ + 12);
        real16_ = get32(page_ + 16);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            armed_ = true;
        }
        wake_.notify_one();
    }
    // Stops flipping; on return the page is left alone.
    void disarm()
    {
        armed_ = false;
        while (flipping_)
            std::this_thread::yield();
    }
    uint64_t flips() const { return flips_; }

private:
    static constexpr uint32_t HOSTILE = 0x7FFF0000;
    void store(size_t at, uint32_t value) { __atomic_store_n(reinterpret_cast<uint32_t *>(page_ + at), value, __ATOMIC_RELAXED); }
    void run()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return armed_.load() || stop_; });
                if (stop_)
                    return;
            }
            flipping_ = true; // then armed_ is read again: disarm() sees one or the other
            for (uint32_t i = 0; armed_; ++i) {
                store(12, i & 1 ? HOSTILE : real12_);
                store(16, i & 2 ? HOSTILE : real16_);
                ++flips_;
            }
            flipping_ = false;
        }
    }

    uint8_t *page_;
    uint32_t real12_ = 0, real16_ = 0;
    std::atomic<bool> armed_{false}, flipping_{false};
    std::atomic<uint64_t> flips_{0};
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

struct FlippedWindow : StoredService {
    static constexpr int REQUESTS = 10000;
    std::unique_ptr<WindowFlipper> flipper;
    int requests = 0, right = 0, refused = 0;
    std::string said; // the tail of what the secure world logged

    // One request with the window flipped under it: the answer, and the parameters read from
    // behind the header (the words at 12 and 16 are the flipper's by the time they are read):
    // as many as expected, when the answer is 0.
    Response flipped(const Command &c, size_t expected_params)
    {
        Bytes wire = c.wire();
        std::memcpy(road.area(), wire.data(), wire.size());
        flipper->arm();
        Response r = road.request_raw();
        flipper->disarm();
        ++requests;
        const uint8_t *a = road.area();
        r.cmd_id.assign(a, a + 4);
        r.status = get32(a + 8);
        size_t at = 20;
        for (size_t i = 0; r.answer == 0 && i < expected_params && at + 5 <= road.area_size; ++i) {
            uint32_t length = get32(a + at + 1);
            if (length > road.area_size - at - 5)
                break;
            r.params.emplace_back(a[at], Bytes(a + at + 5, a + at + 5 + length));
            at += 5 + length;
        }
        return r;
    }
    // Right (answer 0, status 0, the command's identifier, the parameters check() accepts), or
    // refused (answer 200): true when right. Anything else fails the test.
    bool judge(const Response &r, const Command &c, const std::function<bool(const Response &)> &check = {})
    {
        if (r.answer == 200) { // a command garbled before its copy, refused before or with a response
            ++refused;
            return false;
        }
        EXPECT_EQ(r.answer, 0) << "request " << requests << ": " << drain_pipe_text(road.cryptosvc.err)
                               << "\nthe last lines logged: " << said << drain_pipe_text(secure_logger.out);
        bool good = r.answer == 0 && r.status == 0 && r.cmd_id == Bytes({c.family, c.algo, c.flags, c.op}) &&
                    (!check || check(r));
        EXPECT_TRUE(good) << "request " << requests << " family " << int(c.family) << " op " << int(c.op);
        right += good;
        return good;
    }
    bool ask(const Command &c, size_t params, const std::function<bool(const Response &)> &check = {})
    {
        return judge(flipped(c, params), c, check);
    }
    // What a refused cleanup left: freed without flips, so that the session's share stays free.
    void tidy(const Command &c)
    {
        Response r = send(c);
        EXPECT_EQ(r.status, 0u) << "family " << int(c.family) << " op " << int(c.op);
    }
    static std::string drain_pipe_text(int fd)
    {
        std::string text;
        char buffer[4096];
        pollfd p{fd, POLLIN, 0};
        while (fd >= 0 && poll(&p, 1, 0) == 1) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
};

TEST_F(FlippedWindow, EveryAnswerIsRightOrARefusalAndTheServiceLivesOn)
{
    constexpr uint8_t SHA256 = 0x21, AES_128_CTR = 0x09;
    enum : uint8_t { KEYGEN_INIT = 14, KEYGEN = 15, PKEY_CTRL = 9, PKEY_CLEANUP = 5 };
    constexpr int32_t CTRL_CURVE = 4097, P256 = 415;
    const Bytes key(16, 0x4B), ctr_iv(16, 0x1F);
    flipper = std::make_unique<WindowFlipper>(road.area());
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; requests < REQUESTS && !HasFailure(); ++round) {
        // The refusals' log lines are read as they come: a full pipe would stop the logger, and
        // with it every program that writes to its console.
        said = (said + drain_pipe_text(secure_logger.out));
        if (said.size() > 4096)
            said.erase(0, said.size() - 4096);
        Bytes data(64 + round % 200);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(round * 7 + i);

        ask(Command(3, 0, 11).integer(32), 1, [](const Response &r) {
            return r.params.size() == 1 && r.params[0].first == 2 && r.payload(0).size() == 32;
        });

        Command init(1, SHA256, 1);
        Response h = flipped(init, 1);
        if (judge(h, init, [](const Response &r) { return r.params.size() == 1 && r.payload(0).size() == 8; })) {
            const Bytes dh = h.payload(0);
            bool fed = ask(Command(1, SHA256, 2).handle(dh).data(data), 0);
            const Bytes digest = reference("SHA256", fed ? data : Bytes(), 0);
            ask(Command(1, SHA256, 3).handle(dh), 1,
                [&](const Response &r) { return r.params.size() == 1 && r.params[0].first == 3 && r.payload(0) == digest; });
            if (!ask(Command(1, SHA256, 5).handle(dh), 0))
                tidy(Command(1, SHA256, 5).handle(dh));
        }

        Command cinit = Command(2, AES_128_CTR, 1).integer(1).key(key).iv(ctr_iv);
        Response c = flipped(cinit, 1);
        if (judge(c, cinit, [](const Response &r) { return r.params.size() == 1 && r.payload(0).size() == 8; })) {
            const Bytes ch = c.payload(0);
            const Bytes expected = cipher_reference(key, ctr_iv, data);
            ask(Command(2, AES_128_CTR, 6).handle(ch).integer(0).data(data), 1,
                [&](const Response &r) { return r.params.size() == 1 && r.params[0].first == 2 && r.payload(0) == expected; });
            ask(Command(2, AES_128_CTR, 9).handle(ch).integer(EVP_CTRL_RAND_KEY), 2, [](const Response &r) {
                return r.params.size() == 2 && r.params[1].first == 7 && r.payload(1).size() == 16;
            });
            if (!ask(Command(2, AES_128_CTR, 5).handle(ch), 0))
                tidy(Command(2, AES_128_CTR, 5).handle(ch));
        }

        if (round % 8 != 0)
            continue;
        // An EC key made and shown: context, key generation on P-256, the public key's encoding.
        Command pinit(4, EC, 1);
        Response p = flipped(pinit, 1);
        if (!judge(p, pinit, [](const Response &r) { return r.params.size() == 1 && r.payload(0).size() == 8; }))
            continue;
        const Bytes ph = p.payload(0);
        Bytes kh;
        if (ask(Command(4, EC, KEYGEN_INIT).handle(ph), 0) &&
            ask(Command(4, EC, PKEY_CTRL).handle(ph).integer(CTRL_CURVE).integer(P256), 1)) {
            Response k = flipped(Command(4, EC, KEYGEN).handle(ph), 1);
            if (judge(k, Command(4, EC, KEYGEN).handle(ph),
                      [](const Response &r) { return r.params.size() == 1 && r.params[0].first == 10; }))
                kh = k.payload(0);
        }
        if (!kh.empty()) {
            ask(Command(4, EC, PUB_ENCODE).key_handle(kh), 1, [](const Response &r) {
                if (r.params.size() != 1)
                    return false;
                const uint8_t *at = r.payload(0).data();
                EcKey spki(d2i_PUBKEY(nullptr, &at, static_cast<long>(r.payload(0).size())), EVP_PKEY_free);
                return spki && EVP_PKEY_get_bits(spki.get()) == 256;
            });
            if (!ask(Command(4, EC, PKEY_FREE).key_handle(kh), 0))
                tidy(Command(4, EC, PKEY_FREE).key_handle(kh));
        }
        if (!ask(Command(4, EC, PKEY_CLEANUP).handle(ph), 0))
            tidy(Command(4, EC, PKEY_CLEANUP).handle(ph));
    }
    const unsigned long long flips = flipper->flips();
    flipper.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%d requests under a flipped window: %d right, %d refused (%llu flips, %.1f s)\n", requests, right,
                refused, flips, seconds);
    EXPECT_GT(right, 0);
    EXPECT_GT(refused, 0) << "the flips reached cryptosvc";
    EXPECT_EQ(kill(road.cryptosvc.pid, 0), 0) << "cryptosvc lives on";
    Response after = send(Command(1, 0x21, 1));
    EXPECT_EQ(after.status, 0u) << "and serves";
    if (after.status == 0)
        send(Command(1, 0x21, 5).handle(after.handle()));
}

// Without securestore ("ssto" is not found) the maintenance command fails, and so does every
// command that needs a handle.
TEST(StorelessService, TheMaintenanceFailsAndSaysWhy)
{
    ServiceRoad road;
    ASSERT_EQ(road.start(PAGES), 0);
    ASSERT_EQ(road.open_session(SESSION_PAGES), 0);
    Response r = road.send(Command(255, 0, 1));
    EXPECT_EQ(r.answer, 200);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(road.send(Command(1, 0x21, 1)).status, 200u) << "no handle generator";
    std::string said = read_logger_until("OSE maintenance command failed (200)");
    EXPECT_NE(said.find("SSTO seems not initialized. Error received: 19"), std::string::npos) << said;
    road.stop();
}

// securestore named after cryptosvc's first request needed it (a world starting, or the store
// starting again): the failure then is not kept, and the next request finds the store.
TEST(StorelessService, AStoreThatComesLaterIsFoundByTheNextRequest)
{
    SecureStoreWorld world{state_dir};
    ServiceRoad road;
    ASSERT_EQ(road.start(PAGES), 0);
    ASSERT_EQ(road.open_session(SESSION_PAGES), 0);
    EXPECT_EQ(road.send(Command(255, 0, 1)).status, 200u) << "no store yet";
    read_logger_until("OSE maintenance command failed (200)");

    world.create_images();
    world.start_mmc();
    road.world = &world;
    world.start_store(&road.ns, ServiceRoad::STORE_SESSION, PAGES - road.store_pages, road.store_pages);
    EXPECT_EQ(road.send(Command(255, 0, 1)).status, 0u) << "the maintenance formats the new medium";
    road.stop();
    world.remove();
}
#else
struct Service : ::testing::Test {
    ServiceRoad road;

    void SetUp() override { ASSERT_EQ(road.start(PAGES), 0); }
    void TearDown() override { road.stop(); }
    Response send(const Command &c) { return road.send(c); }
};

TEST_F(Service, WithoutATrueRandomSourceTheStartUpFails)
{
    EXPECT_EQ(road.cryptosvc.wait_exit() >> 8, 200);
    std::string said = read_logger_until("openssl_engine service terminated");
    EXPECT_NE(said.find("failed to obtain true random seed from monitor (38)"), std::string::npos) << said;
    EXPECT_NE(said.find("Could not properly seed the PRNG (200)"), std::string::npos) << said;
    EXPECT_NE(said.find("starting openssl_engine (OSE) application... (pid=0x"), std::string::npos)
        << "information lines of OSE print: " << said;
}
#endif

}  // namespace

int main(int argc, char **argv)
{
#ifdef CRYPTOSVC_NO_RANDOM
    return securelogger_fixture::main_with_logger(argc, argv, {"--no-random"});
#else
    char dir[] = "/tmp/cryptosvc-test-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    state_dir = dir;
    std::string words = write_device_words(state_dir);
    int status = securelogger_fixture::main_with_logger(argc, argv, {"--device-words", words});
    unlink(words.c_str());
    rmdir(dir);
    return status;
#endif
}
