// Logging streams of skyrelay: one output stream per syslog severity.
//
// Text written to a stream collects in the writing thread's pending record; each flush of the
// stream (std::flush, std::endl) sends that record to syslog as "<severity> text". Every thread
// has its own instance of each stream, so records and formatting state of two threads never mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace logr {

// The stream buffer behind one logging stream: everything written is appended to the pending
// record; a flush sends a non-empty record as one syslog record at the buffer's priority.
class Logger : public std::streambuf {
public:
    explicit Logger(uint32_t priority);
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

protected:
    int sync() override;
    int_type overflow(int_type c) override;

private:
    void send();

    uint32_t priority;
    std::string pending;
};

// A logging stream: an output stream on a Logger of its own.
class Stream : private Logger, public std::ostream {
public:
    explicit Stream(uint32_t priority);
};

extern thread_local Stream emergency;  // 0
extern thread_local Stream alert;      // 1
extern thread_local Stream critical;   // 2
extern thread_local Stream error;      // 3
extern thread_local Stream warning;    // 4
extern thread_local Stream notice;     // 5
extern thread_local Stream info;       // 6
extern thread_local Stream debug;      // 7

}  // namespace logr

// Opens the system log with a copy of `identity` that lives as long as the process and lets
// through the severities 0 to `level`.
void open_log(const std::string& identity, unsigned level, int options, int facility);

// Lets through the severities 0 to `level` (every severity when level is 31 or more).
void set_log_level(unsigned level);

// One verbosity step of the command line: 0..5 go up by one, anything else becomes 7 (debug).
void increase_verbosity(unsigned& level);
void increase_verbosity(unsigned& level, unsigned count);

// True when records of this severity are let through: a caller skips composing a costly text
// that would only be dropped.
bool log_enabled(unsigned severity);

// Writes ": " and the text of the current errno, then flushes.
std::ostream& append_errno(std::ostream& os);

// A request to dump bytes as "name:  hex digits |printable|" lines, one record per line.
struct HexDump {
    HexDump(std::string_view bytes, const std::string& name, unsigned per_line);
    std::string_view bytes;
    const std::string& name;
    unsigned per_line;
};
std::ostream& operator<<(std::ostream& os, const HexDump& dump);

// One byte as upper-case hexadecimal, one or two digits.
struct hex_byte {
    hex_byte(unsigned value, unsigned width);
    unsigned value;
    unsigned width;
};
std::ostream& operator<<(std::ostream& os, const hex_byte& b);

// The first `count` bytes of a byte string as two upper-case digits each (limit 0: all).
struct hex_bytes {
    hex_bytes(std::string bytes, std::size_t limit = 0);
    std::string bytes;
    std::size_t count;
};
std::ostream& operator<<(std::ostream& os, const hex_bytes& b);

// An unsigned value as upper-case hexadecimal, zero-filled to `width` digits, without prefix
// and without touching the stream's own formatting state.
struct hex {
    hex(uint64_t value, unsigned width);
    uint64_t value;
    unsigned width;
};
std::ostream& operator<<(std::ostream& os, const hex& h);
