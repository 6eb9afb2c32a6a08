/* The HAL's error codes and texts, and whose failure a thread sees. */
#include "hal_error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Compares error texts with a table that includes the gaps and ends of the code range, then shows
// that hal_errno is kept per thread. The second test sets a code, lets another thread read and
// overwrite its own, and looks at the first again.
TEST(HalError, Texts)
{
    const std::string none = "** not error message, or invalid error code **";
    struct Case {
        int code;
        std::string text;
    };
    const Case cases[] = {
        {0, "No error"},
        {1, "SPI function failed to read data"},
        {3, "Invalid null pointer in function parameter"},
        {16, "Invalid configuration structure"},
        {17, "Board is running, cannot be configured"},
        {24, "Bitrate setting not supportedl"},
        {33, "Failed to boot DSP"},
        {34, none},
        {35, "Fine timestamp not allowed"},
        {63, "Invalid frequency band"},
        {64, "Unspecified error code"},
        {65, none},
        {-1, none},
        {1000000, none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(hal_error_text(c.code), c.text);
    }
}

TEST(HalError, EachThreadSeesItsOwnFailure)
{
    hal_errno = HAL_ERR_BOARD_NUMBER;
    // The -1 tells a thread that never ran from one that saw its initial 0.
    int seen_by_other = -1;
    std::thread other([&] {
        seen_by_other = hal_errno;
        hal_errno = HAL_ERR_SPI_READ;
    });
    // The join must come before seen_by_other is read, since that plain int has no other
    // synchronisation.
    other.join();
    EXPECT_EQ(seen_by_other, 0);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_NUMBER);
}

} // namespace
