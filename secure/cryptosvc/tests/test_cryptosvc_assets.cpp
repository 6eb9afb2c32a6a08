// The asset store on in-memory securestore files: the layout it formats, where blocks go, release
// and compaction, the transaction rules, and an interruption after every file operation of a save
// that compacts, a release and the compaction at start: the next start finds all or nothing.
// Each start of the store runs in a child process (the store is set up once per process, as in
// the service); the files lie in memory shared with this process, which looks at them directly.
#include "am_context.h"
#include "am_ssto.h"

#include "secure_stubs.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t FIRST_FILE = 16, FILES = 5;
constexpr int CUT = 5; // what an operation answers once the power is gone

// securestore's files as the store sees them: slot 0 and the backup slot of each, in shared memory.
struct Files {
    struct File {
        uint32_t length[2];  // 0: never written
        uint8_t bytes[2][AM_SSTO_SLOT_MAX + 64];
    } file[FILES];
    int budget;             // file operations that still land; -1: unbounded
    unsigned writes[FILES]; // writes per file
    int fail_restore;
};

Files *files;
alignas(64) uint8_t internal[AM_SSTO_SLOT_MAX];

Files::File &file(uint16_t n) { return files->file[n - FIRST_FILE]; }

bool spend()
{
    if (files->budget == 0)
        return false;
    if (files->budget > 0)
        --files->budget;
    return true;
}

int op_read(uint16_t slot, uint8_t **buffer, size_t *size)
{
    if (slot < FIRST_FILE || slot >= FIRST_FILE + FILES)
        return 22;
    const auto &f = file(slot);
    if (f.length[0] == 0)
        return 2;
    uint8_t *into = *buffer ? *buffer : internal;
    size_t room = *buffer ? *size : sizeof internal;
    if (f.length[0] > room)
        return 75;
    std::memcpy(into, f.bytes[0], f.length[0]);
    *buffer = into;
    *size = f.length[0];
    return 0;
}

int op_write(uint16_t slot, const uint8_t *data, size_t size)
{
    if (slot < FIRST_FILE || slot >= FIRST_FILE + FILES || size == 0 || size > sizeof(Files::File::bytes[0]))
        return 22;
    if (!spend())
        return CUT;
    std::memcpy(file(slot).bytes[0], data, size);
    file(slot).length[0] = static_cast<uint32_t>(size);
    ++files->writes[slot - FIRST_FILE];
    return 0;
}

int op_copy(uint16_t slot, int from, int to)
{
    if (slot < FIRST_FILE || slot >= FIRST_FILE + FILES)
        return 22;
    if (!spend())
        return CUT;
    auto &f = file(slot);
    std::memcpy(f.bytes[to], f.bytes[from], sizeof f.bytes[0]);
    f.length[to] = f.length[from];
    return 0;
}

int op_backup(uint16_t slot) { return op_copy(slot, 0, 1); }
int op_restore(uint16_t slot) { return files->fail_restore ? 5 : op_copy(slot, 1, 0); }

const am_ssto_ops ops = {op_read, op_write, op_backup, op_restore};
const am_ctx_store assets = {am_ssto_save_block, am_ssto_read_block, am_ssto_release_block, am_ssto_update_block};

int generator(uint8_t *buffer, size_t length)
{
    static uint8_t n = 0;
    for (size_t i = 0; i < length; ++i)
        buffer[i] = static_cast<uint8_t>(++n * 37 + i);
    return 0;
}

// Starts the store the way the service does, in this (child) process.
int start()
{
    am_ctx_set_id_generator(generator);
    int status = am_ssto_init(am_ctx_register_persistent, &ops);
    if (status == 0)
        am_ctx_set_store(&assets);
    return status;
}

// Runs body in a fresh process (a start of the service); its exit status, 100 for a crash.
// Unless quiet (failure expected), what the store logged is shown when body fails.
int run(const std::function<int()> &body, bool quiet = false)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int status = 101;
        try {
            status = body();
        } catch (...) {
        }
        if (status != 0 && !quiet) // what the store said, for the failure's message
            std::fprintf(stderr, "%s", secure_stubs::console().c_str());
        std::fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

Bytes name(const std::string &s) { return Bytes(s.begin(), s.end()); } // 8 characters

Bytes pattern(size_t size, uint8_t seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

int save(const Bytes &handle, const Bytes &data)
{
    const uint8_t *h = handle.data();
    return am_ctx_save_and_register_persistent(&h, data.data(), data.size());
}

int release(const Bytes &handle) { return am_ctx_release_and_deregister_persistent(handle.data()); }

// The stored objects among the names given, as the registry reads them after a start.
std::map<Bytes, Bytes> stored(const std::vector<Bytes> &names)
{
    std::map<Bytes, Bytes> got;
    for (const auto &n : names) {
        uint8_t *buffer = nullptr;
        size_t size = 0;
        if (am_ctx_get_persistent_ctx_data(n.data(), &buffer, &size) == 0) {
            got[n] = Bytes(buffer, buffer + size);
            free(buffer);
        }
    }
    return got;
}

Bytes slot(uint16_t n) { return Bytes(file(n).bytes[0], file(n).bytes[0] + file(n).length[0]); }

Bytes marker() { return Bytes(am_ssto_marker, am_ssto_marker + AM_SSTO_MARKER_SIZE); }

struct HandleEntry {
    uint8_t type;
    uint16_t size, slot, offset;
};

HandleEntry entry(size_t i)
{
    const uint8_t *e = file(17).bytes[0] + 16 * i;
    return {e[0], static_cast<uint16_t>(e[2] | e[3] << 8), static_cast<uint16_t>(e[4] | e[5] << 8),
            static_cast<uint16_t>(e[6] | e[7] << 8)};
}

bool operator==(const HandleEntry &a, const HandleEntry &b)
{
    return a.type == b.type && a.size == b.size && a.slot == b.slot && a.offset == b.offset;
}

std::ostream &operator<<(std::ostream &o, const HandleEntry &e)
{
    return o << "{" << int(e.type) << " size " << e.size << " slot " << e.slot << " offset " << e.offset << "}";
}

struct Assets : ::testing::Test {
    void SetUp() override
    {
        void *m = mmap(nullptr, sizeof(Files), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        files = static_cast<Files *>(m);
        files->budget = -1;
    }
    void TearDown() override { munmap(files, sizeof(Files)); }
};

TEST_F(Assets, FormatsAnEmptyStoreAndPlacesBlocksByIndex)
{
    ASSERT_EQ(run(start), 0);
    EXPECT_EQ(file(16).length[0], 44u);
    EXPECT_EQ(Bytes(file(16).bytes[0], file(16).bytes[0] + 16), marker());
    ASSERT_EQ(file(17).length[0], 48u);
    for (uint16_t s = 18; s <= 20; ++s) {
        EXPECT_EQ(entry(s - 18), (HandleEntry{1, 8192, s, 0}));
        EXPECT_EQ(slot(s), marker());
    }
    // Free blocks are searched in index order: the second object goes to the next slot.
    ASSERT_EQ(run([] { return start() || save(name("object-1"), pattern(100, 1)) || save(name("object-2"), pattern(200, 2)); }), 0);
    ASSERT_EQ(file(17).length[0], 80u);
    EXPECT_EQ(entry(0), (HandleEntry{2, 100, 18, 0}));
    EXPECT_EQ(entry(1), (HandleEntry{2, 200, 19, 0}));
    EXPECT_EQ(entry(3), (HandleEntry{1, 8092, 18, 100}));
    EXPECT_EQ(entry(4), (HandleEntry{1, 7992, 19, 200}));
    EXPECT_EQ(slot(18), pattern(100, 1));
    EXPECT_EQ(slot(19), pattern(200, 2));
    EXPECT_EQ(std::memcmp(file(17).bytes[0] + 8, "object-1", 8), 0) << "the asset handle is kept";
    // Both are registered again at the next start, and read back whole (0 bytes: to the end).
    EXPECT_EQ(run([] {
                  if (start() != 0)
                      return 1;
                  auto got = stored({name("object-1"), name("object-2")});
                  const Bytes two = pattern(200, 2);
                  uint8_t part[10];
                  size_t size = sizeof part;
                  const am_ctx_desc *d = am_ctx_get_persistent_desc(name("object-2").data());
                  int partial = am_ssto_read_block(d->index, part, &size, 190);
                  size_t whole = 0;
                  uint8_t all[200];
                  int entire = am_ssto_read_block(d->index, all, &whole, 0);
                  return got.size() == 2 && got[name("object-1")] == pattern(100, 1) && partial == 0 &&
                                 Bytes(part, part + 10) == Bytes(two.begin() + 190, two.end()) &&
                                 entire == 0 && whole == 200
                             ? 0
                             : 2;
              }),
              0);
}

TEST_F(Assets, ReleaseZeroesOrTruncatesAndBoundsAreChecked)
{
    // A (100) at 0 of slot 18; B and C fill most of 19 and 20; D (50) follows A at 100.
    ASSERT_EQ(run([] {
                  return start() || save(name("object-A"), pattern(100, 1)) || save(name("object-B"), pattern(8000, 2)) ||
                         save(name("object-C"), pattern(8000, 3)) || save(name("object-D"), pattern(50, 4));
              }),
              0);
    Bytes ad = pattern(100, 1), d = pattern(50, 4);
    ad.insert(ad.end(), d.begin(), d.end());
    ASSERT_EQ(slot(18), ad);
    // The store compacts at every start, so the release and its check share one run.
    EXPECT_EQ(run([] {
                  if (start() || release(name("object-A")))
                      return 1;
                  Bytes s = slot(18);
                  return s.size() == 150 && Bytes(s.begin(), s.begin() + 100) == Bytes(100, 0) ? 0 : 2;
              }),
              0)
        << "released at offset 0 with an object behind: zeroed, the length kept";
    EXPECT_EQ(run([] {
                  if (start() || release(name("object-D")))
                      return 1;
                  return slot(18) == marker() ? 0 : 2;
              }),
              0)
        << "the last object of a slot: the slot is empty again";
    EXPECT_EQ(run([] {
                  if (start() != 0)
                      return 1;
                  uint16_t index = am_ctx_get_persistent_desc(name("object-B").data())->index;
                  uint8_t b[16];
                  size_t size = 16;
                  const uint8_t data[1] = {0};
                  int cases[] = {
                      am_ssto_read_block(index, b, &size, 8000),             // offset at the end
                      (size = 16, am_ssto_read_block(index, b, &size, 7990)), // beyond it
                      am_ssto_update_block(index, data, 0, 0),               // nothing to write
                      am_ssto_update_block(index, data, 1, 8000),
                      am_ssto_check_init_and_handle(999),
                      am_ssto_release_block(3), // a free block
                  };
                  for (int c : cases)
                      if (c != 22)
                          return 2;
                  uint16_t none;
                  return am_ssto_save_block(&none, data, 0, data) == 22 ? 0 : 3;
              }),
              0);
}

// F and G fill slots 18 and 19 (free blocks are taken in index order); slot 20 holds A (4000) and
// B (4000). A is released and a 4100-byte object saved: no free block is large enough until B
// has moved down.
int fill()
{
    return start() || save(name("object-F"), pattern(8192, 3)) || save(name("object-G"), pattern(8192, 4)) ||
           save(name("object-A"), pattern(4000, 1)) || save(name("object-B"), pattern(4000, 2));
}

const std::vector<Bytes> names = {name("object-A"), name("object-B"), name("object-F"), name("object-G"),
                                  name("object-N"), name("object-X")};

TEST_F(Assets, ASaveCompactsASlotWhenNoFreeBlockIsLargeEnough)
{
    ASSERT_EQ(run(fill), 0);
    EXPECT_EQ(run([] {
                  if (start() || release(name("object-A")) || save(name("object-N"), pattern(4100, 5)))
                      return 1;
                  Bytes packed = pattern(4000, 2), added = pattern(4100, 5);
                  packed.insert(packed.end(), added.begin(), added.end());
                  return slot(20) == packed ? 0 : 2;
              }),
              0);
    EXPECT_EQ(run([] {
                  if (start() != 0)
                      return 1;
                  auto got = stored(names);
                  return got.size() == 4 && got[name("object-B")] == pattern(4000, 2) &&
                                 got[name("object-N")] == pattern(4100, 5)
                             ? 0
                             : 2;
              }),
              0);
    uint8_t big[8193] = {};
    EXPECT_EQ(run([&big] {
                  uint16_t index;
                  return start() ? 1 : am_ssto_save_block(&index, big, sizeof big, big);
              }),
              200)
        << "larger than a data slot";
}

// Cuts the power after every number of file operations (writes, backups, restores) from the
// point where body sets the budget, until one run completes; each time the next start must find
// the objects as before or as after, and the store must still take a save.
using State = std::map<Bytes, Bytes>;

void sweep(const std::function<int()> &before, const std::function<int(int)> &body, const State &old_state,
           const State &new_state)
{
    std::memset(static_cast<void *>(files), 0, sizeof *files);
    files->budget = -1;
    ASSERT_EQ(run(before), 0);
    Files snapshot = *files;
    bool complete = false;
    int cut = 0;
    for (; !complete && cut < 200; ++cut) {
        *files = snapshot;
        complete = run([&] { return body(cut); }, true) == 0;
        files->budget = -1;
        int found = run([&] {
            if (start() != 0)
                return 3;
            State got = stored(names);
            int which = got == new_state ? 1 : got == old_state ? 0 : 2;
            return which == 2 || save(name("object-Z"), pattern(10, 9)) != 0 ? 2 : which;
        });
        EXPECT_TRUE(found == 0 || found == 1) << "cut after " << cut << " operations: " << found;
        EXPECT_TRUE(!complete || found == 1) << "cut after " << cut << ": a completed change is kept";
    }
    EXPECT_TRUE(complete);
    std::printf("cut after 0 to %d file operations: all or nothing\n", cut - 1);
}

State objects(std::initializer_list<std::pair<const char *, Bytes>> list)
{
    State s;
    for (const auto &[n, b] : list)
        s[name(n)] = b;
    return s;
}

TEST_F(Assets, InterruptionsLeaveAllOrNothing)
{
    const Bytes a = pattern(4000, 1), b = pattern(4000, 2), f = pattern(8192, 3), g = pattern(8192, 4);
    {
        SCOPED_TRACE("a save that compacts slot 20 first");
        sweep(fill,
              [](int cut) {
                  if (start() || release(name("object-A")))
                      return 1;
                  files->budget = cut;
                  return save(name("object-N"), pattern(4100, 5));
              },
              objects({{"object-B", b}, {"object-F", f}, {"object-G", g}}),
              objects({{"object-B", b}, {"object-F", f}, {"object-G", g}, {"object-N", pattern(4100, 5)}}));
    }
    {
        SCOPED_TRACE("a release");
        sweep(fill,
              [](int cut) {
                  if (start())
                      return 1;
                  files->budget = cut;
                  return release(name("object-B"));
              },
              objects({{"object-A", a}, {"object-B", b}, {"object-F", f}, {"object-G", g}}),
              objects({{"object-A", a}, {"object-F", f}, {"object-G", g}}));
    }
    {
        SCOPED_TRACE("the compaction at start");
        const State same = objects({{"object-B", b}, {"object-F", f}, {"object-G", g}});
        sweep([] { return fill() || release(name("object-A")); },
              [](int cut) {
                  files->budget = cut;
                  return start();
              },
              same, same);
    }
}

TEST_F(Assets, TransactionRules)
{
    ASSERT_EQ(run(start), 0);
    EXPECT_EQ(run([] {
                  if (start() != 0)
                      return 1;
                  unsigned writes = files->writes[0];
                  if (am_ssto_transaction_commit(0) != 0 || am_ssto_transaction_abort(0) != 0 || files->writes[0] != writes)
                      return 2; // none in progress: nothing written
                  uint32_t ref = 9;
                  if (am_ssto_transaction_start(&ref) != 0 || ref != 0 || am_ssto_transaction_start(&ref) != 200)
                      return 3; // no nesting
                  // One data slot written twice: backed up and listed once.
                  const uint8_t data[20] = {1};
                  if (am_ssto_push_slot_via_transaction(18, data, 20) || am_ssto_push_slot_via_transaction(18, data, 10) ||
                      !am_ssto_is_present_in_rbk(18) || am_ssto_is_present_in_rbk(19))
                      return 4;
                  const uint8_t *ctrl = file(16).bytes[0];
                  if (ctrl[30] != 1 || ctrl[32] != 1 || ctrl[36] != 18 || ctrl[38] != 0)
                      return 5;
                  files->fail_restore = 1;
                  if (am_ssto_transaction_abort(0) != 200 || ctrl[30] != 1 || ctrl[36] != 18)
                      return 6; // the abort fails, the transaction stays recorded
                  files->fail_restore = 0;
                  return am_ssto_transaction_abort(0) == 0 && ctrl[30] == 0 && slot(18) == marker() ? 0 : 7;
              }),
              0);
    // A record left with the flag and an empty list is cleared by the next start.
    file(16).bytes[0][30] = 1;
    EXPECT_EQ(run(start), 0);
    EXPECT_EQ(file(16).bytes[0][30], 0);
}

// securestore gone in the middle of a save, after every number of file operations, and back (started
// again) before the next operation: the save's abort could not restore anything, and the store
// was not started again in between. The next save finishes that abort first: it succeeds, the
// interrupted object is not there, and a start finds the same.
TEST_F(Assets, AnAbortLeftUndoneIsFinishedByTheNextOperation)
{
    ASSERT_EQ(run([] { return start() || save(name("object-A"), pattern(100, 1)); }), 0);
    const Files snapshot = *files;
    const State after = objects({{"object-A", pattern(100, 1)}, {"object-B", pattern(200, 3)}});
    bool complete = false;
    int cut = 0;
    for (; !complete && cut < 50; ++cut) {
        *files = snapshot;
        int result = run([cut, &after] {
            if (start() != 0)
                return 1;
            files->budget = cut; // then every write, backup and restore fails
            int interrupted = save(name("object-X"), pattern(300, 2));
            files->budget = -1;
            if (save(name("object-B"), pattern(200, 3)) != 0)
                return 2;
            State want = after;
            if (interrupted == 0)
                want[name("object-X")] = pattern(300, 2);
            return stored(names) == want ? interrupted == 0 ? 10 : 0 : 3;
        });
        complete = result == 10;
        EXPECT_TRUE(result == 0 || complete) << "gone after " << cut << " file operations: " << result;
        EXPECT_EQ(run([complete, &after] {
                      State want = after;
                      if (complete)
                          want[name("object-X")] = pattern(300, 2);
                      return start() != 0 ? 1 : stored(names) == want ? 0 : 2;
                  }),
                  0)
            << "gone after " << cut << " file operations, then a start";
    }
    EXPECT_TRUE(complete);
}

// securestore formatted under a running store (the normal world may do it): the medium check
// says so, an operation begun on the empty store leaves its CTRL record alone there, and the next
// start sets the area up anew instead of refusing every start for good.
TEST_F(Assets, AStoreFormattedUnderItIsSetUpAnew)
{
    ASSERT_EQ(run([] {
        if (start() != 0 || save(name("object-1"), pattern(100, 1)) != 0 || am_ssto_check_medium() != 0)
            return 1;
        std::memset(files->file, 0, sizeof files->file); // securestore's format
        if (am_ssto_check_medium() != 2)
            return 2;
        return save(name("object-2"), pattern(50, 2)) == 0 ? 3 : 0;
    }), 0);
    EXPECT_EQ(file(16).length[0], 44u) << "the operation's CTRL record";
    EXPECT_EQ(file(17).length[0], 0u) << "and no handles table";
    ASSERT_EQ(run([] { return start() != 0 || !stored({name("object-1"), name("object-2")}).empty(); }), 0);
    EXPECT_EQ(file(17).length[0], 48u) << "set up anew";
}

TEST_F(Assets, ADamagedControlRecord)
{
    ASSERT_EQ(run([] { return start() || save(name("object-1"), pattern(100, 1)); }), 0);
    file(16).length[0] = 45;
    EXPECT_EQ(run(start, true), 200) << "longer than a record: refused, nothing formatted";
    EXPECT_EQ(slot(18), pattern(100, 1));
    file(16).length[0] = 44;
    file(16).bytes[0][20] = 0xFF; // a data slot larger than the store takes
    EXPECT_EQ(run(start, true), 200);
    file(16).bytes[0][20] = 0;
    file(16).bytes[0][0] = 'x';
    EXPECT_EQ(run(start), 0) << "another marker: formatted";
    EXPECT_EQ(slot(18), marker());
}

}  // namespace
