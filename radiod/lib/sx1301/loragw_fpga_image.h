/*
 * Choice of the FPGA image from the listen-before-talk settings, and the
 * programming of the FPGA through its configuration port.
 */
#ifndef LORAGW_FPGA_IMAGE_H
#define LORAGW_FPGA_IMAGE_H

#include "loragw_lbt.h"
#include "loragw_spi.h"

#include <stdint.h>

/* Bytes of an image that are sent (the stored images end with one more, a zero). */
#define FPGA_IMAGE_LOAD_SIZE 32215u
#define FPGA_IMAGE_TRAILER 12u /* clocks the FPGA needs after the image to start */

/* The image that the LBT settings call for; null after logging when none fits. */
const uint8_t *fpga_image_choose(void);
/* Loads `image` (FPGA_IMAGE_LOAD_SIZE bytes are sent); 0 once CDONE reads 1, else -1. */
int fpga_program_firmware(lgw_spi *dev, const uint8_t *image);

#endif
