// The table of stored keys' labels, found unreadable when the family's first command sets it up
// (another table's bytes put back, a bit flipped, a count past the limit, a table cut short):
// the family starts with an empty table and says so, instead of refusing every command for good.
// The table is set up once per process, so each case runs in a child of its own.
#include "am_context.h"
#include "cryptosvc_test.h"
#include "openssl_engine.h"
#include "ose_pkey_pers_keys.h"
#include "secure_stubs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace cryptosvc_test;

namespace {

const uint8_t EC = 0x01;
constexpr uint8_t SUPPORTED_ALGOS = 255;
constexpr size_t TABLE_SIZE = 8 + 32 * 40 + 4 + 4, COUNT_AT = 8 + 32 * 40, CRC_AT = COUNT_AT + 4;

// A table as the family writes it, holding one label, before the case spoils it.
Bytes sound_table()
{
    Bytes t(TABLE_SIZE, 0);
    std::memcpy(t.data(), ose_pkey_table_handle, 8);
    std::memcpy(t.data() + 8, "old key", 7);
    t[COUNT_AT] = 1;
    uint32_t crc = 0xFFFFFFFFu; // CRC-32 as zlib's
    for (size_t i = 0; i < CRC_AT; ++i) {
        crc ^= t[i];
        for (int b = 0; b < 8; ++b)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i)
        t[CRC_AT + i] = static_cast<uint8_t>(crc >> (8 * i));
    return t;
}

// The child's checks: 0 when all hold, else 1 after saying which failed.
int recovers_from(const Bytes &stored)
{
    auto fail = [](const char *what) {
        std::fprintf(stderr, "%s\nconsole: %s\n", what, secure_stubs::console().c_str());
        return 1;
    };
    if (am_ctx_set_id_generator(ose_asset_id_gen) != 0)
        return fail("no generator");
    am_ctx_set_store(&MemoryStore::ops());
    const uint8_t *handle = ose_pkey_table_handle;
    if (am_ctx_save_and_register_persistent(&handle, stored.data(), stored.size()) != 0)
        return fail("the spoiled table was not stored");
    if (run(Command(4, EC, SUPPORTED_ALGOS).param(4, {EC})).status != 0)
        return fail("the family's first command failed");
    if (secure_stubs::console().find("unreadable: starting with an empty one") == std::string::npos)
        return fail("no line says the table was replaced");
    uint8_t *table = nullptr;
    if (ose_pkey_load_pers_keys_table(&table) != 0)
        return fail("the new table does not load");
    bool empty = get32(table + COUNT_AT) == 0;
    std::free(table);
    if (!empty)
        return fail("the new table is not empty");
    return 0;
}

TEST(PublicKeyTable, AnUnreadableTableIsReplacedByAnEmptyOne)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    const struct {
        const char *what;
        std::function<void(Bytes &)> spoil;
    } cases[] = {
        {"another table's magic", [](Bytes &t) { t[0] ^= 0x20; }},
        {"a flipped bit under the CRC", [](Bytes &t) { t[9] ^= 1; }},
        {"a count past 32", [](Bytes &t) { t[COUNT_AT] = 33; }},
        {"a table cut short", [](Bytes &t) { t.resize(TABLE_SIZE / 2); }},
        {"a table grown", [](Bytes &t) { t.resize(TABLE_SIZE + 16); }},
    };
    for (const auto &c : cases) {
        Bytes t = sound_table();
        c.spoil(t);
        EXPECT_EXIT(std::exit(recovers_from(t)), ::testing::ExitedWithCode(0), "") << c.what;
    }
    // The sound table itself is kept: the same checks fail, as no line replaces it.
    EXPECT_EXIT(std::exit(recovers_from(sound_table())), ::testing::ExitedWithCode(1), "no line says") << "sound";
}

}  // namespace
