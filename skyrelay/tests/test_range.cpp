// Filter value ranges: entry syntax, set building and the text form.
#include "log_capture.h"
#include "range.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Works for both widths because it relies on print_set alone. The strings compared below therefore
// check the stored ranges and the text form together: a lone value in braces, a range in brackets,
// an empty set as two blanks.
template <class Set>
std::string text_of(const Set& set)
{
    std::ostringstream os;
    print_set(os, set);
    return os.str();
}

std::string build32(const std::vector<std::string>& entries)
{
    RangeSet32 set;
    build_ranges32(set, entries);
    return text_of(set);
}

std::string build64(const std::vector<std::string>& entries)
{
    RangeSet64 set;
    build_ranges64(set, entries);
    return text_of(set);
}

}  // namespace

TEST(Range, Sets32)
{
    struct Case {
        std::vector<std::string> entries;
        std::string text;
    };
    // The number after the slash counts fixed leading bits: "0x1000/20" leaves 32 - 20 = 12 free
    // bits, hence 00001000 to 00001FFF. A leading 0 means octal, so "0100" is 64, or 40 in
    // hexadecimal. Values that touch are merged whatever their order, as "1", "3", "2" show. A
    // list whose first valid entry is an exclusion starts from the full range, and {""} differs
    // from {}: everything against nothing.
    const Case cases[] = {
        {{""}, "[ [00000000, FFFFFFFF] ]"},
        {{"100"}, "[ {00000064} ]"},
        {{"0x100"}, "[ {00000100} ]"},
        {{"0100"}, "[ {00000040} ]"},
        {{"  0X1f"}, "[ {0000001F} ]"},
        {{"0x1000/20"}, "[ [00001000, 00001FFF] ]"},
        {{"0x1000/0"}, "[ [00000000, FFFFFFFF] ]"},
        {{"0x1000/32"}, "[ {00001000} ]"},
        {{"0x1000/40"}, "[ {00001000} ]"},
        {{"!0x1000/20"}, "[ [00000000, 00000FFF], [00002000, FFFFFFFF] ]"},
        {{"0x10/28", "!0x15"}, "[ [00000010, 00000014], [00000016, 0000001F] ]"},
        {{"1", "3", "2"}, "[ [00000001, 00000003] ]"},
        {{"5", "6"}, "[ [00000005, 00000006] ]"},
        {{"0x1000/20", "5"}, "[ {00000005}, [00001000, 00001FFF] ]"},
        {{"12abc"}, "[ {0000000C} ]"},
        {{"0x10/28", "!0x0/0"}, "[  ]"},
        {{"!"}, "[  ]"},
        {{"abc"}, "[  ]"},
        {{"/8"}, "[  ]"},
        {{"0x1/xyz"}, "[  ]"},
        {{"4294967296"}, "[  ]"},
        {{"4294967295"}, "[ {FFFFFFFF} ]"},
        {{"0xFFFFFFFF", "0"}, "[ {00000000}, {FFFFFFFF} ]"},
        {{"!0"}, "[ [00000001, FFFFFFFF] ]"},
        {{"!0xFFFFFFFF"}, "[ [00000000, FFFFFFFE] ]"},
        {{"1", "!1"}, "[  ]"},
        {{}, "[  ]"},
        {{"abc", "!5"}, "[ [00000000, 00000004], [00000006, FFFFFFFF] ]"},
        {{"0x10/28", "0x30/28", "0x20/28"}, "[ [00000010, 0000003F] ]"},
        {{"0x10/30", "!0x11"}, "[ {00000010}, [00000012, 00000013] ]"},
    };
    // Takes up the warnings that the invalid rows cause; their text is checked in a test of its
    // own.
    LogCapture log;
    for (const auto& c : cases) {
        std::string label;
        for (const auto& e : c.entries)
            label += "\"" + e + "\" ";
        EXPECT_EQ(build32(c.entries), c.text) << label;
    }
}

TEST(Range, Sets64)
{
    LogCapture log;
    EXPECT_EQ(build64({""}), "[ [0000000000000000, FFFFFFFFFFFFFFFF] ]");
    EXPECT_EQ(build64({"4294967296"}), "[ {0000000100000000} ]");
    // 64 - 36 = 28 free bits, so the last seven hexadecimal digits run from 0000000 to FFFFFFF.
    EXPECT_EQ(build64({"0x70B3D57ED0000000/36"}), "[ [70B3D57ED0000000, 70B3D57EDFFFFFFF] ]");
    EXPECT_EQ(build64({"0x1/64", "0x1/70"}), "[ {0000000000000001} ]");
    EXPECT_EQ(build64({"!0xFFFFFFFFFFFFFFFF"}), "[ [0000000000000000, FFFFFFFFFFFFFFFE] ]");
    EXPECT_EQ(build64({"18446744073709551616"}), "[  ]");
    // A length beyond the width acts as the full width, as 70 does above, but 4294967296 (2 to the
    // power 32) makes the whole entry invalid.
    EXPECT_EQ(build64({"0x1/4294967296"}), "[  ]");
}

TEST(Range, InvalidEntriesWarnWithParserText)
{
    LogCapture log;
    RangeSet32 set;
    build_ranges32(set, {"abc"});
    // An invalid entry leaves the flag set, in keeping with the row {"abc", "!5"} above, where the
    // exclusion still starts from the full range.
    EXPECT_TRUE(set.untouched);
    EXPECT_TRUE(log.contains("<4> Invalid filter: \"abc\": stoul\n")) << log.text();
    RangeSet64 set64;
    build_ranges64(set64, {"xyz"});
    EXPECT_TRUE(log.contains("<4> Invalid filter: \"xyz\": stoull\n")) << log.text();
    // The value parses and the length does not. The warning ends in stoul even for a 64-bit set,
    // which tells the two halves apart.
    build_ranges64(set64, {"1/zz"});
    EXPECT_TRUE(log.contains("<4> Invalid filter: \"1/zz\": stoul\n")) << log.text();
}

TEST(Range, Membership)
{
    RangeSet32 set;
    // Leaves 1000 to 17FF and 1801 to 1FFF; the checks probe both outer edges and the hole.
    build_ranges32(set, {"0x1000/20", "!0x1800"});
    EXPECT_TRUE(set.contains(0x1000));
    EXPECT_TRUE(set.contains(0x17FF));
    EXPECT_FALSE(set.contains(0x1800));
    EXPECT_TRUE(set.contains(0x1FFF));
    EXPECT_FALSE(set.contains(0x2000));
    EXPECT_FALSE(set.contains(0xFFF));
    RangeSet32 empty;
    build_ranges32(empty, {});
    EXPECT_FALSE(empty.contains(0));
}

TEST(Range, ParseFields)
{
    auto r = parse_range32("!0x1000/20");
    // The parser only flags the exclusion: first and last hold the range as written, not its
    // complement.
    EXPECT_TRUE(r.excluded);
    EXPECT_EQ(r.first, 0x1000u);
    EXPECT_EQ(r.last, 0x1FFFu);
    // Here the exception reaches the caller, whereas build_ranges32 turns the same entry into a
    // warning and an empty set.
    EXPECT_THROW(parse_range32("!"), std::invalid_argument);
    EXPECT_THROW(parse_range32("4294967296"), std::out_of_range);
    EXPECT_EQ(parse_range64("4294967296").first, 4294967296ull);
}
