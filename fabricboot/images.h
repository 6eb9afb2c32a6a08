// The three FPGA images fabricboot carries, and the choice between them.
#ifndef FABRICBOOT_IMAGES_H
#define FABRICBOOT_IMAGES_H

#include <fw_descriptor.h>

#include <cstddef>
#include <cstdint>

namespace fabricboot {

// Bytes sent of each image (each is stored followed by one zero byte that is not sent).
constexpr size_t kFpgaImageSize = 32215;
static_assert(kFpgaImageSize == FW_FPGA_LOAD_SIZE, "the firmware package carries images of another size");

enum class fpga_image_id { spectral_scan, lbt_915, lbt_863 };

// The bands that have a listen-before-talk image, in MHz.
constexpr int kLbtBandsMhz[] = {863, 915};

// 863 picks the 863 MHz listen-before-talk image; a listen-before-talk request without it the
// 915 MHz one; anything else the spectral-scan image.
fpga_image_id image_choose(bool lbt, int freq_mhz);

// "LBT 863 MHz", "LBT 915 MHz" or "spectral scan".
const char *image_label(fpga_image_id id);

// The image's bytes (kFpgaImageSize of them are sent).
const uint8_t *image_data(fpga_image_id id);

} // namespace fabricboot

#endif
