/*
 * Turns stream output into syslog records and provides hexadecimal helpers for composing them.
 * Characters reach Logger::overflow and gather in the pending text until a flush calls sync, which
 * hands it to send. The level functions work on the process-wide syslog mask, so they affect all
 * threads, while the streams are per thread. The hexadecimal operators build their text aside and
 * insert it finished, so base and fill settings do not stay on a long-lived stream.
 */
#include "logr.h"

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <syslog.h>

namespace logr {

Logger::Logger(uint32_t priority) : priority(priority) {}

// The system log stays open for the whole process: each thread has its own Logger, and a
// worker thread that ends must not close the log under the others. Unsent text is dropped,
// as a record only exists once its writer flushes it.
Logger::~Logger() = default;

void Logger::send()
{
    if (pending.empty())
        return;
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    syslog(static_cast<int>(priority), "<%u> %s", priority, pending.c_str());
    pending.clear();
}

int Logger::sync()
{
    send();
    return 0;
}

// No put area is set up, so characters written to the stream arrive here one at a time.
Logger::int_type Logger::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        send();
    else
        pending.push_back(traits_type::to_char_type(c));
    return c;
}

// Logger is the first base, so the buffer is constructed before std::ostream receives its address.
Stream::Stream(uint32_t priority) : Logger(priority), std::ostream(static_cast<Logger*>(this)) {}

thread_local Stream emergency(LOG_EMERG);
thread_local Stream alert(LOG_ALERT);
thread_local Stream critical(LOG_CRIT);
thread_local Stream error(LOG_ERR);
thread_local Stream warning(LOG_WARNING);
thread_local Stream notice(LOG_NOTICE);
thread_local Stream info(LOG_INFO);
thread_local Stream debug(LOG_DEBUG);

}  // namespace logr

void open_log(const std::string& identity, unsigned level, int options, int facility)
{
    // syslog keeps the pointer: the copy is never freed.
    static char* ident = nullptr;
    if (ident == nullptr)
        ident = strdup(identity.c_str());
    openlog(ident, options, facility);
    set_log_level(level);
}

void set_log_level(unsigned level)
{
    // Bit n lets severity n through: level 4 gives (1 << 5) - 1 = 31, bits 0 to 4. Level 31 takes
    // the other branch, as shifting by 32 is undefined.
    int mask = level + 1 >= 32 ? ~0 : static_cast<int>((1u << (level + 1)) - 1);
    setlogmask(mask);
}

bool log_enabled(unsigned severity)
{
    // An argument of 0 reads the mask without changing it.
    return (setlogmask(0) & LOG_MASK(static_cast<int>(severity))) != 0;
}

void increase_verbosity(unsigned& level)
{
    level = level <= 5 ? level + 1 : 7;
}

void increase_verbosity(unsigned& level, unsigned count)
{
    for (unsigned i = 0; i < count; i++)
        increase_verbosity(level);
}

std::ostream& append_errno(std::ostream& os)
{
    // Saved first, because the insertions below may change errno.
    int saved = errno;
    char buffer[256];
    // The GNU form may return a text outside buffer, so its result is used.
    const char* text = strerror_r(saved, buffer, sizeof buffer);
    os << ": ";
    if (text != nullptr)
        os << text;
    else
        os.setstate(std::ios::failbit);
    return os << std::flush;
}

// Keeps a view and a reference, so bytes and name must outlive the object. A per_line of 0 becomes
// 1, or the printing loop would not advance.
HexDump::HexDump(std::string_view bytes, const std::string& name, unsigned per_line)
    : bytes(bytes), name(name), per_line(per_line == 0 ? 1 : per_line)
{
}

std::ostream& operator<<(std::ostream& os, const HexDump& dump)
{
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t offset = 0; offset < dump.bytes.size(); offset += dump.per_line) {
        std::string_view chunk = dump.bytes.substr(offset, dump.per_line);
        std::string line;
        line.reserve(16 + 4 * dump.per_line);
        if (dump.name.size() < 10)
            line.append(10 - dump.name.size(), ' ');
        line += dump.name;
        line += ":  ";
        std::size_t hex_start = line.size();
        for (unsigned char c : chunk) {
            line += digits[c >> 4];
            line += digits[c & 15];
            line += ' ';
        }
        // Pads a short last line so the bars align: 5 bytes at 16 per line fill 15 of 48 columns
        // and get 33 spaces.
        line.append(hex_start + 3 * dump.per_line - line.size(), ' ');
        line += " |";
        for (unsigned char c : chunk)
            line += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
        line += '|';
        os << line << std::flush;
    }
    return os;
}

hex_byte::hex_byte(unsigned value, unsigned width) : value(value), width(width == 1 ? 1 : 2) {}

std::ostream& operator<<(std::ostream& os, const hex_byte& b)
{
    std::ostringstream text;
    text << std::uppercase << std::hex << std::setfill('0') << std::setw(static_cast<int>(b.width))
         << (b.value & 0xFF);
    return os << text.str();
}

// count reads this->bytes because the parameter has already been moved from; this relies on bytes
// being declared before count.
hex_bytes::hex_bytes(std::string bytes, std::size_t limit)
    : bytes(std::move(bytes)), count(this->bytes.size())
{
    if (limit != 0 && limit < count)
        count = limit;
}

std::ostream& operator<<(std::ostream& os, const hex_bytes& b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * b.count);
    for (std::size_t i = 0; i < b.count; i++) {
        unsigned char c = static_cast<unsigned char>(b.bytes[i]);
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return os << text;
}

hex::hex(uint64_t value, unsigned width) : value(value), width(width) {}

std::ostream& operator<<(std::ostream& os, const hex& h)
{
    std::ostringstream text;
    text << std::uppercase << std::hex << std::setfill('0') << std::setw(static_cast<int>(h.width))
         << h.value;
    return os << text.str();
}
