/*
 * Keeps the last error code of each thread and turns codes into English text for the logs. A
 * failing HAL function stores its code in hal_errno and returns its failure value; the caller then
 * passes the code to hal_error_text. The code is the index into the table, so the order of the
 * entries is part of the interface.
 */
#include "hal_error.h"

#include <stddef.h>

// One copy per thread, so a failure in one thread cannot overwrite the code another is about to
// read. It has to be read on the thread that made the failing call.
thread_local int hal_errno = 0;

namespace {

/* Indexed by code; null where a code has no text. */
const char *const texts[] = {
    "No error",
    "SPI function failed to read data",
    "SPI function failed to write data",
    "Invalid null pointer in function parameter",
    "Invalid board number in function parameter",
    "Invalid board type in function parameter",
    "Invalid board register in function parameter",
    "Invalid chip number in function parameter",
    "Invalid DSP number in function parameter",
    "Invalid channel number in function parameter",
    "Invalid RF chain number in function parameter",
    "Version reg for FPGA returned zero, check SPI communication",
    "Invalid version number for the top FPGA",
    "Version reg for a SX1301 returned zero, check SPI communication",
    "Invalid version number for one of the SX1301 chip",
    "Invalid chip ID for one of the SX1301 chip",
    "Invalid configuration structure",
    "Board is running, cannot be configured",
    "Frequency is out of configured band",
    "At least 1 RX RF chain must be enabled",
    "No TX RF chain enabled enabled",
    "Maximum supported IF exceeded",
    "Can't enable a channel if the corresponding chip is disabled",
    "Datarate setting not supported",
    "Bitrate setting not supportedl",
    "Bandwidth setting not supported",
    "Channel is invalid",
    "Tx gain LUT is invalid (size or gain value)",
    "FPGA PLL failed to lock",
    "Invalid version of AGC firmware",
    "Invalid version of arbiter firmware",
    "Board is in wrong state",
    "FPGA DSP PLL failed to lock",
    "Failed to boot DSP",
    nullptr,
    "Fine timestamp not allowed",
    "SX1301 AGC failed to initialise",
    "Failed to send UBX command to GPS",
    "Failed to get UBX command acknowledge",
    "Failed to get UBX command response (timeout)",
    "Failed to get a complete UBX frame",
    "Failed to get a valid UBX frame (CRC error)",
    "FPGA and SX1301 timestamp counter are not in sync",
    "Listen-Before-Talk scan time not supported",
    "Failed to initialize Listen-Before-Talk",
    "Failed to start/stop Listen-Before-Talk",
    "TX is not allowed (Listen-Before-Talk)",
    "Invalid version of AD9361",
    "AD9361 failed to enter ALERT state",
    "Calibration of AD9361 PLL charge pump failed",
    "AD9361 BB PLL failed to lock",
    "AD9361 Rx PLL failed to lock",
    "AD9361 Tx PLL failed to lock",
    "Calibration of AD9361 Rx BB filter failed",
    "Calibration of AD9361 Tx BB filter failed",
    "Failed to write AD9361 AGC gain table",
    "Failed to write AD9361 Rx FIR filter coefficients",
    "Failed to write AD9361 Tx FIR filter coefficients",
    "Calibration of AD9361 Rx BB DC offsets failed",
    "Calibration of AD9361 Rx RF DC offsets failed",
    "Calibration of AD9361 Rx quadrature correction failed",
    "Calibration of AD9361 Tx quadrature correction failed",
    "AD9361 TDD test failed",
    "Invalid frequency band",
    "Unspecified error code",
};

// Catches an entry added or dropped without its code, which would shift later texts. It compares
// the count only, so two swapped entries still compile.
static_assert(sizeof texts / sizeof texts[0] == HAL_ERR_UNSPECIFIED + 1, "one entry per code up to 64");

} // namespace

const char *hal_error_text(int code)
{
    // The order of the tests matters: a negative code is caught before the cast would make it
    // huge, and the bound is tested before the table is read. Code 34 is in range but has no text,
    // so it gets the fallback too. The result is never null and can go straight to a %s.
    if (code < 0 || static_cast<size_t>(code) >= sizeof texts / sizeof texts[0] || texts[code] == nullptr)
        return "** not error message, or invalid error code **";
    // Points to a string literal, which stays valid for the whole run and must not be freed.
    return texts[code];
}
