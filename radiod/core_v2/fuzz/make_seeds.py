#!/usr/bin/env python3
"""Writes the seeds of radiod-brevan's fuzz targets that are not plain text: what a GPS receiver
sends (NMEA sentences with their checksums, a UBX frame mixed in, noise, an overlong sentence).
The configuration seeds are JSON files written by hand. Run by hand after a change of the forms."""
import functools
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
GPS = os.path.join(HERE, "radiod_brevan_gps", "seeds")


def nmea(body, end=b"\r\n"):
    x = functools.reduce(lambda a, c: a ^ c, body.encode(), 0)
    return ("$%s*%02X" % (body, x)).encode() + end


def ubx(cls, ident, payload):
    a = b = 0
    for c in bytes([cls, ident]) + struct.pack("<H", len(payload)) + payload:
        a = (a + c) & 0xFF
        b = (b + a) & 0xFF
    return b"\xb5\x62" + bytes([cls, ident]) + struct.pack("<H", len(payload)) + payload + bytes([a, b])


GGA = "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"
SEED = {
    "gga_rmc_gsv": nmea(GGA) + nmea("GNRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W") +
    nmea("GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45"),
    "gga_south_west_lf": nmea("GPGGA,000001,4807.038,S,01131.000,W,1,04,1.5,-12,M,46.9,M,,", b"\n"),
    "ubx_between_sentences": nmea("GPZDA,201530.00,04,07,2002,00,00") + ubx(0x01, 0x20, bytes(16)) +
    ubx(0x05, 0x01, b"\x06\x01") + nmea(GGA),
    "noise_and_overlong": b"\x00\xff$GPGGA" + b"9" * 300 + b"\r\n" + b"$$\r\r" + nmea(GGA)[:-2] + b"*" + b"\n" +
    nmea("GPTXT,01,01,02,u-blox ag - www.u-blox.com"),
    "bad_checksum_lowercase": ("$%s*%02x\r\n" % (GGA, functools.reduce(lambda a, c: a ^ c, GGA.encode(), 0))).encode(),
}

os.makedirs(GPS, exist_ok=True)
for name, data in SEED.items():
    with open(os.path.join(GPS, name), "wb") as f:
        f.write(data)
