// Value ranges of the LoRaWAN identity filters (DevAddr, JoinEUI, DevEUI).
//
// A filter is a list of entries "[!]value[/prefix]" read left to right as additions and
// removals; the result is a RangeSet of disjoint inclusive intervals.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

template <class T>
struct FilterRange {
    T first = 0;
    T last = 0;
    bool excluded = false;
};

template <class T>
class RangeSet {
public:
    // Sorted ascending, disjoint and never adjacent; bounds inclusive.
    std::vector<std::pair<T, T>> intervals;
    // True until the first entry has been applied since the last reset.
    bool untouched = true;

    void reset();
    void include(const FilterRange<T>& range);
    // Removes a range; a set still untouched first becomes the full range.
    void exclude(const FilterRange<T>& range);
    bool contains(T value) const;
};

using RangeSet32 = RangeSet<uint32_t>;
using RangeSet64 = RangeSet<uint64_t>;

// Parse one entry; a malformed one throws std::invalid_argument or std::out_of_range.
FilterRange<uint32_t> parse_range32(const std::string& text);
FilterRange<uint64_t> parse_range64(const std::string& text);

// Apply every entry in order; a bad entry is logged as a warning and skipped.
void build_ranges32(RangeSet32& set, const std::vector<std::string>& entries);
void build_ranges64(RangeSet64& set, const std::vector<std::string>& entries);

// "[ {00000005}, [00001000, 00001FFF] ]"; an empty set is "[  ]".
std::ostream& print_set(std::ostream& os, const RangeSet32& set);
std::ostream& print_set(std::ostream& os, const RangeSet64& set);
