/*
 * The SX1301 register map as the virtual board knows it: byte addresses, pages and the bit
 * fields whose behaviour the model implements. Written from the chip's point of view and kept
 * apart from the HAL's register table on purpose: a wrong entry in the HAL's table must show up
 * as a wrong access here, not be mirrored.
 *
 * Addresses 0..32 and 127 are the same on every page; 33..126 exist once per page (0..3).
 * Choices of this model where the chip documentation is not at hand:
 *  - the PPS latch enable is bit 0 of address 74 on page 2, right behind the counter;
 *  - unknown addresses are plain read/write bytes that reset to 0.
 */
#ifndef VBOARD_SX1301_REGS_H
#define VBOARD_SX1301_REGS_H

#include <stdint.h>

namespace vboard {
namespace sx1301 {

constexpr int kPages = 4;
constexpr int kCommonPage = -1;

/* One bit field: page (-1 on every page), byte address, first bit, width in bits. */
struct Field {
    int8_t page;
    uint8_t address;
    uint8_t bit;
    uint8_t width;
};

/* Common addresses */
constexpr uint8_t kAddrPage = 0;        /* bits 0-1 page, bit 7 soft reset */
constexpr uint8_t kAddrVersion = 1;     /* read-only chip version */
constexpr uint8_t kVersion = 103;
constexpr uint8_t kAddrRxData = 4;      /* data port: received payload and metadata */
constexpr uint8_t kAddrBufAddr = 5;     /* TX / calibration buffer address */
constexpr uint8_t kAddrBufData = 6;     /* data port: TX / calibration buffer */
constexpr uint8_t kAddrPromAddr = 9;    /* microcontroller program address */
constexpr uint8_t kAddrPromData = 10;   /* data port with read prefetch: program memory */
constexpr uint8_t kAddrRxHeader = 11;   /* RX FIFO header, 5 bytes from here; write releases */
constexpr uint8_t kAddrEnables = 16;    /* bit0 LoRa std, bit1 multi-SF, bit2 FSK, bit3 global */
constexpr uint8_t kEnableLoraStd = 0x01, kEnableMultiSf = 0x02, kEnableFsk = 0x04, kEnableGlobal = 0x08;
constexpr uint8_t kAddrClk32m = 17;     /* bit0 32 MHz clock enable */
constexpr uint8_t kAddrAgcStatus = 32;  /* read-only AGC firmware status */
constexpr uint8_t kAddrChipId = 126;   /* read-only chip id where the board has one (multi-slot) */
constexpr uint8_t kAddrCalTrigger = 127; /* bit0: 0 starts a calibration measurement */

/* Page 0 */
constexpr uint8_t kP0RadioSelect = 35;  /* AGC command / RADIO_SELECT, default 240 */
constexpr uint8_t kP0IfFreq0 = 36;      /* 13-bit signed IF offsets of chains 0..9, 2 bytes each */
constexpr double kIfFreqStepHz = 15625.0 / 32.0; /* in steps of 32 MHz / 2^16 */
constexpr uint8_t kP0DrMask0 = 65;      /* 7-bit datarate masks of chains 0..7 */
constexpr uint8_t kP0McuCtrl = 106;     /* bit0 arbiter reset, bit1 AGC reset, bit2/3 their program select */
constexpr uint8_t kP0CalAmp0 = 114, kP0CalPhi0 = 115, kP0CalAmp1 = 116, kP0CalPhi1 = 117;

/* Page 1 */
constexpr uint8_t kP1TxTrigger = 33;    /* bit0 immediate, bit1 timestamped, bit2 on PPS */
constexpr uint8_t kP1TxDelay = 34;      /* 16-bit TX start delay in us, least significant first */
constexpr uint8_t kP1TxDcI = 39, kP1TxDcQ = 40;
constexpr uint8_t kP1StdChain = 58;     /* LoRa standard chain: bits 0-1 bandwidth (0 125 kHz, 1 250, 2 500), bit 2 radio */
constexpr uint8_t kP1StdSf = 60;        /* bits 0-3 its spreading factor */
constexpr uint8_t kP1FskBandwidth = 63; /* bits 0-2 FSK bandwidth code (1 500 kHz .. 7 7.8 kHz) */
constexpr uint8_t kP1FskSyncSize = 64;  /* bits 0-2 FSK sync word size - 1 */
constexpr uint8_t kP1FskRadio = 65;     /* bit 7 FSK chain radio */
constexpr uint8_t kP1FskDivider = 66;   /* 16-bit 32 MHz / bit rate, least significant first */
constexpr uint8_t kP1TxStatus = 62;     /* read-only, default 128; bit 4 loaded, bit 5 on air */
constexpr uint8_t kTxStatusLoaded = 0x10, kTxStatusOnAir = 0x20;

/* Page 2: the radio SPI bridges, radio power, microcontroller mailboxes, counter */
constexpr uint8_t kP2Radio0Wdata = 33, kP2Radio0Rdata = 34, kP2Radio0Addr = 35, kP2Radio0Cs = 37;
constexpr uint8_t kP2Radio1Wdata = 38, kP2Radio1Rdata = 39, kP2Radio1Addr = 40, kP2Radio1Cs = 42;
constexpr uint8_t kP2RadioCtrl = 43;    /* bit0 radio A enable, bit1 radio B enable, bit2 reset */
constexpr uint8_t kP2ArbAnswer = 64, kP2AgcAnswer = 65;
constexpr uint8_t kP2Counter = 70;      /* 4 bytes, least significant first, read-only */
constexpr uint8_t kP2PpsLatch = 74;     /* bit0 latch the counter on PPS */
constexpr uint8_t kP2ArbCommand = 80, kP2AgcCommand = 81;

/* Reset values that differ from 0, per (page, address): whole bytes as the chip starts. */
struct ByteDefault {
    int8_t page;
    uint8_t address;
    uint8_t value;
};

constexpr ByteDefault kDefaults[] = {
    {-1, kAddrVersion, kVersion},
    {-1, kAddrClk32m, 0x01},
    {-1, kAddrCalTrigger, 0x01},
    {0, kP0RadioSelect, 240},
    /* IF offsets of the multi-SF chains: -384, -128, 128, 384, twice (13-bit two's complement) */
    {0, 36, 0x80}, {0, 37, 0x1E}, {0, 38, 0x80}, {0, 39, 0x1F},
    {0, 40, 0x80}, {0, 41, 0x00}, {0, 42, 0x80}, {0, 43, 0x01},
    {0, 44, 0x80}, {0, 45, 0x1E}, {0, 46, 0x80}, {0, 47, 0x1F},
    {0, 48, 0x80}, {0, 49, 0x00}, {0, 50, 0x80}, {0, 51, 0x01},
    {0, 78, 5 << 4},
    {0, 83, 0xFC}, {0, 84, 0x0F},  /* 12-bit 4092 */
    {0, 93, 9},
    {0, 95, 0x21},
    {0, 99, 2 << 4},
    {0, 104, 0x78},
    {0, 105, 0x0E},
    {0, kP0McuCtrl, 0x03},
    {0, 108, 32}, {0, 109, 100}, {0, 110, 100}, {0, 111, 7}, {0, 112, 5}, {0, 113, 8},
    {1, 36, 0x21},
    {1, 42, 0x80},
    {1, 46, 0x21},
    {1, 53, 36},
    {1, 60, 7},
    {1, kP1TxStatus, 128},
    {2, kP2RadioCtrl, 0x04},
};

}  // namespace sx1301
}  // namespace vboard

#endif
