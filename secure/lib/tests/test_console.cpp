// log_print through the console to the logger stand-in: the bytes it writes are the line.
#include "console.h"
#include "kernel.h"
#include "log.h"

#include "securelogger_fixture.h"

#include <string>

namespace {

// Addresses are handed over in 32 bits, so this needs the program's static data linked below 4
// GiB. 1 << 32 is the first address that doesn't fit.
TEST(Console, OwnMemoryIsBelow4GiB)
{
    static char here;
    uint32_t address = 0;
    EXPECT_EQ(console_address32(&here, &address), 0);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(&here));
    EXPECT_EQ(console_address32(reinterpret_cast<void *>(uintptr_t{1} << 32), &address), 22);
}

TEST(Console, HeapGrowsBelow4GiB)
{
    // The current end of the heap, kept so that the test can put it back; an allocation that moved
    // it in between would upset the last check.
    char *end = static_cast<char *>(sbrk(0));
    ASSERT_EQ(kernel_brk(end + 4096), 0);
    end[4095] = 1;  // the grown page is usable
    uint32_t address = 0;
    EXPECT_EQ(console_address32(end + 4095, &address), 0);
    EXPECT_EQ(kernel_brk(end), 0);
    EXPECT_EQ(sbrk(0), end);
}

TEST(Console, LineReachesTheLoggerExactly)
{
    static const log_module m{"launcher", 5, 0, 0};
    log_print(&m, &log_level_error, "launcher", "main", 3, "bad block %d\n", 7);
    // The name is padded to 12 characters, no stamp appears as the last mask is 0, and the
    // message's own newline comes before the colour reset.
    const std::string want = "\x1b[0;1;31m[launcher    ] !!! bad block 7\n\x1b[0m";
    EXPECT_EQ(read_logger(want.size()), want);
}

TEST(Console, LongLineArrivesWholeInBufferSizedPieces)
{
    static const log_module m{"ssto", 5, 0, 0};
    // More than three buffers' worth of text, so the line can't go out in one piece and a lost or
    // reordered piece would show in the comparison.
    std::string text(3 * CONSOLE_BUFFER_SIZE + 17, 'x');
    log_print(&m, &log_level_warning, "f", "g", 1, "%s", text.c_str());
    const std::string want = "\x1b[0;1;33m[ssto        ] /!\\ " + text + "\x1b[0m";
    EXPECT_EQ(read_logger(want.size()), want);
}

TEST(Console, StampComesFromTheKernelClock)
{
    static const log_module m{"ree", 2, 0, 0xFFFFFFFF};
    log_print(&m, &log_level_banner, "reev3", "main", 1, "start");
    // Same shape as this line, digits aside: the stamp is the kernel's uptime, not a fixed value.
    const std::string shape = "\x1b[1;32m[ree         ][   0.000000]     start\x1b[0m";
    std::string got = read_logger(shape.size());
    ASSERT_EQ(got.size(), shape.size()) << got;
    for (size_t i = 0; i < shape.size(); ++i) {
        // The colour code takes indexes 0 to 6, the padded name in brackets 7 to 20 and the next
        // bracket 21, so the stamp is 22 to 32. Its point must match; the other places may hold a
        // digit or a padding space.
        if (i > 21 && i < 33 && shape[i] != '.') {
            EXPECT_TRUE(got[i] == ' ' || isdigit(static_cast<unsigned char>(got[i]))) << i;
        } else {
            EXPECT_EQ(got[i], shape[i]) << i;
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    return securelogger_fixture::main_with_logger(argc, argv);
}
