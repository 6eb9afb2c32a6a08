/*
 * Gives access to the SX1301's registers by index, hiding their pages, bit positions and widths.
 * An index selects an entry of sx1301_register_table; the page is switched if needed, and
 * reg_field_write or reg_field_read turns the entry into SPI transfers. Three statics carry the
 * state: the SPI link, the FPGA version and the page last selected on the chip.
 * concentrator_connect must run in full before register access, as it checks FPGA and chip and
 * gives the page cache its first value.
 */
#include "loragw_reg.h"

#include "log.h"
#include "loragw_fpga.h"
#include "loragw_spi.h"

#define REG_PAGE_MASK 0x03
#define REG_SOFT_RESET_BYTE 0x80
#define FIELD_BYTES_MAX 4

#define FPGA_ADDR_CONTROL 0
#define FPGA_ADDR_VERSION 1
#define SX1301_ADDR_PAGE 0
#define SX1301_ADDR_VERSION 1
#define SX1301_CHIP_VERSION 103

static struct lgw_spi *reg_spi = NULL;
static uint8_t reg_fpga_version = 0;
// -1 means that no page is known yet, which reg_connected treats as unconnected. Otherwise it must
// match the page on the chip, or accesses reach the wrong register.
static int32_t reg_page = -1;

struct lgw_spi *reg_link(void)
{
    return reg_spi;
}

// Handles three shapes of field: a whole byte, a part of one byte, and a field longer than 8 bits
// that starts at bit 0. A long field may be up to 32 bits wide, the size of the buffer. Page and
// read-only checks are left to the caller.
int reg_field_write(struct lgw_spi *spi, uint8_t target, const lgw_reg *r, int32_t value)
{
    if (r->width == 8 && r->offset == 0)
        return spi_write_byte(spi, target, r->address, (uint8_t)value);
    if (r->width + r->offset <= 8) {
        uint8_t byte = 0;
        int rc = spi_read_byte(spi, target, r->address, &byte);
        // With width 3 and offset 4 the mask is 0x70; value 5 lands as 0x50, and the other five
        // bits keep what was read.
        const uint8_t mask = (uint8_t)(((1u << r->width) - 1) << r->offset);
        byte = (uint8_t)((byte & ~mask) | (((uint32_t)value << r->offset) & mask));
        rc |= spi_write_byte(spi, target, r->address, byte);
        return rc;
    }
    if (r->width > 8 && r->offset == 0) {
        uint8_t buf[FIELD_BYTES_MAX];
        // The width is rounded up to whole bytes, sent lowest first: a 12-bit field with value
        // 0xABC goes out as 0xBC, 0x0A.
        const int n = (r->width + 7) / 8;
        for (int i = 0; i < n; i++)
            buf[i] = (uint8_t)((uint32_t)value >> (8 * i));
        return lgw_spi_wb(spi, target, r->address, buf, (uint16_t)n);
    }
    LOG(LOG_ERR, "REGISTER SIZE AND OFFSET ARE NOT SUPPORTED");
    return -1;
}

static int32_t sign_extend(uint32_t raw, unsigned width)
{
    if (width >= 32)
        return (int32_t)raw;
    // Flipping the sign bit and then subtracting it extends the sign. For width 8 and raw 0xFE:
    // 0xFE ^ 0x80 is 0x7E, and 0x7E - 0x80 is -2. This needs the bits above the width to be zero,
    // which reg_field_read ensures.
    const uint32_t sign = 1u << (width - 1);
    return (int32_t)((raw ^ sign) - sign);
}

int reg_field_read(struct lgw_spi *spi, uint8_t target, const lgw_reg *r, int32_t *value)
{
    uint32_t raw = 0;
    if (r->width + r->offset <= 8) {
        uint8_t byte = 0;
        if (spi_read_byte(spi, target, r->address, &byte) != 0)
            return -1;
        raw = (byte >> r->offset) & ((1u << r->width) - 1);
    } else if (r->offset == 0) {
        uint8_t buf[FIELD_BYTES_MAX] = {0};
        const int n = (r->width + 7) / 8;
        if (lgw_spi_rb(spi, target, r->address, buf, (uint16_t)n) != 0)
            return -1;
        for (int i = 0; i < n; i++)
            raw |= (uint32_t)buf[i] << (8 * i);
        // The guard avoids a shift by 32, which is undefined for a 32-bit type; a full-width field
        // needs no mask.
        if (r->width < 32)
            raw &= (1u << r->width) - 1;
    } else {
        LOG(LOG_ERR, "REGISTER SIZE AND OFFSET ARE NOT SUPPORTED");
        return -1;
    }
    *value = r->sign ? sign_extend(raw, r->width) : (int32_t)raw;
    return 0;
}

// An open link is not enough: after a first connection with spi_only the page is still -1 and
// register access is refused.
static bool reg_connected(void)
{
    if (reg_spi == NULL || reg_page < 0) {
        LOG(LOG_ERR, "CONCENTRATOR UNCONNECTED");
        return false;
    }
    return true;
}

static bool reg_index_valid(uint16_t index)
{
    if (index >= LGW_REG_NB) {
        LOG(LOG_ERR, "REGISTER NUMBER OUT OF DEFINED RANGE");
        return false;
    }
    return true;
}

int reg_set_page(uint8_t page)
{
    if (!reg_connected())
        return -1;
    // Two bits are kept, so a page of 5 selects page 1. The cache changes only after the write has
    // succeeded.
    page &= REG_PAGE_MASK;
    if (spi_write_byte(reg_spi, LGW_SPI_SX1301, SX1301_ADDR_PAGE, page) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER WRITE");
        return -1;
    }
    reg_page = page;
    return 0;
}

/* Switches the page only when the entry lives on another one than the cached page. */
static int reg_follow_page(const lgw_reg *r)
{
    if (r->page != LGW_REG_PAGE_ALL && r->page != reg_page)
        return reg_set_page((uint8_t)r->page);
    return 0;
}

// Reset and page selection share address 0. The chip comes back on page 0, so the cache is set to
// match without another write.
int concentrator_soft_reset(void)
{
    if (!reg_connected())
        return -1;
    if (spi_write_byte(reg_spi, LGW_SPI_SX1301, SX1301_ADDR_PAGE, REG_SOFT_RESET_BYTE) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER WRITE");
        return -1;
    }
    reg_page = 0;
    return 0;
}

int reg_write(uint16_t index, int32_t value)
{
    if (!reg_index_valid(index) || !reg_connected())
        return -1;
    // These two indexes bypass the table path because they change the page on the chip, and the
    // cache must follow. A soft reset write with bit 0 clear does nothing and succeeds.
    if (index == SX1301_REG_PAGE)
        return reg_set_page((uint8_t)value);
    if (index == SX1301_REG_SOFT_RESET)
        return (value & 0x01) ? concentrator_soft_reset() : 0;
    const lgw_reg *r = &sx1301_register_table[index];
    if (r->read_only) {
        LOG(LOG_ERR, "TRYING TO WRITE A READ-ONLY REGISTER");
        return -1;
    }
    if (reg_follow_page(r) != 0)
        return -1;
    if (reg_field_write(reg_spi, LGW_SPI_SX1301, r, value) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER WRITE");
        return -1;
    }
    return 0;
}

int reg_read(uint16_t index, int32_t *value)
{
    if (value == NULL)
        return -1;
    if (!reg_index_valid(index) || !reg_connected())
        return -1;
    const lgw_reg *r = &sx1301_register_table[index];
    // Even a read may write to the chip first, to change the page.
    if (reg_follow_page(r) != 0)
        return -1;
    if (reg_field_read(reg_spi, LGW_SPI_SX1301, r, value) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER WRITE");
        return -1;
    }
    return 0;
}

// Callers get a plain false for a null buffer; only a zero length is logged.
bool reg_burst_valid(const void *data, uint16_t length)
{
    if (data == NULL)
        return false;
    if (length == 0) {
        LOG(LOG_ERR, "BURST OF NULL LENGTH");
        return false;
    }
    return true;
}

/* The register a burst starts at; null after logging. */
static const lgw_reg *reg_burst_entry(uint16_t index, const void *data, uint16_t length)
{
    if (!reg_burst_valid(data, length) || !reg_index_valid(index) || !reg_connected())
        return NULL;
    return &sx1301_register_table[index];
}

// The entry supplies only the start address and page; its width and offset play no part. The page
// is selected once, before the transfer.
int reg_write_burst(uint16_t index, const uint8_t *data, uint16_t length)
{
    const lgw_reg *r = reg_burst_entry(index, data, length);
    if (!r)
        return -1;
    if (r->read_only) {
        LOG(LOG_ERR, "TRYING TO BURST WRITE A READ-ONLY REGISTER");
        return -1;
    }
    if (reg_follow_page(r) != 0)
        return -1;
    if (lgw_spi_wb(reg_spi, LGW_SPI_SX1301, r->address, data, length) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER BURST WRITE");
        return -1;
    }
    return 0;
}

int reg_read_burst(uint16_t index, uint8_t *data, uint16_t length)
{
    const lgw_reg *r = reg_burst_entry(index, data, length);
    if (!r)
        return -1;
    if (reg_follow_page(r) != 0)
        return -1;
    if (lgw_spi_rb(reg_spi, LGW_SPI_SX1301, r->address, data, length) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER BURST READ");
        return -1;
    }
    return 0;
}

// A link that is already open is reused. It also stays open when a later step fails, so a new call
// resumes with it and concentrator_disconnect can close it.
int concentrator_connect(bool spi_only, uint32_t tx_notch_freq)
{
    if (reg_spi == NULL && lgw_spi_open(&reg_spi) != 0) {
        LOG(LOG_DEBUG, "ERROR CONNECTING CONCENTRATOR");
        return -1;
    }
    // Returns before the FPGA and chip checks and without setting the page, for callers that need
    // just the raw link.
    if (spi_only) {
        LOG(LOG_DEBUG, "success connecting the concentrator");
        return 0;
    }
    uint8_t version = 0;
    if (spi_read_byte(reg_spi, LGW_SPI_FPGA, FPGA_ADDR_VERSION, &version) != 0) {
        LOG(LOG_DEBUG, "ERROR READING VERSION REGISTER");
        return -1;
    }
    if (version == 0) {
        LOG(LOG_ERR, "No FPGA detected");
        return -1;
    }
    if (version != 31 && version != 33) {
        LOG(LOG_ERR, "FPGA version not supported (v%u)", version);
        return -1;
    }
    reg_fpga_version = version;
    LOG(LOG_NOTICE, "detected FPGA with SPI mux header (v%u)", version);
    // The control register is pulsed to 1 and back to 0 before fpga_configure writes its settings.
    if (spi_write_byte(reg_spi, LGW_SPI_FPGA, FPGA_ADDR_CONTROL, 1) != 0 ||
        spi_write_byte(reg_spi, LGW_SPI_FPGA, FPGA_ADDR_CONTROL, 0) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER WRITE");
        return -1;
    }
    if (fpga_configure(tx_notch_freq) != 0) {
        LOG(LOG_DEBUG, "ERROR CONFIGURING FPGA");
        return -1;
    }
    uint8_t chip = 0;
    if (spi_read_byte(reg_spi, LGW_SPI_SX1301, SX1301_ADDR_VERSION, &chip) != 0) {
        LOG(LOG_DEBUG, "ERROR READING CHIP VERSION REGISTER");
        return -1;
    }
    if (chip != SX1301_CHIP_VERSION) {
        LOG(LOG_ERR, "NOT EXPECTED CHIP VERSION (v%u)", chip);
        return -1;
    }
    // Written directly, because on a first connection reg_set_page would refuse while the page is
    // still unknown.
    if (spi_write_byte(reg_spi, LGW_SPI_SX1301, SX1301_ADDR_PAGE, 0) != 0) {
        LOG(LOG_DEBUG, "ERROR WRITING PAGE REGISTER");
        return -1;
    }
    reg_page = 0;
    LOG(LOG_DEBUG, "success connecting the concentrator");
    return 0;
}

int concentrator_disconnect(void)
{
    if (reg_spi == NULL) {
        LOG(LOG_WARNING, "concentrator was already disconnected");
        return -1;
    }
    lgw_spi_close(reg_spi);
    // Clearing the pointer makes later register accesses fail in reg_connected rather than use a
    // closed link.
    reg_spi = NULL;
    LOG(LOG_DEBUG, "success disconnecting the concentrator");
    return 0;
}

int fpga_get_version(uint8_t *version)
{
    // 0 can stand for "not read yet" because concentrator_connect rejects that version before
    // storing it.
    if (reg_fpga_version == 0) {
        LOG(LOG_WARNING, "Invalid FPGA version, platform may be uninitialized");
        return -1;
    }
    *version = reg_fpga_version;
    return 0;
}

// The return value tells only whether the dump ran: mismatches appear in the stream and still give
// 0. Registers changed since a reset are listed as mismatches too, as the comparison is with the
// table's defaults.
int reg_check(FILE *stream)
{
    if (reg_spi == NULL || reg_page < 0) {
        fprintf(stream, "ERROR: CONCENTRATOR UNCONNECTED\n");
        LOG(LOG_ERR, "CONCENTRATOR UNCONNECTED");
        return -1;
    }
    fprintf(stream, "Start of register verification\n");
    for (int i = 0; i < LGW_REG_NB; i++) {
        const lgw_reg *r = &sx1301_register_table[i];
        int32_t v = 0;
        reg_read((uint16_t)i, &v);
        const char *verdict = v == r->dflt ? "+++MATCH+++" : "###MISMATCH###";
        if (r->sign)
            fprintf(stream, "%s reg number %d read: %d (%x) default: %d (%x)\n", verdict, i, v, (unsigned)v, r->dflt,
                    (unsigned)r->dflt);
        else
            fprintf(stream, "%s reg number %d read: %u (%x) default: %u (%x)\n", verdict, i, (unsigned)v, (unsigned)v,
                    (unsigned)r->dflt, (unsigned)r->dflt);
    }
    fprintf(stream, "End of register verification\n");
    return 0;
}
