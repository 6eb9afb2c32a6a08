// The frame's answers to requests, the copy-out of the command, the RNG family, and the context
// registry's handles, kinds and bound.
#include "am_context.h"
#include "cryptosvc_test.h"
#include "ose_pkey_pers_keys.h"
#include "secure_stubs.h"
#include "setup.h"

#include <malloc.h>

#include <gtest/gtest.h>

using namespace cryptosvc_test;

namespace {

// Before any generator is installed no handle can be made (this test runs first in this
// program, and no other test installs a generator before it).
TEST(Registry, NoHandleBeforeTheGeneratorIsInstalled)
{
    int data = 0;
    const uint8_t *handle = nullptr;
    secure_stubs::clear_console();
    // With a null handle the registry has to make one, and without a generator it refuses with
    // 200. The digest INIT below meets the same refusal and reports it as status 200.
    EXPECT_EQ(am_ctx_register_transient(&handle, &data, 0, AM_CTX_KIND_DIGEST), 200);
    EXPECT_NE(secure_stubs::console().find("No mean to generate handles have been provided"), std::string::npos);
    EXPECT_EQ(run(Command(1, 0x21, 1)).status, 200u);
}

struct WindowCase {
    const char *what;
    uint32_t command;
    size_t window, offset, size;
    int answer;
    const char *logged;
};

// The first two commands are answered before the range is looked at: offset 500 lies far outside
// the 100 bytes and still gives 0. At offset 40, 60 bytes remain, so 61 is refused. SIZE_MAX - 20
// added to 40 would wrap to 19 and pass a test of the sum against 100, which is why the size is
// compared with what remains. An area of 19 bytes is one short of a response header.
const WindowCase window_cases[] = {
    {"session closed", 0xFFFFFFFF, 100, 500, 500, 0, ""},
    {"nothing pending", 0xFFFFFFFE, 100, 500, 500, 0, ""},
    {"offset past the window", 0, 100, 101, 0, 22, "Invalid REE data offset (101, should be <= 100)"},
    {"offset at the window's end", 0, 100, 100, 0, 201, "Too small communication buffer (0)"},
    {"size past the window", 0, 100, 40, 61, 22, "Invalid REE data size (61, should be <= 60)"},
    {"size wraps with the offset", 0, 100, 40, SIZE_MAX - 20, 22, "Invalid REE data size"},
    {"area of 19 bytes", 0, 100, 0, 19, 201, "Too small communication buffer (19)"},
};

class Window : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Window, RequestIsCheckedBeforeTheAreaIsTouched)
{
    const WindowCase &c = GetParam();
    Bytes window(c.window, 0x77);
    secure_stubs::clear_console();
    EXPECT_EQ(ose_handle_request(window.data(), window.size(), c.command, c.offset, c.size, 0), c.answer);
    EXPECT_EQ(window, Bytes(c.window, 0x77));
    // An empty string is found in any text, so rows without a message do not check that the
    // console stays silent.
    EXPECT_NE(secure_stubs::console().find(c.logged), std::string::npos) << secure_stubs::console();
}

INSTANTIATE_TEST_SUITE_P(Cases, Window, ::testing::ValuesIn(window_cases));

class Frame : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The generator is shared by the whole program and RegistryBoundAndDuplicateHandles leaves
        // a constant one behind, so this fixture installs the real one again before each of its
        // tests.
        ASSERT_EQ(am_ctx_set_id_generator(ose_asset_id_gen), 0);
        secure_stubs::clear_console();
    }
};

TEST_F(Frame, SmallestCommandInTheSmallestArea)
{
    // The response header takes the 20 bytes exactly, while the status as an integer needs 5 + 4
    // more. The error still reaches the client, since it fits in the header.
    Response r = run(Command(3, 0, 10), 20);
    EXPECT_EQ(r.answer, 200) << "a 20-byte area has no room for the status value";
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.cmd_id, (Bytes{3, 0, 0, 10}));
}

TEST_F(Frame, DataSizeThatWouldWrapIsRefusedBeforeAnyCopy)
{
    Bytes wire = Command(1, 0x21, 1).wire();
    // Bytes 12 to 15 hold the size of the parameters. 0xFFFFFFFF plus the 16-byte header is
    // 4294967311; in 32 bits the sum would wrap to 15, so the number in the message shows that it
    // is taken in a wider type.
    wire[12] = wire[13] = wire[14] = 0xFF;
    wire[15] = 0xFF;
    Response r = run(wire, 64);
    EXPECT_EQ(r.answer, 200);
    EXPECT_EQ(Bytes(r.area.begin(), r.area.begin() + 16), wire) << "refused before the area is cleared";
    EXPECT_NE(secure_stubs::console().find("Command size is not valid (4294967311, should be 16 <= x <= 64)"),
              std::string::npos);
}

TEST_F(Frame, UnknownFamiliesAreClearedAndGetNoResponse)
{
    for (uint8_t family : {0, 5, 6}) {
        // 16 bytes of header, 5 of parameter header and 3 of data make 24, so 40 bytes of the area
        // lie behind the command and keep their 0xA5. No error response is written either: the 24
        // cleared bytes cover the place of its header.
        Bytes wire = Command(family, 1, 1).data({1, 2, 3}).wire();
        Response r = run(wire, 64);
        EXPECT_EQ(r.answer, 200);
        EXPECT_EQ(Bytes(r.area.begin(), r.area.begin() + wire.size()), Bytes(wire.size(), 0))
            << "the command's bytes are cleared";
        EXPECT_EQ(Bytes(r.area.begin() + wire.size(), r.area.end()), Bytes(64 - wire.size(), 0xA5))
            << "bytes behind the command keep what the client wrote";
    }
}

TEST_F(Frame, RngStatusAndGenerate)
{
    Response s = run(Command(3, 0x42, 10));
    ASSERT_EQ(s.status, 0u);
    EXPECT_EQ(s.integer(0), 1);

    struct Case {
        int32_t n;
        size_t area;
        uint32_t status;
        size_t returned;
    };
    // An area of 64 bytes leaves 64 - 20 - 5 = 39 for random bytes, so 39 is given and 40 refused.
    // Asking for zero bytes succeeds and is answered without a parameter. A negative number gets
    // status 200, like one that is too large.
    const Case cases[] = {{0, 64, 0, 0}, {1, 64, 0, 1}, {39, 64, 0, 39}, {40, 64, 200, 0},
                          {4000, 4096, 0, 4000}, {2147483647, 4096, 200, 0}, {-1, 64, 200, 0}};
    for (const auto &c : cases) {
        Response g = run(Command(3, 0, 11).integer(c.n), c.area);
        EXPECT_EQ(g.status, c.status) << c.n;
        EXPECT_EQ(g.params.size(), c.returned ? 1u : 0u) << c.n;
        if (c.returned) {
            EXPECT_EQ(g.payload(0).size(), c.returned);
        }
    }
    Response a = run(Command(3, 0, 11).integer(32)), b = run(Command(3, 0, 11).integer(32));
    EXPECT_NE(a.payload(0), b.payload(0));
    EXPECT_EQ(run(Command(3, 0, 10).integer(1)).status, 200u) << "status takes no parameter";
    EXPECT_EQ(run(Command(3, 0, 12)).status, 22u);
}

// Contexts belong to the session whose request made it: a session takes at most its share, the
// others still get theirs, and the notice that it closed frees everything it left (the objects
// themselves: the sanitizer build's leak check sees the rest).
TEST_F(Frame, ContextsGoWithTheirSessionAndNoSessionTakesThemAll)
{
    am_ctx_set_store(&MemoryStore::ops()); // the public-key family keeps its table of labels there
    const uint32_t greedy = 3, other = 4;
    Response first = run(Command(4, 0x01, 1)); // the family's first command sets its table up
    ASSERT_EQ(first.status, 0u) << secure_stubs::console();
    ASSERT_EQ(run(Command(4, 0x01, 5).handle(first.handle())).status, 0u);
    // Taken once the family's table is registered and the first context has been given back: the
    // table counts as an entry and stays, so counting earlier would make the comparison at the end
    // fail.
    const size_t before = am_ctx_count();
    const Bytes key(16, 7), iv(16, 9);
    // Digest, cipher and EC key contexts, until the share is reached.
    auto make = [](uint32_t session, int which) {
        // Turns through three families so that the share is counted over them together: 32 calls
        // make 11 digest, 11 cipher and 10 EC contexts.
        switch (which % 3) {
        case 0:
            return run(Command(1, 0x21, 1), 4096, session);
        case 1:
            return run(Command(2, 0x09, 1).integer(1).key(Bytes(16, 7)).iv(Bytes(16, 9)), 4096, session);
        default:
            return run(Command(4, 0x01, 1), 4096, session);
        }
    };
    for (int i = 0; i < AM_CTX_OWNER_SHARE; ++i)
        ASSERT_EQ(make(greedy, i).status, 0u) << i << secure_stubs::console();
    EXPECT_EQ(am_ctx_owned(greedy), static_cast<size_t>(AM_CTX_OWNER_SHARE));
    secure_stubs::clear_console();
    for (int i = 0; i < 3; ++i) {
        Response refused = make(greedy, i);
        EXPECT_EQ(refused.answer, 200) << i;
        EXPECT_EQ(refused.status, 200u) << i;
    }
    EXPECT_NE(secure_stubs::console().find("Too many contexts for session 3 (32, at most 32)"), std::string::npos)
        << secure_stubs::console();

    // Another session gets a digest, a cipher and an EC key all the same.
    Response digest = run(Command(1, 0x21, 1), 4096, other);
    ASSERT_EQ(digest.status, 0u);
    Response cipher = run(Command(2, 0x09, 1).integer(1).key(key).iv(iv), 4096, other);
    ASSERT_EQ(cipher.status, 0u);
    Response ctx = run(Command(4, 0x01, 1), 4096, other);
    ASSERT_EQ(ctx.status, 0u);
    EXPECT_EQ(run(Command(4, 0x01, 14).handle(ctx.handle()), 4096, other).status, 0u);
    EXPECT_EQ(run(Command(4, 0x01, 9).handle(ctx.handle()).integer(4097).integer(415), 4096, other).status, 0u);
    Response generated = run(Command(4, 0x01, 15).handle(ctx.handle()), 4096, other);
    EXPECT_EQ(generated.status, 0u) << secure_stubs::console();
    // Three contexts were made directly; the fourth is the key that the last operation generated,
    // so a context made as the result of another command counts for the session too.
    EXPECT_EQ(am_ctx_owned(other), 4u);

    // The greedy session ends: what it held goes, what the other holds stays, and a new client on
    // the same session index has the whole share again.
    secure_stubs::clear_console();
    EXPECT_EQ(close_session(greedy), 0);
    EXPECT_EQ(am_ctx_owned(greedy), 0u);
    EXPECT_NE(secure_stubs::console().find("Session 3 closed: 32 context(s) released"), std::string::npos)
        << secure_stubs::console();
    EXPECT_EQ(close_session(greedy), 0) << "a second notice finds nothing";
    EXPECT_EQ(am_ctx_owned(other), 4u);
    EXPECT_EQ(run(Command(1, 0x21, 2).handle(digest.handle()).data(bytes("abc")), 4096, other).status, 0u);
    EXPECT_EQ(make(greedy, 0).status, 0u);
    EXPECT_EQ(close_session(greedy), 0);
    EXPECT_EQ(close_session(other), 0);
    EXPECT_EQ(am_ctx_count(), before);
    // Session indices run from 0 to AM_CTX_OWNERS - 1, so this is the first one out of range. The
    // notice for it is answered with 0, but a command under it is refused with 22.
    EXPECT_EQ(close_session(AM_CTX_OWNERS), 0) << "a session the bridge never has: nothing to do";
    EXPECT_EQ(run(Command(1, 0x21, 1), 4096, AM_CTX_OWNERS).answer, 22);
    // The table of labels goes too: the store's other tests start from an empty one.
    EXPECT_EQ(am_ctx_release_and_deregister_persistent(ose_pkey_table_handle), 0);
    EXPECT_TRUE(MemoryStore::blocks().empty());
    // The store is set for the whole program; taken out here, it does not reach into the tests
    // that follow.
    am_ctx_set_store(nullptr);
}

// What OpenSSL gives back goes through the set-up's release, which wipes the whole block first
// (the service's memory is searched for a freed key's scalar in test_cryptosvc_service).
TEST(Wipe, ABlockIsWipedWholeBeforeItGoesBack)
{
    for (size_t size : {1, 40, 4096}) {
        auto *block = static_cast<uint8_t *>(std::malloc(size));
        ASSERT_NE(block, nullptr);
        // malloc may hand out more than was asked: with glibc on 64 bits a request for 1 byte
        // usually gives 24. The wipe is given no length, so it has to find and cover this usable
        // size itself.
        const size_t usable = malloc_usable_size(block);
        std::memset(block, 0x5A, usable);
        setup_wipe_block(block);
        EXPECT_EQ(Bytes(block, block + usable), Bytes(usable, 0)) << size;
        std::free(block);
    }
    setup_wipe_block(nullptr);
}

TEST_F(Frame, HandleGeneratorRefusesBadRequests)
{
    uint8_t b[8];
    EXPECT_EQ(ose_asset_id_gen(nullptr, 8), 22);
    EXPECT_EQ(ose_asset_id_gen(b, 0), 22);
    EXPECT_EQ(ose_asset_id_gen(b, 8), 0);
}

// The results are set by the test before each command; formats and inits only grow, so the counts
// expected in the steps are totals since the start.
struct FakeStorage {
    int info_result = 0;
    int format_result = 0;
    int init_result = 0;
    int check_result = 0;
    std::vector<Bytes> formats;
    int inits = 0;
};
// Global because ose_storage takes plain function pointers: a lambda converts to one only if it
// captures nothing, so the fakes need state that they can reach without a capture.
FakeStorage storage;

const ose_storage fake_storage = {
    [](uint16_t) { return storage.info_result; },
    [](const uint8_t *password, size_t length) {
        storage.formats.emplace_back(password, password + length);
        return storage.format_result;
    },
    [](int (*generator)(uint8_t *, size_t)) {
        ++storage.inits;
        return generator ? storage.init_result : 22;
    },
    [] { return storage.check_result; },
};

// One sequence: the asset manager, once prepared, stays so until the storage is formatted under
// it, and is then prepared again.
TEST_F(Frame, MaintenancePreparesTheStorageOnce)
{
    EXPECT_EQ(run(Command(255, 0, 1)).status, 200u) << "no storage installed";
    ose_set_storage(&fake_storage);
    struct Step {
        const char *what;
        int info, format, init;
        Command command;
        uint32_t status;
        size_t formats;
        const char *logged;
        int check = 0, inits = -1; // the storage's check, and the set-ups counted since the start (-1: not checked)
    };
    // A row starts from the state that the rows before it left, so their order matters. Info
    // result 33 means not formatted and leads to a format, while 5 is a failing medium and must
    // not be formatted. After the first success info and init are no longer asked: the next row
    // has them at 5 and 12 and still gets 0. From then on check decides: 0 changes nothing, 2 sets
    // the manager up again, 200 is reported and leaves it as it is.
    const Step steps[] = {
        {"other operation", 0, 0, 0, Command(255, 0, 2), 22, 0, "Command ID operation not supported (0x02)"},
        {"parameters", 0, 0, 0, Command(255, 0, 1).integer(1), 22, 0, "no parameters are expected"},
        {"medium failing: no format", 5, 0, 0, Command(255, 0, 1), 200, 0, "SSTO seems not initialized. Error received: 5"},
        {"asset manager failing", 0, 0, 12, Command(255, 0, 1), 200, 0, "Failed (12) to initialize asset manager"},
        {"not formatted: formatted", 33, 0, 0, Command(255, 0, 1), 0, 1, "SSTO area has been reset"},
        {"prepared: parameters no longer looked at", 5, 0, 12, Command(255, 7, 1).integer(1), 0, 1, "", 0, 2},
        {"storage unreadable: kept as it is", 0, 0, 0, Command(255, 0, 1), 200, 1,
         "Failed (200) to check the asset manager's storage", 200, 2},
        {"formatted under it: set up again, failing", 0, 0, 12, Command(255, 0, 1), 200, 1,
         "The storage was formatted: the asset manager is set up again", 2, 3},
        {"and then prepared anew", 0, 0, 0, Command(255, 0, 1), 0, 1, "", 0, 4},
        {"formatted under it: set up again", 0, 0, 0, Command(255, 0, 1), 0, 1,
         "The storage was formatted: the asset manager is set up again", 2, 5},
    };
    for (const auto &step : steps) {
        storage.info_result = step.info;
        storage.format_result = step.format;
        storage.init_result = step.init;
        storage.check_result = step.check;
        secure_stubs::clear_console();
        Response r = run(step.command);
        EXPECT_EQ(r.status, step.status) << step.what;
        EXPECT_EQ(r.answer, step.status ? 200 : 0) << step.what;
        EXPECT_EQ(r.cmd_id, (Bytes{255, step.command.algo, 0, step.command.op})) << step.what;
        EXPECT_EQ(r.nb_params, 0u) << step.what;
        EXPECT_EQ(storage.formats.size(), step.formats) << step.what;
        EXPECT_NE(secure_stubs::console().find(step.logged), std::string::npos) << step.what << secure_stubs::console();
        // Two set-ups are counted by the sixth row, the one that failed with 12 and the one that
        // succeeded. The unreadable storage adds none, and the three rows after it add one each.
        if (step.inits >= 0) {
            EXPECT_EQ(storage.inits, step.inits) << step.what;
        }
    }
    EXPECT_EQ(storage.formats.at(0), bytes("QRM-Lintel PKWD?")) << "16 bytes, no terminator";
    ose_set_storage(nullptr);
}

// Gives a different handle at each call, since the counter lives on between calls. At most 8 bytes
// are written, the size of a handle.
int counting_generator(uint8_t *buffer, size_t length)
{
    static uint64_t next = 1;
    uint64_t v = next++;
    std::memcpy(buffer, &v, std::min(length, sizeof v));
    return 0;
}

int constant_generator(uint8_t *buffer, size_t length)
{
    std::memset(buffer, 0x33, length);
    return 0;
}

TEST_F(Frame, RegistryBoundAndDuplicateHandles)
{
    ASSERT_EQ(am_ctx_set_id_generator(counting_generator), 0);
    size_t before = am_ctx_count();
    int data = 0;
    std::vector<Bytes> handles;
    // Fills up from whatever is registered already, so the test does not depend on what others
    // left. The session share of 32 does not stop these registrations, as they are not made by a
    // session's request.
    while (am_ctx_count() < AM_CTX_MAX) {
        const uint8_t *h = nullptr;
        ASSERT_EQ(am_ctx_register_transient(&h, &data, 0, AM_CTX_KIND_DIGEST), 0);
        handles.emplace_back(h, h + 8);
    }
    const uint8_t *h = nullptr;
    secure_stubs::clear_console();
    EXPECT_EQ(am_ctx_register_transient(&h, &data, 0, AM_CTX_KIND_DIGEST), 12);
    EXPECT_NE(secure_stubs::console().find("Too many registered contexts (256, at most 256)"), std::string::npos);
    EXPECT_EQ(run(Command(1, 0x21, 1)).status, 200u) << "a full registry refuses new contexts";
    for (const auto &handle : handles)
        EXPECT_EQ(am_ctx_deregister(handle.data()), 0);
    EXPECT_EQ(am_ctx_count(), before);

    // With one fixed handle for every call the second registration collides with the first and is
    // refused; the entry already there is kept and can still be removed.
    ASSERT_EQ(am_ctx_set_id_generator(constant_generator), 0);
    const uint8_t *first = nullptr, *second = nullptr;
    ASSERT_EQ(am_ctx_register_transient(&first, &data, 0, AM_CTX_KIND_DIGEST), 0);
    EXPECT_EQ(am_ctx_register_transient(&second, &data, 0, AM_CTX_KIND_DIGEST), 200);
    EXPECT_EQ(am_ctx_deregister(Bytes(8, 0x33).data()), 0);
    EXPECT_EQ(am_ctx_deregister(Bytes(8, 0x33).data()), 0) << "unknown handle: nothing to do";

    const uint8_t label[8] = {'k', 'e', 'y', 't', 'a', 'b', 'l', 'e'};
    const uint8_t *given = label;
    uint16_t index = 3;
    ASSERT_EQ(am_ctx_register_persistent(&given, &index, 40), 0);
    EXPECT_EQ(given, label) << "a given handle stays the caller's";
    void *out;
    uint32_t size;
    EXPECT_EQ(am_ctx_get_transient_ctx_data(label, AM_CTX_KIND_NONE, &out, &size), 200)
        << "a persistent object is no transient context";
    EXPECT_EQ(am_ctx_deregister(label), 0);
}

}  // namespace

namespace {

int failing_save(uint16_t *, const uint8_t *, size_t, const uint8_t *) { return 200; }

// Persistent objects through the asset store hooks: saved under a given or a new handle, read
// into the caller's buffer or a new one, updated in place, released; a failed save leaves nothing
// registered.
TEST(Registry, PersistentObjectsThroughTheStore)
{
    // gtest runs the tests of a suite together, so this one follows directly on the Registry test
    // that needs the generator to be missing, and has to install it itself.
    ASSERT_EQ(am_ctx_set_id_generator(ose_asset_id_gen), 0);
    am_ctx_set_store(&MemoryStore::ops());
    const size_t before = am_ctx_count();
    const uint8_t fixed[8] = {'k', 'e', 'y', 't', 'a', 'b', 'l', 'e'};
    const uint8_t *given = fixed;
    Bytes stored = bytes("twenty bytes of data");
    ASSERT_EQ(am_ctx_save_and_register_persistent(&given, stored.data(), stored.size()), 0);
    EXPECT_EQ(given, fixed) << "a given handle stays as it was";
    uint8_t *copy = nullptr;
    size_t size = 0;
    ASSERT_EQ(am_ctx_get_persistent_ctx_data(fixed, &copy, &size), 0);
    EXPECT_EQ(Bytes(copy, copy + size), stored);
    free(copy);
    // With a buffer given, size says on entry how much it holds: 19 bytes for 20 stored are
    // refused before anything is copied.
    Bytes small(stored.size() - 1, 0xEE);
    uint8_t *into = small.data();
    size = small.size();
    EXPECT_EQ(am_ctx_get_persistent_ctx_data(fixed, &into, &size), 22) << "one byte too small";
    EXPECT_EQ(small, Bytes(stored.size() - 1, 0xEE)) << "nothing read";
    EXPECT_EQ(am_ctx_get_persistent_ctx_data(Bytes(8, 0x44).data(), &copy, &size), 2);
    Bytes part = bytes("TWENTY");
    ASSERT_EQ(am_ctx_update_persistent(fixed, part.data(), part.size(), 0), 0);
    // copy still holds the freed address, and a pointer that is not null would be taken as the
    // caller's buffer, so it must go back to null first.
    copy = nullptr;
    ASSERT_EQ(am_ctx_get_persistent_ctx_data(fixed, &copy, &size), 0);
    EXPECT_EQ(Bytes(copy, copy + size), bytes("TWENTY bytes of data"));
    free(copy);
    secure_stubs::clear_console();
    EXPECT_EQ(am_ctx_update_persistent(Bytes(8, 0x44).data(), part.data(), part.size(), 0), 22);
    EXPECT_NE(secure_stubs::console().find("Provided handle does not match any registered persistent element"),
              std::string::npos) << secure_stubs::console();
    EXPECT_EQ(am_ctx_release_and_deregister_persistent(fixed), 0);
    EXPECT_TRUE(MemoryStore::blocks().empty());
    EXPECT_EQ(am_ctx_release_and_deregister_persistent(fixed), 22);

    // Only saving fails; the other three functions are those of the memory store. The object is
    // local to the test, so the store is set back to null before the test ends.
    const am_ctx_store failing = {failing_save, MemoryStore::read, MemoryStore::release, MemoryStore::write};
    am_ctx_set_store(&failing);
    const uint8_t *fresh = nullptr;
    EXPECT_EQ(am_ctx_save_and_register_persistent(&fresh, stored.data(), stored.size()), 200);
    EXPECT_EQ(fresh, nullptr);
    am_ctx_set_store(nullptr);
    EXPECT_EQ(am_ctx_save_and_register_persistent(&fresh, stored.data(), stored.size()), 200);
    EXPECT_EQ(am_ctx_count(), before) << "failed saves leave nothing registered";
}

}  // namespace
