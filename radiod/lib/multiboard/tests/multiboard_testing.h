// What the multi-board HAL tests share: its log lines captured, and an SPI link that is not there.
#pragma once

#include <gwtest/log_capture.h>

#include <syslog.h>

#include <cstdint>

namespace multiboard_testing {

// The HAL logs through syslog; LOG_PERROR copies each line to stderr, where the capture reads it.
class Capture : public gwtest::LogCapture {
public:
    Capture()
    {
        openlog("test", LOG_PERROR, LOG_USER);
        setlogmask(LOG_UPTO(LOG_DEBUG));
    }
    ~Capture() { closelog(); }
};

// Records are checked before any board is touched: the link never answers.
inline int no_spi(uint8_t, uint16_t, uint8_t *, uint16_t, uint8_t *) { return 0; }

} // namespace multiboard_testing
