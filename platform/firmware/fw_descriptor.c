/*
 * Puts a 20-byte descriptor into a firmware image, reads it back with a check of the whole image,
 * and lists the placeholder images with what each reports. Writer and reader share one CRC routine
 * that counts the CRC field as zeros, so the sum can be stored inside the bytes it covers. The
 * reader tells an image without a descriptor (-1) from one that is cut or altered (-2).
 */
#include "fw_descriptor.h"

#include <limits.h>
#include <string.h>
#include <zlib.h>

/* Start with 0 and pass the last result back in to continue: the pieces then give the same CRC as
   one run over all the bytes. A size of 0 returns crc unchanged. */
uint32_t fw_crc32(uint32_t crc, const uint8_t *data, size_t size)
{
    /* zlib takes its length as an unsigned int: larger spans go in pieces. */
    while (size > 0) {
        const uInt piece = size > UINT_MAX ? UINT_MAX : (uInt)size;
        crc = (uint32_t)crc32((uLong)crc, data, piece);
        data += piece;
        size -= piece;
    }
    return crc;
}

static void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* The casts come before the shifts because a byte of 0x80 or more, promoted to int, would overflow
   when shifted by 24. */
static uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* CRC of the covered bytes with the CRC field taken as zeros. */
static uint32_t image_crc(const uint8_t *image, size_t length, size_t offset)
{
    static const uint8_t zeros[4];
    /* Callers must have checked that length reaches past the descriptor, or the last subtraction
       would wrap. With offset 4 the field is at 20: bytes 0 to 19, four zeros, then byte 24 onward
       are summed. */
    size_t field = offset + FW_DESC_CRC_OFFSET;
    uint32_t crc = fw_crc32(0, image, field);
    crc = fw_crc32(crc, zeros, sizeof zeros);
    return fw_crc32(crc, image + field + 4, length - field - 4);
}

int fw_descriptor_write(uint8_t *image, size_t size, size_t offset, const struct fw_descriptor *d)
{
    if (offset + FW_DESC_SIZE > size || d->length > size || d->length < offset + FW_DESC_SIZE)
        return -1;
    uint8_t *p = image + offset;
    memcpy(p, FW_DESC_MAGIC, 4);
    p[4] = FW_DESC_FORMAT;
    p[5] = d->kind;
    p[6] = d->version;
    p[7] = d->features;
    p[8] = d->lbt_code;
    p[9] = p[10] = p[11] = 0;
    put32(p + 12, d->length);
    /* Has to come last, since the CRC covers the descriptor bytes written above; what the field
       held before does not matter. */
    put32(p + 16, image_crc(image, d->length, offset));
    return 0;
}

int fw_descriptor_read(const uint8_t *image, size_t size, size_t offset, struct fw_descriptor *d)
{
    if (offset + FW_DESC_SIZE > size)
        return -1;
    const uint8_t *p = image + offset;
    if (memcmp(p, FW_DESC_MAGIC, 4) != 0 || p[4] != FW_DESC_FORMAT)
        return -1;
    d->kind = p[5];
    d->version = p[6];
    d->features = p[7];
    d->lbt_code = p[8];
    d->length = get32(p + 12);
    d->crc = get32(p + 16);
    /* Must precede the CRC, which reads d->length bytes on the image's word. The fields of *d are
       already filled when -2 is returned, but untouched on -1. */
    if (d->length > size || d->length < offset + FW_DESC_SIZE)
        return -2;
    return image_crc(image, d->length, offset) == d->crc ? 0 : -2;
}

const char *fw_kind_name(unsigned kind)
{
    switch (kind) {
    case FW_KIND_FPGA_SPECTRAL_SCAN: return "spectral-scan";
    case FW_KIND_FPGA_LBT_915: return "lbt-915";
    case FW_KIND_FPGA_LBT_863: return "lbt-863";
    case FW_KIND_MCU_CALIBRATION: return "mcu-calibration";
    case FW_KIND_MCU_ARBITER: return "mcu-arbiter";
    case FW_KIND_MCU_AGC: return "mcu-agc";
    default: return "unknown";
    }
}

const struct fw_placeholder fw_placeholders[] = {
    {"fw_fpga_spectral_scan", FW_KIND_FPGA_SPECTRAL_SCAN, 33, FW_FEATURE_TX_FILTER | FW_FEATURE_SPECTRAL_SCAN, 0, FW_FPGA_IMAGE_SIZE},
    {"fw_fpga_lbt_915", FW_KIND_FPGA_LBT_915, 31, FW_FEATURE_TX_FILTER | FW_FEATURE_LBT, 0, FW_FPGA_IMAGE_SIZE},
    {"fw_fpga_lbt_863", FW_KIND_FPGA_LBT_863, 31, FW_FEATURE_TX_FILTER | FW_FEATURE_LBT, 1, FW_FPGA_IMAGE_SIZE},
    {"fw_mcu_calibration", FW_KIND_MCU_CALIBRATION, 4, 0, 0, FW_MCU_IMAGE_SIZE},
    {"fw_mcu_arbiter", FW_KIND_MCU_ARBITER, 1, 0, 0, FW_MCU_IMAGE_SIZE},
    {"fw_mcu_agc", FW_KIND_MCU_AGC, 4, 0, 0, FW_MCU_IMAGE_SIZE},
    {"fw_mcu_brevan_arbiter", FW_KIND_MCU_ARBITER, 3, 0, 0, FW_MCU_IMAGE_SIZE},
    {"fw_mcu_brevan_agc", FW_KIND_MCU_AGC, 13, FW_FEATURE_AGC_SELF_START, 0, FW_MCU_IMAGE_SIZE},
};
const size_t fw_placeholder_count = sizeof fw_placeholders / sizeof fw_placeholders[0];

/* The first row of a kind wins. The arbiter and AGC kinds have two rows each, so this finds
   versions 1 and 4; the brevan rows are reached by walking the table, and reordering it changes
   the answers. */
const struct fw_placeholder *fw_placeholder_find(unsigned kind)
{
    for (size_t i = 0; i < fw_placeholder_count; i++)
        if (fw_placeholders[i].kind == kind)
            return &fw_placeholders[i];
    return NULL;
}
