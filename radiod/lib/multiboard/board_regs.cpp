/*
 * Turns register numbers into SPI transfers for a board's FPGA, its SX1301 chips and the AD9361
 * reached through the FPGA. board_regs_init must come first: it stores the SPI functions, targets
 * and register table in hal_boards[board].regs, which the other calls use. Register accesses look
 * up a record, and field_read or field_write then moves the bits; the AD9361 calls are built on
 * the FPGA register calls. That nesting is why the per-board lock is recursive. Failures return
 * -1, with the reason in hal_errno.
 */
#include "board_regs.h"

#include "hal_board.h"
#include "hal_error.h"
#include "log.h"
#include "spi_linuxdev.h"

#include <string.h>

namespace {

// Limit for command and reply bytes together, and the size of the buffers in ad9361_spi_transfer.
constexpr size_t AD9361_BRIDGE_MAX = 16;
// A number of polls, not a time: how long it lasts depends on the SPI link.
constexpr int AD9361_BUSY_READS = 50;
constexpr uint16_t AD9361_WRITE = 0x8000;
// Equal to no page a register can ask for, so the next paged access has to write the page
// register.
constexpr int PAGE_UNKNOWN = -1;

// Chip c of the board is addressed as chip0 + c.
struct target_set {
    uint8_t fpga;
    uint8_t chip0;
};

using reg_board = board_reg_state;

// No range check here: callers test the board number first.
reg_board &regs_of(size_t board) { return hal_boards[board].regs; }
std::recursive_mutex &lock_of(size_t board) { return hal_boards[board].lock.mutex; }

int fail(int code)
{
    hal_errno = code;
    return -1;
}

target_set targets_of(uint32_t type)
{
    // Whatever is not a slave gets the master's targets; board_regs_init has already refused other
    // types.
    if (type == BOARD_TYPE_SLAVE)
        return {SPI_TARGET_FPGA_SLAVE, 8};
    return {SPI_TARGET_FPGA_MASTER, 0};
}

bool linked(const reg_board &b) { return b.spi_read != nullptr && b.spi_write != nullptr; }

// A field of 2 bits at offset 6 just fits, 6 + 2 = 8.
bool within_byte(const reg_record &r) { return r.offset + r.length <= 8; }
// A field of 8 bits at offset 0 meets both tests. The order in which field_write asks them
// therefore decides how it is written.
bool whole_bytes(const reg_record &r) { return r.offset == 0 && r.length >= 8 && r.length <= 32; }

// Cuts v to its width, then fills the upper bits when the sign bit is set: 0x3E as a signed 6-bit
// value gives -2. The tests for less than 32 are needed because shifting by 32 is undefined.
int32_t sign_extend(uint32_t v, unsigned bits, bool sign)
{
    if (bits < 32)
        v &= (1u << bits) - 1;
    if (sign && bits < 32 && (v & (1u << (bits - 1))))
        v |= ~((1u << bits) - 1);
    return static_cast<int32_t>(v);
}

int field_read(const reg_board &b, uint8_t target, const reg_record &r, int32_t *value)
{
    if (r.length == 0 || r.length > 32)
        return fail(HAL_ERR_UNSPECIFIED);
    uint8_t bytes[4] = {0};
    // Rounded up to bytes: 12 bits need 2.
    const uint16_t n = static_cast<uint16_t>((r.length + 7) / 8);
    if (b.spi_read(target, r.address, bytes, n, nullptr) != 0)
        return fail(HAL_ERR_SPI_READ);
    if (within_byte(r)) {
        // Shifts the bits above the field out of the byte, then the field down. 0xB4 with offset 2
        // and length 3 goes to 0xA0, then to 5. The cast is what drops the upper bits, as the
        // shift itself works on an int.
        const uint32_t field = static_cast<uint8_t>(bytes[0] << (8 - r.offset - r.length)) >> (8 - r.length);
        *value = sign_extend(field, r.length, r.sign);
        return 0;
    }
    if (whole_bytes(r)) {
        // The lowest address holds the lowest byte: 34 12 reads as 0x1234.
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i)
            v |= static_cast<uint32_t>(bytes[i]) << (8 * i);
        *value = sign_extend(v, r.length, r.sign);
        return 0;
    }
    // Neither form applies to a field that crosses a byte boundary without starting at bit 0; such
    // records are refused.
    return fail(HAL_ERR_UNSPECIFIED);
}

int field_write(const reg_board &b, uint8_t target, const reg_record &r, int32_t value)
{
    uint8_t bytes[4];
    // Asked first so that a full byte is written directly, without reading it before.
    if (whole_bytes(r)) {
        const uint16_t n = static_cast<uint16_t>((r.length + 7) / 8);
        for (unsigned i = 0; i < n; ++i)
            bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
        return b.spi_write(target, r.address, bytes, n, nullptr) != 0 ? fail(HAL_ERR_SPI_WRITE) : 0;
    }
    if (r.length == 0 || !within_byte(r))
        return fail(HAL_ERR_UNSPECIFIED);
    // The neighbouring bits share the byte and have to be kept, so it is read, changed and
    // written. These are two transfers, and the lock must cover both.
    if (b.spi_read(target, r.address, bytes, 1, nullptr) != 0)
        return fail(HAL_ERR_SPI_READ);
    // Offset 2 and length 3 give mask 0x1C. Writing 5 into 0xFF then yields 0xE3 | 0x14 = 0xF7,
    // and value bits beyond the field are cut off.
    const uint8_t mask = static_cast<uint8_t>(((1u << r.length) - 1) << r.offset);
    bytes[0] = static_cast<uint8_t>((bytes[0] & ~mask) | ((static_cast<uint32_t>(value) << r.offset) & mask));
    return b.spi_write(target, r.address, bytes, 1, nullptr) != 0 ? fail(HAL_ERR_SPI_WRITE) : 0;
}

int chip_page_select(reg_board &b, size_t chip, int page)
{
    // The last page written is remembered per chip, which saves a transfer as long as accesses
    // stay on one page.
    if (b.page[chip] == page)
        return 0;
    uint8_t byte = static_cast<uint8_t>(page & 0x03);
    const reg_record &p = sx1301_reg_table()[SX1301_REG_PAGE];
    if (b.spi_write(static_cast<uint8_t>(b.chip0_target + chip), p.address, &byte, 1, nullptr) != 0) {
        // After a failed write the chip may hold either page, so the next access must write it
        // again and not trust the stored one.
        b.page[chip] = PAGE_UNKNOWN;
        return fail(HAL_ERR_SPI_WRITE);
    }
    b.page[chip] = page;
    return 0;
}

/* The checks every FPGA register access shares; the record when it may go ahead. */
const reg_record *board_register(size_t board, size_t index, bool write)
{
    if (board >= HAL_BOARDS) {
        fail(HAL_ERR_BOARD_NUMBER);
        return nullptr;
    }
    const reg_board &b = regs_of(board);
    if (!linked(b)) {
        fail(HAL_ERR_NULL_POINTER);
        return nullptr;
    }
    // Tests the index before the table is touched; a slot without a register for this board type
    // is refused as well.
    if (index >= BOARD_REG_SLOTS || b.table[index].address == BOARD_REG_EMPTY) {
        fail(HAL_ERR_BOARD_REGISTER);
        return nullptr;
    }
    if (write && b.table[index].readonly) {
        fail(HAL_ERR_UNSPECIFIED);
        return nullptr;
    }
    return &b.table[index];
}

/* The same for SX1301 registers; selects the register's page (the caller holds the lock). */
const reg_record *chip_register(size_t board, size_t chip, size_t index, bool write)
{
    if (board >= HAL_BOARDS) {
        fail(HAL_ERR_BOARD_NUMBER);
        return nullptr;
    }
    if (chip >= HAL_CHIPS) {
        fail(HAL_ERR_CHIP_NUMBER);
        return nullptr;
    }
    reg_board &b = regs_of(board);
    if (!linked(b) || index >= SX1301_REG_COUNT) {
        fail(HAL_ERR_UNSPECIFIED);
        return nullptr;
    }
    const reg_record &r = sx1301_reg_table()[index];
    if (write && r.readonly) {
        fail(HAL_ERR_UNSPECIFIED);
        return nullptr;
    }
    // A negative page marks a register that needs no selection.
    if (r.page >= 0 && chip_page_select(b, chip, r.page) != 0)
        return nullptr;
    return &r;
}

uint8_t chip_target(size_t board, size_t chip) { return static_cast<uint8_t>(regs_of(board).chip0_target + chip); }

} // namespace

// Unlike the numbered calls, this pair takes a record directly, selects no page and takes no lock.
// A caller that needs several accesses to stay together holds board_regs_lock.
int reg_field_read(size_t board, uint8_t target, const reg_record *r, int32_t *value)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if (r == nullptr || value == nullptr || !linked(regs_of(board)))
        return fail(HAL_ERR_NULL_POINTER);
    return field_read(regs_of(board), target, *r, value);
}

int reg_field_write(size_t board, uint8_t target, const reg_record *r, int32_t value)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if (r == nullptr || !linked(regs_of(board)))
        return fail(HAL_ERR_NULL_POINTER);
    return field_write(regs_of(board), target, *r, value);
}

// A wrong number yields board 0's lock, so the reference is valid and chip calls can lock first;
// chip_register then reports the wrong number.
std::recursive_mutex &board_regs_lock(size_t board) { return lock_of(board < HAL_BOARDS ? board : 0); }

int board_regs_init(size_t board, uint32_t type, board_spi_fn spi_read, board_spi_fn spi_write)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if (type != BOARD_TYPE_MASTER && type != BOARD_TYPE_SLAVE)
        return fail(HAL_ERR_BOARD_TYPE);
    if (spi_read == nullptr || spi_write == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    std::lock_guard<std::recursive_mutex> lock(lock_of(board));
    reg_board &b = regs_of(board);
    b.spi_read = spi_read;
    b.spi_write = spi_write;
    const target_set t = targets_of(type);
    b.fpga_target = t.fpga;
    b.chip0_target = t.chip0;
    // What the chips have selected is not known at this point, so the first paged access to each
    // chip writes its page.
    for (int &p : b.page)
        p = PAGE_UNKNOWN;
    (void)board_reg_table(type, b.table);
    return 0;
}

int board_regs_reset(size_t board)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    std::lock_guard<std::recursive_mutex> lock(lock_of(board));
    reg_board &b = regs_of(board);
    if (!linked(b))
        return fail(HAL_ERR_UNSPECIFIED);
    // Forgotten before the write, so no old page is relied on afterwards, even if the reset write
    // fails.
    for (int &p : b.page)
        p = PAGE_UNKNOWN;
    const reg_record &r = b.table[BREG_SOFT_RESET];
    // The whole byte is written with just the reset bit set, without reading it first.
    uint8_t byte = static_cast<uint8_t>(1u << r.offset);
    return b.spi_write(b.fpga_target, r.address, &byte, 1, nullptr) != 0 ? fail(HAL_ERR_SPI_WRITE) : 0;
}

// Resets the board, then compares the FPGA's version and each chip's version and ID with the
// defaults in the register tables. Supporting another version therefore means changing the table's
// dflt.
int board_check_versions(size_t board, unsigned nb_chip, uint16_t *fpga_version)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if (!linked(regs_of(board))) {
        LOG(LOG_DEBUG, "spi_r/w=NULL");
        return fail(HAL_ERR_NULL_POINTER);
    }
    if (board_regs_reset(board) != 0 || board_regs_reset(board) != 0)
        return -1;
    int32_t v = 0;
    if (breg_read(board, BREG_VERSION, &v) != 0)
        return -1;
    // Zero has an error code of its own, apart from a version that is merely not the expected one.
    if (v == 0) {
        LOG(LOG_DEBUG, "[BRD%u] FPGA version = %i", static_cast<unsigned>(board), v);
        return fail(HAL_ERR_FPGA_VERSION_ZERO);
    }
    if (v != regs_of(board).table[BREG_VERSION].dflt) {
        LOG(LOG_DEBUG, "[BRD%u] FPGA version = %i", static_cast<unsigned>(board), v);
        return fail(HAL_ERR_FPGA_VERSION);
    }
    // Filled in as soon as the FPGA is accepted, so it is set even when a chip fails below.
    if (fpga_version != nullptr)
        *fpga_version = static_cast<uint16_t>(v);
    for (unsigned c = 0; c < nb_chip; ++c) {
        if (chip_reg_read(board, c, SX1301_REG_VERSION, &v) != 0)
            return -1;
        if (v == 0)
            return fail(HAL_ERR_CHIP_VERSION_ZERO);
        if (v != sx1301_reg_table()[SX1301_REG_VERSION].dflt) {
            LOG(LOG_DEBUG, "[BRD%u] SX1301 #%u version = %i", static_cast<unsigned>(board), c, v);
            return fail(HAL_ERR_CHIP_VERSION);
        }
        if (chip_reg_read(board, c, SX1301_REG_CHIP_ID, &v) != 0)
            return -1;
        if (v != sx1301_reg_table()[SX1301_REG_CHIP_ID].dflt) {
            LOG(LOG_DEBUG, "SX1301 #%u chip ID = %i", c, v);
            return fail(HAL_ERR_CHIP_ID);
        }
    }
    return 0;
}

int breg_read(size_t board, size_t index, int32_t *value)
{
    // With a wrong board number this test is passed over, so that board_register reports the board
    // and not the null pointer.
    if (value == nullptr && board < HAL_BOARDS)
        return fail(HAL_ERR_NULL_POINTER);
    const reg_record *r = board_register(board, index, false);
    if (r == nullptr)
        return -1;
    std::lock_guard<std::recursive_mutex> lock(lock_of(board));
    return field_read(regs_of(board), regs_of(board).fpga_target, *r, value);
}

int breg_write(size_t board, size_t index, int32_t value)
{
    const reg_record *r = board_register(board, index, true);
    if (r == nullptr)
        return -1;
    std::lock_guard<std::recursive_mutex> lock(lock_of(board));
    return field_write(regs_of(board), regs_of(board).fpga_target, *r, value);
}

// Transfers size raw bytes from the register's address; the record's offset, length and sign play
// no part. data must hold size bytes.
int breg_read_burst(size_t board, size_t index, uint8_t *data, uint16_t size)
{
    const reg_record *r = board_register(board, index, false);
    if (r == nullptr)
        return -1;
    if (data == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    std::lock_guard<std::recursive_mutex> lock(lock_of(board));
    const reg_board &b = regs_of(board);
    return b.spi_read(b.fpga_target, r->address, data, size, nullptr) != 0 ? fail(HAL_ERR_SPI_READ) : 0;
}

int breg_write_burst(size_t board, size_t index, const uint8_t *data, uint16_t size)
{
    const reg_record *r = board_register(board, index, true);
    if (r == nullptr)
        return -1;
    if (data == nullptr)
        return fail(HAL_ERR_NULL_POINTER);
    std::lock_guard<std::recursive_mutex> lock(lock_of(board));
    const reg_board &b = regs_of(board);
    /* The link's functions take a mutable buffer; it is only read for a write. */
    return b.spi_write(b.fpga_target, r->address, const_cast<uint8_t *>(data), size, nullptr) != 0
               ? fail(HAL_ERR_SPI_WRITE)
               : 0;
}

int chip_reg_read(size_t board, size_t chip, size_t index, int32_t *value)
{
    // Picks the code in the order chip_register would: board, then chip, then the missing pointer.
    if (value == nullptr)
        return fail(board >= HAL_BOARDS ? HAL_ERR_BOARD_NUMBER
                                        : chip >= HAL_CHIPS ? HAL_ERR_CHIP_NUMBER : HAL_ERR_UNSPECIFIED);
    // Held from the page selection to the end of the transfer. Otherwise another thread could
    // switch the page in between, and the access would hit a different register.
    std::lock_guard<std::recursive_mutex> lock(board_regs_lock(board));
    const reg_record *r = chip_register(board, chip, index, false);
    if (r == nullptr)
        return -1;
    return field_read(regs_of(board), chip_target(board, chip), *r, value);
}

int chip_reg_write(size_t board, size_t chip, size_t index, int32_t value)
{
    std::lock_guard<std::recursive_mutex> lock(board_regs_lock(board));
    const reg_record *r = chip_register(board, chip, index, true);
    if (r == nullptr)
        return -1;
    return field_write(regs_of(board), chip_target(board, chip), *r, value);
}

int chip_reg_read_burst(size_t board, size_t chip, size_t index, uint8_t *data, uint16_t size)
{
    if (data == nullptr)
        return fail(board >= HAL_BOARDS ? HAL_ERR_BOARD_NUMBER : HAL_ERR_NULL_POINTER);
    std::lock_guard<std::recursive_mutex> lock(board_regs_lock(board));
    const reg_record *r = chip_register(board, chip, index, false);
    if (r == nullptr)
        return -1;
    // The page was selected once by chip_register and holds for the whole burst.
    const reg_board &b = regs_of(board);
    return b.spi_read(chip_target(board, chip), r->address, data, size, nullptr) != 0 ? fail(HAL_ERR_SPI_READ) : 0;
}

int chip_reg_write_burst(size_t board, size_t chip, size_t index, const uint8_t *data, uint16_t size)
{
    if (data == nullptr)
        return fail(board >= HAL_BOARDS ? HAL_ERR_BOARD_NUMBER : HAL_ERR_NULL_POINTER);
    std::lock_guard<std::recursive_mutex> lock(board_regs_lock(board));
    const reg_record *r = chip_register(board, chip, index, true);
    if (r == nullptr)
        return -1;
    const reg_board &b = regs_of(board);
    return b.spi_write(chip_target(board, chip), r->address, const_cast<uint8_t *>(data), size, nullptr) != 0
               ? fail(HAL_ERR_SPI_WRITE)
               : 0;
}

// Sends ntx bytes and then clocks nrx more for the reply. The received bytes line up with the sent
// ones, so the reply starts at position ntx: with a 2-byte command and 1 reply byte, 3 bytes go
// each way and in[2] is the answer.
int ad9361_spi_transfer(size_t board, const uint8_t *tx, size_t ntx, uint8_t *rx, size_t nrx)
{
    if (board >= HAL_BOARDS)
        return fail(HAL_ERR_BOARD_NUMBER);
    if ((ntx != 0 && tx == nullptr) || (nrx != 0 && rx == nullptr) || ntx + nrx > AD9361_BRIDGE_MAX)
        return fail(HAL_ERR_UNSPECIFIED);
    // Covers all steps, since the transmit, busy and receive registers are shared by the board's
    // users. The breg calls below take the same lock again.
    std::lock_guard<std::recursive_mutex> lock(lock_of(board));
    // Zeros fill the positions sent while the reply comes in.
    uint8_t out[AD9361_BRIDGE_MAX] = {0};
    if (ntx != 0)
        memcpy(out, tx, ntx);
    if (breg_write_burst(board, BREG_AD9361_TX, out, static_cast<uint16_t>(ntx + nrx)) != 0)
        return -1;
    // Writing 1 starts the transfer; the field then reads nonzero until it is done.
    if (breg_write(board, BREG_AD9361_BUSY, 1) != 0)
        return -1;
    int32_t busy = 1;
    for (int i = 0; i < AD9361_BUSY_READS && busy != 0; ++i)
        if (breg_read(board, BREG_AD9361_BUSY, &busy) != 0)
            return -1;
    // Still busy after the last poll: the call gives up and rx stays untouched.
    if (busy != 0)
        return fail(HAL_ERR_UNSPECIFIED);
    if (breg_write(board, BREG_AD9361_BUSY, 0) != 0)
        return -1;
    if (nrx == 0)
        return 0;
    uint8_t in[AD9361_BRIDGE_MAX];
    if (breg_read_burst(board, BREG_AD9361_RX, in, static_cast<uint16_t>(ntx + nrx)) != 0)
        return -1;
    memcpy(rx, in + ntx, nrx);
    return 0;
}

namespace {

const ad9361_field *ad9361_field_of(size_t board, size_t field)
{
    if (board >= HAL_BOARDS) {
        fail(HAL_ERR_BOARD_NUMBER);
        return nullptr;
    }
    const ad9361_field *f = ad9361_field_at(field);
    // A field has to lie within one byte. Length 0 is refused too, as there would be no bits to
    // shift or mask.
    if (f == nullptr || f->offset + f->length > 8 || f->length == 0) {
        fail(HAL_ERR_UNSPECIFIED);
        return nullptr;
    }
    return f;
}

int ad9361_byte_read(size_t board, uint16_t command, uint8_t *byte)
{
    // The command goes out high byte first, with bit 15 clear for a read: 0x0230 is sent as 02 30.
    const uint8_t tx[2] = {static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command)};
    return ad9361_spi_transfer(board, tx, 2, byte, 1);
}

} // namespace

int ad9361_reg_read(size_t board, size_t field, uint8_t *value)
{
    const ad9361_field *f = ad9361_field_of(board, field);
    if (f == nullptr)
        return -1;
    if (value == nullptr)
        return fail(HAL_ERR_UNSPECIFIED);
    std::lock_guard<std::recursive_mutex> lock(lock_of(board));
    uint8_t byte = 0;
    // On failure value keeps what the caller had in it.
    if (ad9361_byte_read(board, f->command, &byte) != 0)
        return -1;
    *value = static_cast<uint8_t>(static_cast<uint8_t>(byte << (8 - f->offset - f->length)) >> (8 - f->length));
    return 0;
}

int ad9361_reg_write(size_t board, size_t field, uint8_t value)
{
    const ad9361_field *f = ad9361_field_of(board, field);
    if (f == nullptr)
        return -1;
    // Spans the read and the write, so no other thread can change the byte's other fields in
    // between.
    std::lock_guard<std::recursive_mutex> lock(lock_of(board));
    uint8_t byte = 0;
    if (ad9361_byte_read(board, f->command, &byte) != 0)
        return -1;
    const uint8_t mask = static_cast<uint8_t>(((1u << f->length) - 1) << f->offset);
    // Writing 3 to a 2-bit field at offset 4 of 0xA5 uses mask 0x30 and gives 0x85 | 0x30 = 0xB5.
    byte = static_cast<uint8_t>((byte & ~mask) | ((static_cast<unsigned>(value) << f->offset) & mask));
    const uint16_t command = static_cast<uint16_t>(f->command | AD9361_WRITE);
    const uint8_t tx[3] = {static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command), byte};
    return ad9361_spi_transfer(board, tx, 3, nullptr, 0);
}
