// The "logger" stand-in's log store: a reader registered after the start-up lines still reads
// them, whole records into its granted buffer, and can be set back. A secure program itself.
#include "console.h"
#include "kernel.h"
#include "log.h"

#include "securek_fixture.h"

#include <cstring>

namespace {

// Found by name in StartupLines, which also grants the buffer and writes three lines before any
// test runs. The test then registers a reader and fetches those lines in steps through
// read_records, so the checks depend on this set-up and on their own order.
uint64_t logger_endpoint;
alignas(16) uint8_t store[64 * 1024];
// Set when the buffer is granted to the logger for writing. Reads pass the buffer's address and
// size, not this number, but they need the grant to exist.
uint32_t store_grant;

const log_module startup{"ree", 2, 0, 0};

// The answer overwrites the request in *m, and its type word comes back as a signed status.
// Callers therefore clear the message before building the next request.
int32_t call(uint32_t type, kernel_message *m)
{
    m->type = type;
    EXPECT_EQ(kernel_sendrec(logger_endpoint, m), 0);
    int32_t status;
    std::memcpy(&status, &m->type, 4);
    return status;
}

// The offset counts from the start of the whole message, header included, so byte 20 is the first
// byte after the type.
uint32_t word(const kernel_message &m, size_t byte)
{
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const uint8_t *>(&m) + byte, 4);
    return w;
}

void set_word(kernel_message *m, size_t byte, uint32_t value)
{
    std::memcpy(reinterpret_cast<uint8_t *>(m) + byte, &value, 4);
}

// One read of at most size bytes: the texts of the records, concatenated; pending in *pending.
std::string read_records(uint32_t size, uint32_t *pending, int32_t *status = nullptr)
{
    kernel_message m{};
    uint64_t self = 0;
    kernel_self(&self);
    // The request has only a 32-bit word for the buffer's address, so the conversion has to
    // succeed before the address can be sent.
    uint32_t address = 0;
    EXPECT_EQ(kernel_address32(store, &address), 0);
    set_word(&m, 20, 1);
    std::memcpy(reinterpret_cast<uint8_t *>(&m) + 24, &self, 8);
    set_word(&m, 32, address);
    set_word(&m, 36, size);
    int32_t s = call(3, &m);
    if (status)
        *status = s;
    *pending = word(m, 32);
    std::string texts;
    uint32_t bytes = word(m, 20);
    // Each record is a 16-byte header, with the text length at byte 8, followed by the text padded
    // to a multiple of 16. A text of 30 bytes thus advances by 16 + 32 = 48, and an empty one
    // still by 16, so the loop always moves on.
    for (uint32_t at = 0; at + 16 <= bytes;) {
        uint16_t length;
        std::memcpy(&length, store + at + 8, 2);
        texts.append(reinterpret_cast<char *>(store) + at + 16, length);
        at += 16 + (length + 15) / 16 * 16;
    }
    return texts;
}

TEST(Logger, AReaderReadsTheStartUpLinesThenNothingMore)
{
    kernel_message m{};
    std::memcpy(reinterpret_cast<uint8_t *>(&m) + 20, "reader_log", 10);
    ASSERT_EQ(call(9, &m), 0);
    uint32_t reader = word(m, 20) & 0xFF;
    m = {};
    set_word(&m, 20, reader);
    ASSERT_EQ(call(10, &m), 0);
    EXPECT_EQ(word(m, 36), 0u) << "starts at the oldest record";
    m = {};
    ASSERT_EQ(call(8, &m), 0);
    EXPECT_EQ(word(m, 20), 6u) << "three lines, each a text and a trailer";

    const std::string all = "\x1b[1;32m[ree         ]     one\n\x1b[0m"
                            "\x1b[1;32m[ree         ]     two\n\x1b[0m"
                            "\x1b[1;32m[ree         ]     three\n\x1b[0m";
    uint32_t pending = 0;
    // Room for one record only: the rest stays pending.
    std::string first = read_records(64, &pending);
    EXPECT_EQ(first, all.substr(0, first.size()));
    EXPECT_FALSE(first.empty());
    // Pending counts records, not bytes: one of the six has been read. The next read continues
    // after it, which the joined texts confirm.
    EXPECT_EQ(pending, 5u);
    std::string rest = read_records(sizeof store, &pending);
    EXPECT_EQ(first + rest, all);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(read_records(sizeof store, &pending), "");

    m = {};
    set_word(&m, 20, reader);
    set_word(&m, 36, 0);
    ASSERT_EQ(call(11, &m), 0);
    EXPECT_EQ(read_records(sizeof store, &pending), all) << "set back to the start";

    m = {};
    set_word(&m, 20, 7);
    EXPECT_EQ(call(10, &m), 2) << "no such reader";
}

// After the logger's own environment.
class StartupLines : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Without the endpoint neither the grant nor a later call can work, so a failure here ends
        // the set-up.
        ASSERT_EQ(kernel_lookup(CONSOLE_LOGGER_NAME, &logger_endpoint), 0);
        ASSERT_EQ(kernel_grant(logger_endpoint, KERNEL_GRANT_WRITE, store, sizeof store, &store_grant), 0);
        // Start-up lines, before any reader exists.
        for (const char *text : {"one", "two", "three"})
            log_print(&startup, &log_level_banner, "reev3", "main", 1, "%s\n", text);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    return secure_test_main(argc, argv, {new StartupLines});
}
