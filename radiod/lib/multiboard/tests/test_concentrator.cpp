// Start and stop over board counts, without a board: refusals, and a stop that goes on with the
// other boards after one failed; the receive call's refusals.
#include "concentrator.h"

#include "board_regs.h"
#include "fake_link.h"
#include "hal_conf.h"
#include "hal_error.h"
#include "multiboard_testing.h"

#include <gtest/gtest.h>

namespace {

TEST(Concentrator, BoardCountsOutsideOneToFourAreRefused)
{
    EXPECT_EQ(concentrator_start(0), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_NUMBER);
    EXPECT_EQ(concentrator_start(5), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_NUMBER);
    EXPECT_EQ(concentrator_stop(0), 0);
}

TEST(Concentrator, AStopGoesOnAfterABoardThatDoesNotRunAndReportsIt)
{
    multiboard_testing::Capture log;
    multiboard_testing::FakeLink::get().reset();
    for (size_t b = 0; b < 3; ++b)
        ASSERT_EQ(board_regs_init(b, BOARD_TYPE_MASTER, multiboard_testing::fake_read, multiboard_testing::fake_write),
                  0);
    hal_boards[0].running = true;
    hal_boards[1].running = false;
    hal_boards[2].running = true;
    EXPECT_EQ(concentrator_stop(3), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_STATE);
    EXPECT_FALSE(hal_boards[0].running);
    EXPECT_FALSE(hal_boards[2].running);
}

TEST(Concentrator, AReceiveIsRefusedBeforeTheBoardIsTouched)
{
    rx_packet packets[RX_PACKETS_MAX + 1];
    uint8_t count = 0;
    EXPECT_EQ(concentrator_receive(HAL_BOARDS, packets, RX_PACKETS_MAX, &count), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_NUMBER);
    EXPECT_EQ(concentrator_receive(0, nullptr, RX_PACKETS_MAX, &count), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
    EXPECT_EQ(concentrator_receive(0, packets, RX_PACKETS_MAX, nullptr), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_NULL_POINTER);
    EXPECT_EQ(concentrator_receive(0, packets, RX_PACKETS_MAX + 1, &count), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_UNSPECIFIED);
    hal_boards[0].running = false;
    EXPECT_EQ(concentrator_receive(0, packets, RX_PACKETS_MAX, &count), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_BOARD_STATE);
}

TEST(Concentrator, TemperatureCodes)
{
    struct Case {
        uint8_t code;
        int16_t celsius;
    };
    // 200 first gives 131 degrees, 111 or more: the code is signed, -56.
    for (const Case &c : {Case{77, 22}, Case{100, 42}, Case{200, -96}, Case{0, -46}})
        EXPECT_EQ(concentrator_temperature_celsius(c.code, 22, 77), c.celsius) << unsigned(c.code);
}

} // namespace
