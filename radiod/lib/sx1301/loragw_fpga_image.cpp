/*
 * Picks one of three FPGA images from the listen-before-talk state and clocks it into the FPGA
 * over the multiplexer's SPI link. The two functions are separate steps: the choice may yield
 * null, which the load asserts against, so a caller must test the pointer in between.
 */
#include "loragw_fpga_image.h"

#include "fw_images.h"
#include "utils.h"

#include <assert.h>
#include <string.h>

#define LBT_915_LOWEST_HZ 915000000u
#define LBT_863_LOWEST_HZ 863000000u
#define CRESET_LOW_NS 200
#define FPGA_CLEAR_US 800

const uint8_t *fpga_image_choose(void)
{
    if (!lbt_is_enabled()) {
        LOG(LOG_INFO, "Programming FPGA with spectral scan firmware");
        return fw_fpga_spectral_scan;
    }
    const uint32_t start = lbt_design_start(lbt_min_channel_freq());
    if (start == LBT_915_LOWEST_HZ) {
        LOG(LOG_INFO, "Programming FPGA with LBT 915 MHz firmware");
        return fw_fpga_lbt_915;
    }
    // A design start that is neither 915 MHz nor 863 MHz has no image; null is returned rather
    // than a near match.
    if (start != LBT_863_LOWEST_HZ) {
        LOG(LOG_ERR, "Failed to find a suitable fpga firmware");
        return nullptr;
    }
    LOG(LOG_INFO, "Programming FPGA with LBT 863 MHz firmware");
    return fw_fpga_lbt_863;
}

int fpga_program_firmware(lgw_spi *dev, const uint8_t *image)
{
    assert(dev);
    assert(image);
    /* Chip select low while CRESET rises selects the FPGA's SPI slave configuration. */
    if (dev->fpga_csn->set_value(dev->fpga_csn, 0) != 0) {
        LOG(LOG_ERR, "Failed to reset fpga csn gpio");
        return -1;
    }
    if (dev->fpga_creset->set_value(dev->fpga_creset, 0) != 0) {
        LOG(LOG_ERR, "Failed to reset fpga creset gpio");
        return -1;
    }
    util_sleep_ns(CRESET_LOW_NS);
    if (dev->fpga_creset->set_value(dev->fpga_creset, 1) != 0) {
        LOG(LOG_ERR, "Failed to set fpga creset gpio mode");
        return -1;
    }
    util_sleep_us(FPGA_CLEAR_US);

    static const uint8_t trailer[FPGA_IMAGE_TRAILER] = {0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F,
                                                        0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F};
    // One transfer call carries both parts in order: 32215 image bytes, then 12 trailer bytes,
    // 32227 in all.
    spi_message m[2] = {
        {image, nullptr, FPGA_IMAGE_LOAD_SIZE, 0, SPI_MW_MODE3, 0},
        {trailer, nullptr, sizeof trailer, 0, SPI_MW_MODE3, 0},
    };
    if (dev->mux_spi->transfer(dev->mux_spi, m, 2) != 0) {
        LOG(LOG_ERR, "Failed to send fpga firmware");
        return -1;
    }
    // The transfer can succeed without the FPGA accepting the image, so anything but 1 fails the
    // load.
    if (dev->fpga_cdone->get_value(dev->fpga_cdone) != 1) {
        LOG(LOG_ERR, "Failed to get fpga cdone gpio");
        return -1;
    }
    return 0;
}
