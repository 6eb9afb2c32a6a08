/*
 * Turns lists of text filter entries into sets of unsigned intervals that can be queried and
 * printed. Each entry is parsed into one range, which is then added to the set or cut out of it in
 * list order, so a later entry overrides an earlier one where they overlap. Parsing, building and
 * printing are templates over the value type, with thin 32-bit and 64-bit wrappers as entry
 * points. The `untouched` flag links the steps: building clears it after a valid entry, and
 * removal reads it to tell a fresh set from one that has been emptied.
 */
#include "range.h"

#include "logr.h"

#include <limits>
#include <stdexcept>

template <class T>
void RangeSet<T>::reset()
{
    intervals.clear();
    untouched = true;
}

// One pass over the sorted intervals carries `current`, the piece still open, and emits what lies
// wholly below it. Adding [5, 9] to [1, 4], [20, 30] first joins the adjacent [1, 4] into [1, 9],
// then pushes that and carries [20, 30] to the final push. The range must have first <= last.
template <class T>
void RangeSet<T>::include(const FilterRange<T>& range)
{
    std::vector<std::pair<T, T>> merged;
    merged.reserve(intervals.size() + 1);
    std::pair<T, T> current{range.first, range.last};
    for (const auto& interval : intervals) {
        // The test below compares the bounds before subtracting, because the unsigned difference
        // would wrap round for overlapping ranges.
        const auto& lower = interval.first < current.first ? interval : current;
        const auto& upper = interval.first < current.first ? current : interval;
        // Apart when the upper one starts more than one above the end of the lower one.
        if (lower.second < upper.first && upper.first - lower.second > 1) {
            // `lower` may refer to `current` itself, so it has to be pushed before `current` is
            // overwritten.
            merged.push_back(lower);
            current = upper;
        } else {
            current = {std::min(current.first, interval.first),
                       std::max(current.second, interval.second)};
        }
    }
    merged.push_back(current);
    intervals = std::move(merged);
}

// With 5 removed first from a fresh set, the result is [0, 4] and [6, max]. A set emptied by
// earlier removals is no longer untouched and stays empty.
template <class T>
void RangeSet<T>::exclude(const FilterRange<T>& range)
{
    if (untouched && intervals.empty())
        intervals.push_back({0, std::numeric_limits<T>::max()});
    std::vector<std::pair<T, T>> remaining;
    remaining.reserve(intervals.size() + 1);
    for (const auto& interval : intervals) {
        if (interval.second < range.first || range.last < interval.first) {
            remaining.push_back(interval);
            continue;
        }
        // Neither piece can wrap: range.first is above another unsigned value here, so it is at
        // least 1, and range.last is below the maximum.
        if (range.first > interval.first)
            remaining.push_back({interval.first, static_cast<T>(range.first - 1)});
        if (range.last < interval.second)
            remaining.push_back({static_cast<T>(range.last + 1), interval.second});
    }
    intervals = std::move(remaining);
}

template <class T>
bool RangeSet<T>::contains(T value) const
{
    for (const auto& interval : intervals) {
        if (interval.first <= value && value <= interval.second)
            return true;
    }
    return false;
}

// The member templates are defined in this source file, so other sources can link only against the
// types instantiated here.
template class RangeSet<uint32_t>;
template class RangeSet<uint64_t>;

namespace {

// Reads an unsigned number the way strtoul/strtoull with base 0 do; `end` is the index after
// it. Throws what std::stoul/std::stoull throw, with their texts.
uint32_t read_u32(const std::string& text, std::size_t& end)
{
    unsigned long value = std::stoul(text, &end, 0);
    // unsigned long is wider than the 32-bit form.
    if (value > std::numeric_limits<uint32_t>::max())
        throw std::out_of_range("stoul");
    return static_cast<uint32_t>(value);
}

uint64_t read_u64(const std::string& text, std::size_t& end)
{
    return std::stoull(text, &end, 0);
}

template <class T, T (*read)(const std::string&, std::size_t&)>
FilterRange<T> parse_range(const std::string& entry)
{
    FilterRange<T> range;
    // An empty entry stands for the full range, as an addition.
    if (entry.empty()) {
        range.first = 0;
        range.last = std::numeric_limits<T>::max();
        return range;
    }
    std::string text = entry;
    if (text[0] == '!') {
        range.excluded = true;
        text.erase(0, 1);
    }
    std::size_t end = 0;
    T value = read(text, end);
    if (end < text.size() && text[end] == '/') {
        std::size_t prefix_end = 0;
        uint32_t prefix = read_u32(text.substr(end + 1), prefix_end);
        constexpr unsigned bits = std::numeric_limits<T>::digits;
        // A shift by the full width of the type is undefined, hence the separate case for a single
        // value. For 0x26000000/7 in 32 bits the mask is 0x01FFFFFF, giving 0x26000000 to
        // 0x27FFFFFF; prefix 0 gives the full range.
        T mask = prefix >= bits ? T(0) : static_cast<T>(std::numeric_limits<T>::max() >> prefix);
        range.first = value & static_cast<T>(~mask);
        range.last = value | mask;
    } else {
        range.first = value;
        range.last = value;
    }
    return range;
}

// Adds to whatever the set already holds; a caller who wants a fresh result resets it first.
template <class T, FilterRange<T> (*parse)(const std::string&)>
void build_ranges(RangeSet<T>& set, const std::vector<std::string>& entries)
{
    for (const auto& entry : entries) {
        FilterRange<T> range;
        try {
            range = parse(entry);
        } catch (const std::exception& e) {
            logr::warning << "Invalid filter: \"" << entry << "\": " << e.what() << std::endl;
            continue;
        }
        if (range.excluded)
            set.exclude(range);
        else
            set.include(range);
        // Cleared after the entry is applied, because exclude() still needs the old value. A
        // malformed entry skips this line, so a removal that follows it can still start from the
        // full range.
        set.untouched = false;
    }
}

template <class T>
std::ostream& print_ranges(std::ostream& os, const RangeSet<T>& set, unsigned width)
{
    os << "[ ";
    bool first = true;
    for (const auto& interval : set.intervals) {
        if (!first)
            os << ", ";
        first = false;
        if (interval.first == interval.second)
            os << "{" << hex(interval.first, width) << "}";
        else
            os << "[" << hex(interval.first, width) << ", " << hex(interval.second, width) << "]";
    }
    return os << " ]";
}

}  // namespace

FilterRange<uint32_t> parse_range32(const std::string& text)
{
    return parse_range<uint32_t, read_u32>(text);
}

FilterRange<uint64_t> parse_range64(const std::string& text)
{
    return parse_range<uint64_t, read_u64>(text);
}

void build_ranges32(RangeSet32& set, const std::vector<std::string>& entries)
{
    build_ranges<uint32_t, parse_range32>(set, entries);
}

void build_ranges64(RangeSet64& set, const std::vector<std::string>& entries)
{
    build_ranges<uint64_t, parse_range64>(set, entries);
}

std::ostream& print_set(std::ostream& os, const RangeSet32& set)
{
    return print_ranges(os, set, 8);
}

std::ostream& print_set(std::ostream& os, const RangeSet64& set)
{
    return print_ranges(os, set, 16);
}
