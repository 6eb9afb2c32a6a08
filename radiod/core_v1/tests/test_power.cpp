/* Transmit power corrected for the antenna gain and the insertion loss. */
#include <gtest/gtest.h>

#include "core_v1.h"

// The correction is the gain minus the loss, rounded: 3.0 - 0.6 = 2.4 gives 2, and 0.0 - 2.5 gives
// -3. It stops at 256 and -256.
TEST(Power, CorrectionIsTheNearestIntegerHalvesAwayFromZero)
{
    struct {
        double gain, loss;
        int expected;
    } cases[] = {
        {3.0, 0.6, 2}, {2.5, 0.0, 3}, {0.0, 2.5, -3}, {0.0, 0.0, 0}, {1.4, 0.0, 1}, {0.0, 1.6, -2},
        {1000.0, 0.0, 256}, {0.0, 1000.0, -256},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(core_power_correction(tc.gain, tc.loss), tc.expected) << tc.gain << " " << tc.loss;
}

// The sum is held within int8_t: 120 + 10 = 130 gives 127, where wrapping would give -126.
TEST(Power, SaturatesInsteadOfWrapping)
{
    struct {
        int8_t power;
        int correction;
        int8_t expected;
    } cases[] = {
        {27, -2, 25}, {25, 2, 27}, {120, 10, 127}, {-120, -10, -128}, {127, 256, 127}, {-128, -256, -128},
        {0, 0, 0},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(core_power_add(tc.power, tc.correction), tc.expected) << (int)tc.power << " " << tc.correction;
}
