/*
 * Reads and writes SX1301 registers by table index and, on top of that, starts the radios. The
 * link remembers which register page the chip is on, and an access switches the page only when its
 * register needs another one. This holds only while the remembered page is true, so page changes
 * and soft resets go through the two functions that record it. Register access needs a connected
 * link.
 */
#include "sx1301.h"

#include "radio.h"

namespace fabricboot {

namespace {

bool connected()
{
    return link_handle() != nullptr && link_page() >= 0;
}

int switch_page(const lgw_reg *f)
{
    // Registers marked LGW_REG_PAGE_ALL can be reached from any page, so they need no switch.
    if (f->page != LGW_REG_PAGE_ALL && f->page != link_page())
        return reg_page_set(f->page);
    return 0;
}

constexpr uint32_t kRadioStartNotch = 129000;

} // namespace

const lgw_reg *sx1301_register(int index)
{
    if (index < 0 || index >= kSx1301RegisterCount)
        return nullptr;
    return &sx1301_register_table[index];
}

int reg_page_set(int page)
{
    // Does not ask for a known page, as connected() does, so it also works while link_page() is
    // negative.
    if (link_handle() == nullptr || page < 0 || page > 3)
        return -1;
    if (spi_write(link_handle(), link_multiplexed(), kTargetSx1301, 0, uint8_t(page)) != 0)
        return -1;
    // Recorded only after the write succeeded; after a failed switch the next access tries again.
    link_set_page(page);
    return 0;
}

int reg_soft_reset()
{
    if (!connected())
        return -1;
    if (spi_write(link_handle(), link_multiplexed(), kTargetSx1301, 0, 0x80) != 0)
        return -1;
    link_set_page(0);
    return 0;
}

int reg_write(int index, int32_t value)
{
    const lgw_reg *f = sx1301_register(index);
    if (f == nullptr || !connected())
        return -1;
    // Indexes 0 and 1 are the page and the soft reset; a plain field write would change the chip's
    // page without updating the remembered one.
    if (index == 0)
        return reg_page_set(value & 3);
    if (index == 1)
        return (value & 1) ? reg_soft_reset() : 0;
    if (f->read_only || switch_page(f) != 0)
        return -1;
    return spi_field_write(link_handle(), link_multiplexed(), kTargetSx1301, f, value);
}

int reg_read(int index, int32_t *value)
{
    const lgw_reg *f = sx1301_register(index);
    if (f == nullptr || value == nullptr || !connected() || switch_page(f) != 0)
        return -1;
    return spi_field_read(link_handle(), link_multiplexed(), kTargetSx1301, f, value);
}

int reg_write_burst(int index, const uint8_t *data, size_t length)
{
    const lgw_reg *f = sx1301_register(index);
    if (f == nullptr || data == nullptr || length == 0 || f->read_only || !connected() ||
        switch_page(f) != 0)
        return -1;
    return spi_write_burst(link_handle(), link_multiplexed(), kTargetSx1301, f->address, data,
                           length);
}

int reg_read_burst(int index, uint8_t *data, size_t length)
{
    const lgw_reg *f = sx1301_register(index);
    if (f == nullptr || data == nullptr || length == 0 || !connected() || switch_page(f) != 0)
        return -1;
    return spi_read_burst(link_handle(), link_multiplexed(), kTargetSx1301, f->address, data,
                          length);
}

int reg_check(FILE *out)
{
    if (!connected()) {
        fprintf(out, "ERROR: CONCENTRATOR UNCONNECTED\n");
        return -1;
    }
    fprintf(out, "Start of register verification\n");
    for (int i = 0; i < kSx1301RegisterCount; i++) {
        const lgw_reg &r = sx1301_register_table[i];
        int32_t value = 0;
        reg_read(i, &value);
        const char *verdict = value == r.dflt ? "+++MATCH+++" : "###MISMATCH###";
        if (r.sign)
            fprintf(out, "%s reg number %d read: %d (%x) default: %d (%x)\n", verdict, i, value,
                    unsigned(value), r.dflt, unsigned(r.dflt));
        else
            fprintf(out, "%s reg number %d read: %u (%x) default: %u (%x)\n", verdict, i,
                    unsigned(value), unsigned(value), unsigned(r.dflt), unsigned(r.dflt));
    }
    fprintf(out, "End of register verification\n");
    // Mismatches are only printed; the return value does not tell of them.
    return 0;
}

int radio_setup(uint32_t freq_hz)
{
    if (link_connect(1, 0) != 0)
        return -1;
    link_set_page(0);
    int32_t r18 = 0, r19 = 0;
    // Both at 1 means the radios already run, and they keep their frequency: freq_hz has no effect
    // on this path.
    if (reg_read(18, &r18) == 0 && reg_read(19, &r19) == 0 && r18 == 1 && r19 == 1)
        return 0;

    link_disconnect();
    link_set_full_start(true);
    if (link_connect(0, kRadioStartNotch) != 0 || reg_soft_reset() != 0 || reg_write(257, 1) != 0 ||
        reg_write(258, 1) != 0)
        return -1;
    wait_ms(500);
    if (reg_write(259, 1) != 0)
        return -1;
    wait_ms(5);
    if (reg_write(259, 0) != 0)
        return -1;
    // Radio 1 is the clock radio in both calls; register 260 is set only once both radios have
    // locked.
    if (sx125x_setup(0, 1, true, kRadioSx1257, freq_hz) != 0 ||
        sx125x_setup(1, 1, true, kRadioSx1257, freq_hz) != 0)
        return -1;
    return reg_write(260, 1);
}

} // namespace fabricboot
