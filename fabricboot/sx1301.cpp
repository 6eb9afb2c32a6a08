#include "sx1301.h"

#include "radio.h"

namespace fabricboot {

namespace {

struct indexed_field {
    int index;
    reg_field field;
};

constexpr int8_t ANY = -1;

// The registers this program touches or checks. {index, {page, address, offset, signed, length,
// read-only, default}}
const indexed_field sx1301_fields[] = {
    {0, {ANY, 0, 0, false, 2, false, 0}},      {1, {ANY, 0, 7, false, 1, false, 0}},
    {2, {ANY, 1, 0, false, 8, true, 103}},     {4, {ANY, 4, 0, false, 8, false, 0}},
    {5, {ANY, 5, 0, false, 8, false, 0}},      {6, {ANY, 6, 0, false, 8, false, 0}},
    {9, {ANY, 9, 0, false, 8, false, 0}},      {10, {ANY, 10, 0, false, 8, false, 0}},
    {11, {ANY, 11, 0, false, 8, false, 0}},    {15, {ANY, 16, 0, false, 1, false, 0}},
    {16, {ANY, 16, 1, false, 1, false, 0}},    {17, {ANY, 16, 2, false, 1, false, 0}},
    {18, {ANY, 16, 3, false, 1, false, 0}},    {19, {ANY, 17, 0, false, 1, false, 1}},
    {76, {ANY, 28, 0, false, 4, false, 0}},    {77, {ANY, 29, 0, false, 5, false, 0}},
    {79, {ANY, 31, 0, false, 5, false, 0}},    {80, {ANY, 32, 0, false, 8, true, 0}},
    {83, {ANY, 127, 0, false, 1, false, 1}},   {86, {0, 33, 2, false, 1, false, 0}},
    {89, {0, 33, 5, false, 1, false, 0}},      {91, {0, 35, 0, false, 8, false, 240}},
    {92, {0, 36, 0, true, 13, false, -384}},   {93, {0, 38, 0, true, 13, false, -128}},
    {94, {0, 40, 0, true, 13, false, 128}},    {95, {0, 42, 0, true, 13, false, 384}},
    {96, {0, 44, 0, true, 13, false, -384}},   {97, {0, 46, 0, true, 13, false, -128}},
    {98, {0, 48, 0, true, 13, false, 128}},    {99, {0, 50, 0, true, 13, false, 384}},
    {100, {0, 52, 0, true, 13, false, 0}},     {101, {0, 54, 0, true, 13, false, 0}},
    {104, {0, 65, 0, false, 7, false, 0}},     {105, {0, 66, 0, false, 7, false, 0}},
    {106, {0, 67, 0, false, 7, false, 0}},     {107, {0, 68, 0, false, 7, false, 0}},
    {108, {0, 69, 0, false, 7, false, 0}},     {109, {0, 70, 0, false, 7, false, 0}},
    {110, {0, 71, 0, false, 7, false, 0}},     {111, {0, 72, 0, false, 7, false, 0}},
    {127, {0, 78, 4, false, 3, false, 5}},     {128, {0, 81, 0, false, 12, false, 0}},
    {129, {0, 83, 0, false, 12, false, 4092}}, {140, {0, 93, 0, false, 6, false, 9}},
    {144, {0, 95, 0, false, 4, false, 1}},     {145, {0, 95, 4, false, 4, false, 2}},
    {150, {0, 99, 4, false, 2, false, 2}},     {151, {0, 100, 0, false, 7, false, 0}},
    {155, {0, 104, 0, false, 4, false, 8}},    {156, {0, 104, 4, false, 4, false, 7}},
    {157, {0, 105, 1, false, 1, false, 1}},    {158, {0, 105, 2, false, 1, false, 1}},
    {159, {0, 105, 3, false, 1, false, 1}},    {160, {0, 106, 0, false, 1, false, 1}},
    {161, {0, 106, 1, false, 1, false, 1}},    {162, {0, 106, 2, false, 1, false, 0}},
    {163, {0, 106, 3, false, 1, false, 0}},    {169, {0, 108, 0, false, 8, false, 32}},
    {170, {0, 109, 0, false, 8, false, 100}},  {171, {0, 110, 0, false, 8, false, 100}},
    {172, {0, 111, 0, false, 5, false, 7}},    {173, {0, 112, 0, false, 5, false, 5}},
    {174, {0, 113, 0, false, 5, false, 8}},    {175, {0, 114, 0, false, 6, false, 0}},
    {176, {0, 115, 0, false, 6, false, 0}},    {177, {0, 116, 0, false, 6, false, 0}},
    {178, {0, 116, 6, false, 1, false, 0}},    {179, {0, 117, 0, false, 6, false, 0}},
    {180, {1, 33, 0, false, 1, false, 0}},     {181, {1, 33, 1, false, 1, false, 0}},
    {182, {1, 33, 2, false, 1, false, 0}},     {183, {1, 34, 0, false, 16, false, 0}},
    {184, {1, 36, 0, false, 4, false, 1}},     {185, {1, 36, 4, false, 4, false, 2}},
    {187, {1, 39, 0, true, 8, false, 0}},      {188, {1, 40, 0, true, 8, false, 0}},
    {193, {1, 42, 0, false, 2, false, 0}},     {196, {1, 42, 7, false, 1, false, 1}},
    {202, {1, 46, 0, false, 4, false, 1}},     {203, {1, 46, 4, false, 4, false, 2}},
    {210, {1, 53, 0, false, 6, false, 36}},    {216, {1, 58, 0, false, 2, false, 0}},
    {217, {1, 58, 2, false, 1, false, 0}},     {221, {1, 59, 6, false, 1, false, 0}},
    {222, {1, 60, 0, false, 4, false, 7}},     {225, {1, 62, 0, false, 8, true, 128}},
    {226, {1, 63, 0, false, 3, false, 0}},     {227, {1, 63, 3, false, 3, false, 0}},
    {228, {1, 63, 6, false, 1, false, 0}},     {229, {1, 63, 7, false, 1, false, 0}},
    {230, {1, 64, 0, false, 3, false, 0}},     {231, {1, 64, 3, false, 1, false, 0}},
    {232, {1, 64, 4, false, 2, false, 0}},     {234, {1, 65, 0, false, 5, false, 0}},
    {235, {1, 65, 7, false, 1, false, 0}},     {236, {1, 66, 0, false, 16, false, 0}},
    {237, {1, 68, 0, false, 32, false, 0}},    {238, {1, 72, 0, false, 32, false, 0}},
    {239, {1, 76, 0, false, 8, false, 0}},     {241, {1, 77, 1, false, 2, false, 0}},
    {244, {1, 77, 5, false, 3, false, 0}},     {248, {1, 83, 0, false, 10, false, 0}},
    {249, {2, 33, 0, false, 8, false, 0}},     {250, {2, 34, 0, false, 8, true, 0}},
    {251, {2, 35, 0, false, 8, false, 0}},     {252, {2, 37, 0, false, 1, false, 0}},
    {253, {2, 38, 0, false, 8, false, 0}},     {254, {2, 39, 0, false, 8, true, 0}},
    {255, {2, 40, 0, false, 8, false, 0}},     {256, {2, 42, 0, false, 1, false, 0}},
    {257, {2, 43, 0, false, 1, false, 0}},     {258, {2, 43, 1, false, 1, false, 0}},
    {259, {2, 43, 2, false, 1, false, 1}},     {260, {2, 43, 3, false, 1, false, 0}},
    {285, {2, 64, 0, false, 8, true, 0}},      {286, {2, 65, 0, false, 8, true, 0}},
    {289, {2, 70, 0, false, 32, true, 0}},     {301, {2, 80, 0, false, 8, false, 0}},
    {302, {2, 81, 0, false, 8, false, 0}},     {325, {1, 33, 0, false, 8, false, 0}},
};

bool connected()
{
    return link_handle() != nullptr && link_page() >= 0;
}

int switch_page(const reg_field *f)
{
    if (f->page != ANY && f->page != link_page())
        return reg_page_set(f->page);
    return 0;
}

constexpr uint32_t kRadioStartNotch = 129000;

} // namespace

const reg_field *sx1301_register(int index)
{
    if (index < 0 || index >= kSx1301RegisterCount)
        return nullptr;
    for (const indexed_field &f : sx1301_fields)
        if (f.index == index)
            return &f.field;
    return nullptr;
}

int reg_page_set(int page)
{
    if (link_handle() == nullptr || page < 0 || page > 3)
        return -1;
    if (spi_write(link_handle(), link_multiplexed(), kTargetSx1301, 0, uint8_t(page)) != 0)
        return -1;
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
    const reg_field *f = sx1301_register(index);
    if (f == nullptr || !connected())
        return -1;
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
    const reg_field *f = sx1301_register(index);
    if (f == nullptr || value == nullptr || !connected() || switch_page(f) != 0)
        return -1;
    return spi_field_read(link_handle(), link_multiplexed(), kTargetSx1301, f, value);
}

int reg_write_burst(int index, const uint8_t *data, size_t length)
{
    const reg_field *f = sx1301_register(index);
    if (f == nullptr || data == nullptr || length == 0 || f->read_only || !connected() ||
        switch_page(f) != 0)
        return -1;
    return spi_write_burst(link_handle(), link_multiplexed(), kTargetSx1301, f->address, data,
                           length);
}

int reg_read_burst(int index, uint8_t *data, size_t length)
{
    const reg_field *f = sx1301_register(index);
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
    for (const indexed_field &e : sx1301_fields) {
        int32_t value = 0;
        reg_read(e.index, &value);
        const char *verdict = value == e.field.dflt ? "+++MATCH+++" : "###MISMATCH###";
        if (e.field.sign)
            fprintf(out, "%s reg number %d read: %d (%x) default: %d (%x)\n", verdict, e.index,
                    value, unsigned(value), e.field.dflt, unsigned(e.field.dflt));
        else
            fprintf(out, "%s reg number %d read: %u (%x) default: %u (%x)\n", verdict, e.index,
                    unsigned(value), unsigned(value), unsigned(e.field.dflt),
                    unsigned(e.field.dflt));
    }
    fprintf(out, "End of register verification\n");
    return 0;
}

int radio_setup(uint32_t freq_hz)
{
    if (link_connect(1, 0) != 0)
        return -1;
    link_set_page(0);
    int32_t r18 = 0, r19 = 0;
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
    if (sx125x_setup(0, 1, true, kRadioSx1257, freq_hz) != 0 ||
        sx125x_setup(1, 1, true, kRadioSx1257, freq_hz) != 0)
        return -1;
    return reg_write(260, 1);
}

} // namespace fabricboot
