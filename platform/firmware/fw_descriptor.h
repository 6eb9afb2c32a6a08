/*
 * Descriptor of the placeholder firmware images that this tree generates for
 * the SX1301 microcontrollers and the board FPGA. The images are our own: they
 * only have the sizes and the leading bytes the loaders expect, plus this
 * descriptor, which lets the virtual board tell which image it received and
 * whether it arrived whole.
 *
 * Layout (little-endian), at FW_FPGA_DESC_OFFSET in an FPGA image (after the
 * bitstream sync word) and at FW_MCU_DESC_OFFSET in a microcontroller image:
 *   0  magic "GWFW"        4  format (1)      5  kind       6  version
 *   7  features            8  LBT code        9  reserved (3 bytes)
 *   12 length (bytes covered by the CRC: the whole image as loaded)
 *   16 CRC-32 of those bytes, computed with this field as zeros
 */
#ifndef FW_DESCRIPTOR_H
#define FW_DESCRIPTOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FW_DESC_MAGIC "GWFW"
#define FW_DESC_FORMAT 1
#define FW_DESC_SIZE 20
#define FW_DESC_CRC_OFFSET 16

#define FW_FPGA_DESC_OFFSET 4
#define FW_MCU_DESC_OFFSET 0

/* Bytes sent to the FPGA (the stored image has one more, a trailing zero). */
#define FW_FPGA_LOAD_SIZE 32215
#define FW_FPGA_IMAGE_SIZE 32216
#define FW_MCU_IMAGE_SIZE 8192

enum fw_kind {
    FW_KIND_FPGA_SPECTRAL_SCAN = 1,
    FW_KIND_FPGA_LBT_915 = 2,
    FW_KIND_FPGA_LBT_863 = 3,
    FW_KIND_MCU_CALIBRATION = 16,
    FW_KIND_MCU_ARBITER = 17,
    FW_KIND_MCU_AGC = 18,
};

/* FPGA feature bits, as the FPGA reports them. */
#define FW_FEATURE_TX_FILTER 0x01
#define FW_FEATURE_SPECTRAL_SCAN 0x02
#define FW_FEATURE_LBT 0x04
/* Microcontroller feature bits: an AGC firmware that starts without the host's handshake (the
 * multi-slot boards'). */
#define FW_FEATURE_AGC_SELF_START 0x08

struct fw_descriptor {
    uint8_t kind;
    uint8_t version;
    uint8_t features;
    uint8_t lbt_code;
    uint32_t length;
    uint32_t crc;
};

uint32_t fw_crc32(uint32_t crc, const uint8_t *data, size_t size);

/* Writes the descriptor at `offset` of an image of `size` bytes, the CRC
 * covering d->length bytes from the image start. 0, or -1 when it does not fit. */
int fw_descriptor_write(uint8_t *image, size_t size, size_t offset, const struct fw_descriptor *d);

/* Reads the descriptor at `offset` and checks magic, format, length and CRC
 * over the first `size` bytes given. 0 when the image is whole and known;
 * -1 when it carries no descriptor; -2 when its length or CRC does not match. */
int fw_descriptor_read(const uint8_t *image, size_t size, size_t offset, struct fw_descriptor *d);

/* The placeholder images this tree generates: what each reports. */
struct fw_placeholder {
    const char *name; /* symbol of the image in fw_images.h, "fw_" + file name */
    unsigned kind;
    unsigned version;
    unsigned features;
    unsigned lbt_code;
    size_t size;
};
extern const struct fw_placeholder fw_placeholders[];
extern const size_t fw_placeholder_count;
const struct fw_placeholder *fw_placeholder_find(unsigned kind);

/* Name of a kind ("spectral-scan", "lbt-915", ...), "unknown" otherwise. */
const char *fw_kind_name(unsigned kind);

#ifdef __cplusplus
}
#endif

#endif
