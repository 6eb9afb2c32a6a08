/*
 * Turns the listen-before-talk request into an image id, and an id into its label or its bytes in
 * the firmware package.
 */
#include "images.h"

#include <fw_images.h>

namespace fabricboot {

fpga_image_id image_choose(bool lbt, int freq_mhz)
{
    // Tested first, so 863 wins even when lbt is false; lbt with another frequency falls to the
    // 915 MHz image.
    if (freq_mhz == 863)
        return fpga_image_id::lbt_863;
    if (lbt || freq_mhz == 915)
        return fpga_image_id::lbt_915;
    return fpga_image_id::spectral_scan;
}

const char *image_label(fpga_image_id id)
{
    switch (id) {
    case fpga_image_id::lbt_863:
        return "LBT 863 MHz";
    case fpga_image_id::lbt_915:
        return "LBT 915 MHz";
    case fpga_image_id::spectral_scan:
        break;
    }
    return "spectral scan";
}

const uint8_t *image_data(fpga_image_id id)
{
    switch (id) {
    case fpga_image_id::lbt_863:
        return fw_fpga_lbt_863;
    case fpga_image_id::lbt_915:
        return fw_fpga_lbt_915;
    case fpga_image_id::spectral_scan:
        break;
    }
    return fw_fpga_spectral_scan;
}

} // namespace fabricboot
