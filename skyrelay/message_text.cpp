/*
 * Renders uplinks, events and downlinks as readable text for a log stream. print_uplink and
 * print_downlink pick a printer by variant alternative. For uplinks and downlinks it writes a
 * heading line, the decoded LoRaWAN header where that applies, then a line per radio or
 * configuration with nested detail lines. line() flushes what came before, so on a logging stream
 * the lines become separate records, and the last one stays pending until the caller flushes.
 * Numbers used as table indexes are range-checked, so an unlisted value prints as "unknown"
 * instead of reading past the table.
 */
#include "message_text.h"

#include "logr.h"
#include "lorawan.h"

#include <ctime>
#include <cstdio>

namespace message {

namespace {

// Starts a new line of a multi-line text: the line break ends the record before it.
std::ostream& line(std::ostream& os)
{
    // The break goes out with the earlier text, and the bar starts the next record. A printer that
    // opens with line() thus also closes what the caller wrote before it.
    return os << '\n' << std::flush << "| ";
}

// At the default stream precision of six digits, 868100000 prints as 868.1 and the float rounding
// does not show.
float mhz(uint32_t hz)
{
    return static_cast<float>(hz) / 1000000;
}

float kilo(uint32_t value)
{
    return static_cast<float>(value) / 1000;
}

const char* gfsk_bandwidth_text(uint32_t bandwidth)
{
    // Indexed by the radio API number, which does not follow the width: 3 is the narrowest, 7.8125
    // kHz.
    static const char* const texts[] = {"125 kHz",    "250 kHz",   "500 kHz",  "7.8125 kHz",
                                        "15.625 kHz", "31.25 kHz", "62.5 kHz"};
    return bandwidth < 7 ? texts[bandwidth] : "unknown";
}

const char* system_event_text(uint32_t event)
{
    // A switch suits these numbers better than a table, since they jump from 4 to 9.
    switch (event) {
    case 0: return "Connected";
    case 1: return "Stopped";
    case 2: return "Ready";
    case 3: return "Started";
    case 4: return "Monitored";
    case 9: return "Synchronized";
    case 10: return "GPS locked";
    case 11: return "GPS unlocked";
    case 12: return "Scan started";
    case 13: return "Scan stopped";
    default: return "Unknown";
    }
}

const char* transmission_status_text(uint32_t status)
{
    // The position is the status number, 0 to 12, so entries must keep their order.
    static const char* const texts[] = {
        "Transmitted",  "Transmission failed", "Not required",      "Bad message format",
        "Bas transmission format", "Bad power", "Bad frequency",   "Bad timing",
        "GPS unlocked", "Scheduling failed",   "Channel busy",      "Maximum duty cycle",
        "Not synchronized",
    };
    return status < 13 ? texts[status] : "Unknown";
}

void print_demodulator(std::ostream& os, const uplink::AbstractRadioDemodulator& d)
{
    os << "demodulator counter " << d.counter;
    if (d.time) {
        // A time with an unlisted format is left out, as its scale could not be named.
        switch (d.time->format) {
        case 0: os << ", UTC time " << format_message_time(*d.time, 0); break;
        case 1: os << ", TAI time " << format_message_time(*d.time, 0); break;
        case 2: os << ", GPS time " << format_message_time(*d.time, 0); break;
        default: break;
        }
    }
    if (d.rssi)
        os << ", rssi " << *d.rssi << " dB";
}

// Serves both modulations through the members that lora::Data and gfsk::Data inherit from
// uplink::AbstractData. Just the payload's size is printed, not its bytes.
template <class Data>
void print_data_head(std::ostream& os, const Data& data)
{
    os << ", payload " << data.payload.size() << " B";
    if (data.frequency)
        os << ", channel " << mhz(*data.frequency) << " MHz";
    os << ", crc " << crc_text(data.crc);
}

void print_lorawan_line(std::ostream& os, const std::string& payload)
{
    // Done before decoding, so the preceding text is already flushed when a malformed payload
    // makes the decoder write its own warning record.
    line(os);
    print_lorawan_header(os, decode_lorawan_header(payload));
}

void print_lora_uplink(std::ostream& os, const lora::Uplink& m)
{
    line(os) << "lora uplink (" << hex(m.message_id, 8) << ")";
    // Without a data part the members hold zeros, which would read as real settings such as 125
    // kHz and SF7.
    if (m.has_data) {
        print_data_head(os, m.data);
        os << ", bw " << bandwidth_text(m.data.bandwidth) << ", sf "
           << spreading_factor_text(m.data.spreading_factor) << ", cr "
           << coding_rate_text(m.data.coding_rate);
        // A payload with a CRC error may have damaged header bytes, so it is not decoded; with 0
        // (ok) or 2 (none) it is.
        if (m.data.crc != 1)
            print_lorawan_line(os, m.data.payload);
    }
    for (const auto& radio : m.radios) {
        line(os) << " - radio (" << hex(radio.radio_id, 8) << ")";
        if (radio.has_demodulator) {
            line(os) << "  - ";
            print_demodulator(os, radio.demodulator);
            // The bounds enclose the value, for instance "snr -3 < 1.5 < 4 dB"; either may be
            // missing.
            if (const auto& snr = radio.demodulator.snr) {
                os << ", snr ";
                if (snr->min)
                    os << *snr->min << " < ";
                os << snr->snr;
                if (snr->max)
                    os << " < " << *snr->max;
                os << " dB";
            }
        }
        if (const auto& l = radio.localization) {
            line(os) << "  - localization";
            // The variant's type tells the state: a string holds encrypted bytes and is shown in
            // hexadecimal, a number holds nanoseconds.
            if (!l->nanoseconds)
                os << " unknown";
            else if (auto* encrypted = std::get_if<std::string>(&*l->nanoseconds))
                os << " encrypted " << hex_bytes(*encrypted);
            else
                os << " decrypted " << std::get<uint32_t>(*l->nanoseconds) << " ns";
            if (l->rssi)
                os << ", rssi " << *l->rssi << " dB";
            // From here on a zero is treated like an unset value, except for version, which is
            // printed whenever it is set.
            if (l->standard_deviation && *l->standard_deviation != 0)
                os << ", standard deviation " << *l->standard_deviation << " dB";
            if (l->frequency_offset && *l->frequency_offset != 0)
                os << ", frequency offset " << *l->frequency_offset << " Hz";
            if (l->status && *l->status != 0)
                os << ", status (" << hex(*l->status, 8) << ")";
            if (l->version)
                os << ", version " << *l->version;
            if (l->delta_alternate && *l->delta_alternate != 0)
                os << ", delta alternate " << *l->delta_alternate << " ns";
        }
    }
}

void print_gfsk_uplink(std::ostream& os, const gfsk::Uplink& m)
{
    line(os) << "gfsk uplink (" << hex(m.message_id, 8) << ")";
    if (m.has_data) {
        print_data_head(os, m.data);
        os << ", bw " << gfsk_bandwidth_text(m.data.bandwidth) << ", br " << kilo(m.data.bitrate)
           << " kbps";
        if (m.data.crc != 1)
            print_lorawan_line(os, m.data.payload);
    }
    for (const auto& radio : m.radios) {
        line(os) << " - radio (" << hex(radio.radio_id, 8) << ")";
        if (radio.has_demodulator) {
            line(os) << "  - ";
            print_demodulator(os, radio.demodulator);
        }
    }
}

// Starts no new line, unlike the uplink printers, so the event continues the caller's current
// record.
void print_event(std::ostream& os, const event::Event& e)
{
    if (auto* system = std::get_if<event::System>(&e)) {
        os << "system event \"" << system_event_text(system->event) << "\"";
        return;
    }
    const auto& t = std::get<event::Transmission>(e);
    os << "transmission event (" << hex(t.message_id, 8) << " / " << hex(t.transmission_id, 8)
       << "), status \"" << transmission_status_text(t.status) << "\"";
    if (t.radio_id)
        os << ", radio (" << hex(*t.radio_id, 8) << ")";
    // One signed delay is shown: with both set, pre_delay wins. print_timing shows both.
    if (t.pre_delay != 0)
        os << ", delay -" << t.pre_delay << " usec";
    else if (t.post_delay != 0)
        os << ", delay +" << t.post_delay << " usec";
    if (t.time)
        os << ", time " << format_message_time(*t.time, 0);
    if (t.power)
        os << ", power " << *t.power << " dB";
}

void print_timing(std::ostream& os, const downlink::Timing& t)
{
    os << "transmission (" << hex(t.transmission_id, 8) << "), priority " << t.priority;
    if (auto* counter = std::get_if<uint32_t>(&t.timing)) {
        os << ", on counter " << *counter;
    } else if (auto* time = std::get_if<downlink::ContinuousTime>(&t.timing)) {
        os << (time->format == 0 ? ", on TAI time " : ", on GPS time ")
           << format_accurate_time(*time, 0);
    } else {
        // With neither boundary set there is no window to print. The comma is written apart
        // because both parts begin with a space: a from_counter of 100 alone gives ", from counter
        // 100".
        const auto& b = std::get<downlink::TimeBoundaries>(t.timing);
        if (!b.from_counter && !b.to_counter) {
            os << ", as soon as possible";
        } else {
            os << ",";
            if (b.from_counter)
                os << " from counter " << *b.from_counter;
            if (b.to_counter)
                os << " to counter " << *b.to_counter;
        }
    }
    if (t.pre_delay != 0 || t.post_delay != 0) {
        os << ", delay";
        if (t.pre_delay != 0)
            os << " -" << t.pre_delay << " usec";
        if (t.post_delay != 0)
            os << " +" << t.post_delay << " usec";
    }
}

// Ends a configuration's line for both modulations, then gives each timing a line of its own below
// it.
void print_configuration_tail(std::ostream& os, const downlink::AbstractConfiguration& c)
{
    if (c.power)
        os << ", power " << *c.power << " dB";
    for (const auto& timing : c.timings) {
        line(os) << "  - ";
        print_timing(os, timing);
    }
}

void print_lora_downlink(std::ostream& os, const lora::Downlink& m)
{
    line(os) << "lora downlink (" << hex(m.message_id, 8) << "), payload " << m.payload.size()
             << " B, required " << m.required_transmissions << ", preamble " << m.preamble
             << " B, header " << (m.header_disabled ? "disabled" : "enabled") << ", crc "
             << (m.crc_enabled ? "enabled" : "disabled") << ", polarity "
             << (m.polarity_inverted ? "inverted" : "normal");
    // A downlink has no reception CRC result to consult, so its header is decoded unconditionally.
    print_lorawan_line(os, m.payload);
    for (const auto& c : m.configurations) {
        line(os) << " - radio (" << hex(c.radio_id, 8) << "), channel " << mhz(c.frequency)
                 << " MHz, bw " << bandwidth_text(c.bandwidth) << ", sf "
                 << spreading_factor_text(c.spreading_factor) << ", cr "
                 << coding_rate_text(c.coding_rate);
        print_configuration_tail(os, c);
    }
}

void print_gfsk_downlink(std::ostream& os, const gfsk::Downlink& m)
{
    static const char* const crcs[] = {"CCITT", "IBM", "disabled"};
    static const char* const encodings[] = {"whitening", "manchester", "disabled"};
    line(os) << "gfsk downlink (" << hex(m.message_id, 8) << "), payload " << m.payload.size()
             << " B, required " << m.required_transmissions << ", preamble " << m.preamble
             << " B, length " << (m.length_fixed ? "fixed" : "variable") << ", crc "
             << (m.crc < 3 ? crcs[m.crc] : "unknown") << ", encoding "
             << (m.encoding < 3 ? encodings[m.encoding] : "unknown");
    print_lorawan_line(os, m.payload);
    for (const auto& c : m.configurations) {
        line(os) << " - radio (" << hex(c.radio_id, 8) << "), channel " << mhz(c.frequency)
                 << " MHz, br " << kilo(c.bitrate) << " kbps, fdev "
                 << kilo(c.frequency_deviation) << " kHz";
        print_configuration_tail(os, c);
    }
}

}  // namespace

// For 0 seconds style 1 gives "1970-01-01 00:00:00 GMT" and any other style
// "1970-01-01T00:00:00Z". The result is "unknown" when the time cannot be broken down or does not
// fit the buffer.
std::string format_time(int64_t seconds, int style, uint32_t microseconds, bool with_fraction)
{
    char buffer[32];
    time_t t = static_cast<time_t>(seconds);
    struct tm broken;
    // gmtime_r fills a local structure, so threads logging at once do not share a result.
    if (gmtime_r(&t, &broken) == nullptr)
        return "unknown";
    size_t n = strftime(buffer, sizeof buffer, style == 1 ? "%F %T" : "%FT%T", &broken);
    if (n == 0)
        return "unknown";
    std::string text(buffer, n);
    if (with_fraction) {
        char digits[8];
        // The remainder keeps the number to six digits, which fit with the terminator. Leading
        // zeros carry the place value: 1500 becomes "001500" and, trimmed, ".0015", while 0
        // becomes ".0".
        int written = snprintf(digits, sizeof digits, "%06u", microseconds % 1000000);
        std::string fraction(digits, written > 0 ? static_cast<size_t>(written) : 0);
        while (!fraction.empty() && fraction.back() == '0')
            fraction.pop_back();
        text += "." + (fraction.empty() ? std::string("0") : fraction);
    }
    text += style == 1 ? " GMT" : "Z";
    return text;
}

std::string format_message_time(const Time& time, int style)
{
    // Widened to 64 bits first, since adding the offset to a large int32_t could overflow.
    int64_t seconds = time.time;
    // GPS time counts from 1980, while gmtime_r expects a count from 1970.
    if (time.format == 2)
        seconds += gps_epoch_offset;
    // An unset microseconds value drops the fraction, whereas a set 0 prints ".0".
    return format_time(seconds, style, time.microseconds.value_or(0),
                       time.microseconds.has_value());
}

std::string format_accurate_time(const downlink::ContinuousTime& time, int style)
{
    int64_t seconds = time.time;
    // GPS is format 1 here but 2 in Time, so the two conditions are not interchangeable.
    if (time.format == 1)
        seconds += gps_epoch_offset;
    return format_time(seconds, style, time.microseconds, true);
}

const char* crc_text(uint32_t crc)
{
    static const char* const texts[] = {"ok", "error", "none"};
    return crc < 3 ? texts[crc] : "unknown";
}

const char* bandwidth_text(uint32_t bandwidth)
{
    static const char* const texts[] = {"125 kHz", "250 kHz", "500 kHz"};
    return bandwidth < 3 ? texts[bandwidth] : "unknown";
}

const char* spreading_factor_text(uint32_t spreading_factor)
{
    // Entry n is spreading factor n + 7, so 5 gives "12".
    static const char* const texts[] = {"7", "8", "9", "10", "11", "12"};
    return spreading_factor < 6 ? texts[spreading_factor] : "unknown";
}

const char* coding_rate_text(uint32_t coding_rate)
{
    static const char* const texts[] = {"4/5", "4/6", "4/7", "4/8"};
    return coding_rate < 4 ? texts[coding_rate] : "unknown";
}

std::ostream& print_uplink(std::ostream& os, const uplink::Variant& message)
{
    // The case numbers must match the order of the alternatives in uplink::Variant.
    switch (message.index()) {
    case 0: print_lora_uplink(os, std::get<0>(message)); break;
    case 1: print_gfsk_uplink(os, std::get<1>(message)); break;
    default: print_event(os, std::get<2>(message)); break;
    }
    return os;
}

std::ostream& print_downlink(std::ostream& os, const downlink::Variant& message)
{
    // Index 0 is lora::Downlink, the first alternative of downlink::Variant; the other is
    // gfsk::Downlink.
    if (message.index() == 0)
        print_lora_downlink(os, std::get<0>(message));
    else
        print_gfsk_downlink(os, std::get<1>(message));
    return os;
}

}  // namespace message
