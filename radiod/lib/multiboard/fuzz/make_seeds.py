#!/usr/bin/env python3
"""Writes the seeds of fuzz_multiboard_fifo: FIFO reads as a board delivers them (a settings
byte, the two status bytes, the FIFO's bytes), built here so that their check bytes are right.
Run by hand after a change of the framing."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "multiboard_fifo", "seeds")
DSP, FPGA, SLAVE, DECRYPT = 0, 1, 8, 16


def frame(kind, payload):
    s1 = s2 = 0
    for b in payload:
        s1 = (s1 + b) & 0xFF
        s2 = (s2 + s1) & 0xFF
    return bytes([0xBF, 0xA1, kind]) + struct.pack(">H", len(payload)) + payload + bytes([s1, s2])


def read(settings, fifo):
    return bytes([settings]) + struct.pack("<H", len(fifo)) + fifo


config = bytes([5, 1, 0, 0, 0]) + struct.pack(">II", 800, 400) + bytes([8]) + \
    b"".join(struct.pack("<f", 867.1 + 0.2 * k) for k in range(16)) + struct.pack(">I", 6)
status = b"".join(struct.pack(">I", v) for v in (7, 100, 99, 98, 1, 4, 0, 0, 0, 0, 3, 3, 2, 1))
lost = b"".join(struct.pack(">I", v) for v in (7, 100, 99, 98, 1, 4, 2, 5, 0, 0, 3, 3, 2, 1))
timestamp = bytes([9, 3, 0x12, 0x34, 0x56]) + bytes(range(16)) + bytes([0xB0, 0x07]) + struct.pack("<f", 0.25) + \
    bytes([0xAE, 12, 0x05]) + struct.pack(">hHH", -3, 100, 200)

SEED = {
    "dsp_log_texts": read(DSP, frame(1, b"boot ok") + frame(2, b"loc 12")),
    "dsp_config_status": read(DSP | 2, frame(4, config) + frame(5, status) + frame(5, lost)),
    "dsp_garbage_bad_check_truncated": read(DSP, b"\x00\xbf\x07" + frame(1, b"x")[:-1] + b"\x00" + frame(1, b"ok") +
                                         frame(5, status)[:20]),
    "fpga_timestamps": read(FPGA, frame(3, timestamp) + frame(3, timestamp[:20] + bytes(16))),
    "fpga_decrypted_slave": read(FPGA | SLAVE | DECRYPT | 4, frame(3, timestamp)),
    "fpga_short_timestamp": read(FPGA, frame(3, timestamp[:30]) + frame(1, b"not here")),
}

os.makedirs(SEEDS, exist_ok=True)
for name, data in SEED.items():
    with open(os.path.join(SEEDS, name), "wb") as f:
        f.write(data)
