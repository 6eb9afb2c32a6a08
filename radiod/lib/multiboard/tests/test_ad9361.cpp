// AD9361 set-up over the FPGA bridge of an in-memory link, with a small transceiver that answers
// the set-up's checks: each fault makes one check fail, and the set-up ends with that check's code.
#include "ad9361.h"

#include "board_regs.h"
#include "fake_link.h"
#include "hal_conf.h"
#include "hal_error.h"
#include "multiboard_testing.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using multiboard_testing::FakeLink;

// Fields packed into one register give the same value here, so it identifies a register and not a
// field. The model below compares these values to tell which register was accessed.
uint16_t address(unsigned field) { return ad9361_fields[field].command; }

// What the transceiver answers; fault names the check that fails (a code, 0 for none).
class Transceiver {
public:
    // Both hooks capture this object's address, so it has to stay alive and in place while a
    // set-up runs. They read fault at each access, which lets a test choose it after construction.
    explicit Transceiver(FakeLink &link) : link_(link)
    {
        link_.on_ad9361 = [this](uint16_t a, bool write) { write ? written(a) : answer(a); };
        link_.on_read = [this](uint16_t a) {
            if (a == FakeLink::address_of(BREG_PLL_LOCKED))
                link_.fpga[a] = fault == HAL_ERR_FPGA_PLL ? 0 : 1;
        };
    }
    int fault = 0;

private:
    // The reference is to the whole register byte, not to the field's own bits, so a comparison
    // such as at(637) == 1 needs the other bits to be zero.
    uint8_t &at(unsigned field) { return link_.ad9361[address(field)]; }
    // Models indexed tables behind a write strobe: index and data registers are filled first, and
    // writing 1 to the strobe copies them into the table. Data written after the strobe would miss
    // its entry.
    void written(uint16_t a)
    {
        // The last two values are kept as 632 then 631, which is why answer shifts row[5] and not
        // row[4].
        if (a == address(637) && at(637) == 1)
            rows_[at(622)] = {at(625), at(626), at(628), at(629), at(632), at(631)};
        // Low and high byte form one 16-bit tap: 0x34 in 480 and 0x12 in 481 store 0x1234. The key
        // is the tap index alone, so a second channel's write replaces the first's.
        if (a == address(485) && at(485) == 1)
            rx_taps_[at(479)] = static_cast<uint16_t>(at(480) | at(481) << 8);
        if (a == address(294) && at(294) == 1)
            tx_taps_[at(286)] = static_cast<uint16_t>(at(287) | at(288) << 8);
    }
    // Touches a register just when it is the one being read, so the calls in answer can be listed
    // without disturbing other registers. A code of -1 marks answers that have no fault of their
    // own.
    void set(unsigned field, uint8_t good, int code, uint8_t bad)
    {
        if (address(field) == current_)
            at(field) = fault == code ? bad : good;
    }
    void answer(uint16_t a)
    {
        // This must precede the set calls, which compare their register with it.
        current_ = a;
        // The same state field is checked twice during set-up. Bit 0 of this FPGA register tells
        // which check is asking, so a TDD fault still lets the earlier ALERT check pass.
        const bool handed_over = link_.fpga[FakeLink::address_of(16)] & 1;
        set(AD9361_PRODUCT_ID, AD9361_PRODUCT_ID_VALUE, HAL_ERR_AD9361_VERSION, 11);
        set(AD9361_BBPLL_LOCKED, 1, HAL_ERR_AD9361_BBPLL, 0);
        set(AD9361_ENSM_STATE, handed_over ? AD9361_STATE_FDD : AD9361_STATE_ALERT,
            handed_over ? HAL_ERR_AD9361_TDD : HAL_ERR_AD9361_ALERT, 0);
        set(AD9361_RX_CP_CAL_VALID, 1, HAL_ERR_AD9361_CP_CAL, 0);
        set(AD9361_TX_CP_CAL_VALID, 1, -1, 0);
        set(AD9361_RX_LO_LOCKED, 1, HAL_ERR_AD9361_RX_PLL, 0);
        set(AD9361_TX_LO_LOCKED, 1, HAL_ERR_AD9361_TX_PLL, 0);
        set(AD9361_RX_BB_TUNE, 0, HAL_ERR_AD9361_RX_BB_CAL, 1);
        set(AD9361_TX_BB_TUNE, 0, HAL_ERR_AD9361_TX_BB_CAL, 1);
        set(AD9361_BB_DC_CAL, 0, HAL_ERR_AD9361_BB_DC_CAL, 1);
        set(AD9361_RF_DC_CAL, 0, HAL_ERR_AD9361_RF_DC_CAL, 1);
        // An index that was not strobed in yields six zeros, since the map creates the entry.
        // Otherwise pairs are packed as the read-back expects: 3 and 5 give 3 << 5 | 5, or 101.
        const auto &row = rows_[at(622)];
        set(633, static_cast<uint8_t>(row[0] << 5 | row[1]), HAL_ERR_AD9361_GAIN_TABLE, 0xFF);
        set(634, static_cast<uint8_t>(row[2] << 5 | row[3]), -1, 0);
        set(635, static_cast<uint8_t>(row[5] << 5 | row[4]), -1, 0);
        // A FIR fault shows on channel 2 only.
        const uint16_t rx = rx_taps_[at(479)] ^ (fault == HAL_ERR_AD9361_RX_FIR && at(488) == 2 ? 1 : 0);
        // The flip affects the answer and leaves the stored tap alone: 0x1234 is read back as
        // 0x1235, so just the low byte differs.
        const uint16_t tx = tx_taps_[at(286)] ^ (fault == HAL_ERR_AD9361_TX_FIR && at(295) == 2 ? 1 : 0);
        set(482, static_cast<uint8_t>(rx), -1, 0);
        set(483, static_cast<uint8_t>(rx >> 8), -1, 0);
        set(289, static_cast<uint8_t>(tx), -1, 0);
        set(290, static_cast<uint8_t>(tx >> 8), -1, 0);
    }
    FakeLink &link_;
    uint16_t current_ = 0;
    std::map<uint8_t, std::array<uint8_t, 6>> rows_;
    std::map<uint8_t, uint16_t> rx_taps_, tx_taps_;
};

class Ad9361 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The link is one object shared by the tests, so what an earlier one left in it is dropped
        // before the board is registered.
        link.reset();
        ASSERT_EQ(board_regs_init(0, BOARD_TYPE_MASTER, multiboard_testing::fake_read, multiboard_testing::fake_write),
                  0);
    }
    int setup() { return ad9361_setup(0, 868100000, 4000000, 1, 1, false); }
    FakeLink &link = FakeLink::get();
    multiboard_testing::Capture log;
};

TEST_F(Ad9361, EachFailedCheckGivesItsCode)
{
    // HAL_OK leads the list and injects nothing: it shows that the model satisfies a whole set-up,
    // without which the failures after it would prove little.
    const int faults[] = {HAL_OK,
                          HAL_ERR_AD9361_VERSION,
                          HAL_ERR_AD9361_BBPLL,
                          HAL_ERR_AD9361_ALERT,
                          HAL_ERR_AD9361_CP_CAL,
                          HAL_ERR_AD9361_RX_PLL,
                          HAL_ERR_AD9361_TX_PLL,
                          HAL_ERR_AD9361_RX_BB_CAL,
                          HAL_ERR_AD9361_TX_BB_CAL,
                          HAL_ERR_AD9361_GAIN_TABLE,
                          HAL_ERR_AD9361_RX_FIR,
                          HAL_ERR_AD9361_TX_FIR,
                          HAL_ERR_AD9361_BB_DC_CAL,
                          HAL_ERR_AD9361_RF_DC_CAL,
                          HAL_ERR_FPGA_PLL,
                          HAL_ERR_AD9361_TDD};
    for (int fault : faults) {
        link.reset();
        Transceiver t(link);
        t.fault = fault;
        // Cleared each round so that a code left by the round before cannot pass for this one's.
        hal_errno = HAL_OK;
        EXPECT_EQ(setup(), fault == HAL_OK ? 0 : -1) << fault;
        EXPECT_EQ(hal_errno, fault);
    }
}

TEST_F(Ad9361, AWrongIdentityStopsBeforeAnythingElseIsWritten)
{
    Transceiver t(link);
    t.fault = HAL_ERR_AD9361_VERSION;
    ASSERT_EQ(setup(), -1);
    unsigned writes = 0;
    // Two registers are left out of the count: the soft reset, which may be written before the
    // identity is read, and the product ID, where the model itself puts the wrong value 11.
    for (size_t a = 0; a < link.ad9361.size(); ++a)
        writes += a != address(AD9361_SOFT_RESET) && link.ad9361[a] != 0 && a != address(AD9361_PRODUCT_ID);
    EXPECT_EQ(writes, 0u);
}

TEST_F(Ad9361, ABusyBridgeIsAnUnspecifiedFailure)
{
    // No transceiver model is attached, because the bridge's busy state alone has to end the
    // set-up.
    link.busy_stuck = true;
    EXPECT_EQ(setup(), -1);
    EXPECT_EQ(hal_errno, HAL_ERR_UNSPECIFIED);
}

TEST(Ad9361Values, LoWordsAndFilterSets)
{
    uint32_t n = 0, f = 0;
    ad9361_lo_words(868100000, &n, &f);
    // The pair agrees with 868.1 MHz times 8 over 64 MHz, which is 108.5125: the whole part is
    // 108, and 0.5125 of 8388593, cut to an integer, is 4299153.
    EXPECT_EQ(n, 108u);
    EXPECT_EQ(f, 4299153u);
    // Neighbouring widths share a filter set, 7 and 8 MHz here, while 4 and 13 MHz each fall in a
    // different set from 8 MHz.
    EXPECT_EQ(ad9361_rx_fir(7000000), ad9361_rx_fir(8000000));
    EXPECT_NE(ad9361_rx_fir(4000000), ad9361_rx_fir(8000000));
    EXPECT_NE(ad9361_rx_fir(13000000), ad9361_rx_fir(8000000));
}

} // namespace
