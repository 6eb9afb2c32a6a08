// Human-readable texts of the message model, for the log. Nothing parses them.
//
// The text of an uplink or downlink spans several lines; each line starts with a line break
// and "| ", and the stream is flushed right after each line break, so on a log stream every
// line is a record of its own. The text of an event is a single piece on the current line.
#pragma once

#include "message.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace message {

// Seconds between the GPS epoch (1980-01-06) and the Unix epoch; no leap seconds applied.
constexpr int64_t gps_epoch_offset = 315964800;

// Style 1: "2020-05-17 10:04:11 GMT"; any other style: "2020-05-17T10:04:11.25Z".
std::string format_time(int64_t seconds, int style, uint32_t microseconds, bool with_fraction);
std::string format_message_time(const Time& time, int style);
std::string format_accurate_time(const downlink::ContinuousTime& time, int style);

const char* crc_text(uint32_t crc);
const char* bandwidth_text(uint32_t bandwidth);
const char* spreading_factor_text(uint32_t spreading_factor);
const char* coding_rate_text(uint32_t coding_rate);

std::ostream& print_uplink(std::ostream& os, const uplink::Variant& message);
std::ostream& print_downlink(std::ostream& os, const downlink::Variant& message);

}  // namespace message
