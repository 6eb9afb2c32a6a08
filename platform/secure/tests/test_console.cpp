// log_print through the console to the logger stand-in: the bytes it writes are the line.
#include "console.h"
#include "kernel.h"
#include "log.h"

#include "securelogger_fixture.h"

#include <string>

namespace {

TEST(Console, OwnMemoryIsBelow4GiB)
{
    static char here;
    char on_stack = 0;
    void *page = nullptr;
    ASSERT_EQ(kernel_map(KERNEL_INFO_REGION, 0, 4096, &page), 0);
    // Messages carry 32-bit addresses, so static data, the stack and a kernel mapping must each
    // convert without change.
    const void *places[] = {&here, &on_stack, page};
    for (const void *p : places) {
        uint32_t address = 0;
        EXPECT_EQ(kernel_address32(p, &address), 0) << p;
        EXPECT_EQ(address, reinterpret_cast<uintptr_t>(p));
    }
    uint32_t address = 0;
    // 1 << 32 is the first address that no longer fits in 32 bits.
    EXPECT_EQ(kernel_address32(reinterpret_cast<void *>(uintptr_t{1} << 32), &address), 22);
    EXPECT_EQ(kernel_unmap(KERNEL_INFO_REGION, page, 4096), 0);
}

// Two reads that agree give the clock; it follows the kernel's uptime.
uint64_t info_clock(const volatile uint32_t *words)
{
    // The 64-bit clock is loaded as two 32-bit words, low word first, so a refresh in between can
    // mix two values: going from 0x0FFFFFFFF to 0x100000000 could read as 0x1FFFFFFFF. Such a
    // reading is dropped unless the next one equals it.
    for (;;) {
        uint64_t a = words[KERNEL_INFO_CLOCK_WORD] | uint64_t{words[KERNEL_INFO_CLOCK_WORD + 1]} << 32;
        uint64_t b = words[KERNEL_INFO_CLOCK_WORD] | uint64_t{words[KERNEL_INFO_CLOCK_WORD + 1]} << 32;
        if (a == b)
            return a;
    }
}

TEST(Console, InformationPageCarriesTheKernelClock)
{
    void *page = nullptr;
    ASSERT_EQ(kernel_map(KERNEL_INFO_REGION, 0, 4096, &page), 0);
    auto words = static_cast<const volatile uint32_t *>(page);
    uint64_t before = 0, now = 0;
    ASSERT_EQ(kernel_uptime_us(&before), 0);
    // The daemon refreshes the page on its own: wait for it to pass our reading.
    for (int i = 0; i < 30000 && info_clock(words) <= before; ++i)
        ASSERT_EQ(kernel_uptime_us(&now), 0);
    // The wait gives up after 30000 passes, so a clock that stands still fails here instead of
    // hanging the test.
    EXPECT_GT(info_clock(words), before);
    EXPECT_EQ(kernel_unmap(KERNEL_INFO_REGION, page, 4096), 0);
    EXPECT_EQ(kernel_map(KERNEL_INFO_REGION, 0, 8192, &page), 22);
    EXPECT_EQ(kernel_map(18, 0x40000000, 4096, &page), 22) << "no area reported";
}

TEST(Console, HeapGrowsBelow4GiB)
{
    char *end = static_cast<char *>(sbrk(0));
    ASSERT_EQ(kernel_brk(end + 4096), 0);
    end[4095] = 1;  // the grown page is usable
    uint32_t address = 0;
    EXPECT_EQ(kernel_address32(end + 4095, &address), 0);
    // Putting the break back gives up everything above end, so nothing may allocate from the
    // heap's end in between.
    EXPECT_EQ(kernel_brk(end), 0);
    EXPECT_EQ(sbrk(0), end);
}

TEST(Console, LineReachesTheLoggerExactly)
{
    static const log_module m{"launcher", 5, 0, 0};
    log_print(&m, &log_level_error, "launcher", "main", 3, "bad block %d\n", 7);
    // The name is padded to 12 columns, and the colour reset follows the newline. The tests share
    // one output pipe, so bytes left unread here would turn up in the next test's line.
    const std::string want = "\x1b[0;1;31m[launcher    ] !!! bad block 7\n\x1b[0m";
    EXPECT_EQ(read_logger(want.size()), want);
}

TEST(Console, LongLineArrivesWholeInBufferSizedPieces)
{
    static const log_module m{"ssto", 5, 0, 0};
    // The logger refuses a write longer than CONSOLE_BUFFER_SIZE, so this text takes at least
    // four.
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
    // Fatal, because the loop below indexes got up to the length of shape.
    ASSERT_EQ(got.size(), shape.size()) << got;
    for (size_t i = 0; i < shape.size(); ++i) {
        // The colour code takes indexes 0 to 6 and the bracketed name 7 to 20, so the stamp
        // between its brackets is 22 to 32, with its point at 26.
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
    return secure_test_main(argc, argv);
}
