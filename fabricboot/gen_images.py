#!/usr/bin/env python3
"""Writes stand-in FPGA images (until the board firmware package provides them): fpga_images.h/.c"""
import sys

out = sys.argv[1]
names = ["spectral_scan", "lbt_915", "lbt_863"]
with open(out + "/fpga_images.h", "w") as h:
    h.write("#ifndef FPGA_IMAGES_H\n#define FPGA_IMAGES_H\n#include <stdint.h>\n")
    h.write("#ifdef __cplusplus\nextern \"C\" {\n#endif\n#define FPGA_IMAGE_STORED_SIZE 32216\n")
    for n in names:
        h.write("extern const uint8_t fpga_image_%s[FPGA_IMAGE_STORED_SIZE];\n" % n)
    h.write("#ifdef __cplusplus\n}\n#endif\n#endif\n")
with open(out + "/fpga_images.c", "w") as c:
    c.write('#include "fpga_images.h"\n')
    for role, n in enumerate(names):
        data = bytearray([0x7E, 0xAA, 0x99, 0x7E, role])
        x = 0x12345 + role
        while len(data) < 32215:
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            data.append((x >> 16) & 0xFF)
        data.append(0)
        c.write("const uint8_t fpga_image_%s[FPGA_IMAGE_STORED_SIZE] = {\n" % n)
        for i in range(0, len(data), 16):
            c.write(", ".join("0x%02X" % b for b in data[i:i + 16]) + ",\n")
        c.write("};\n")
