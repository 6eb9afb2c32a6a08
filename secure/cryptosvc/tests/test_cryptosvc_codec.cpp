// The command codec: parameter arrays walked and checked, typed reads, integers, the room of a
// response, and parameter lists; against fixed bytes.
#include "cryptosvc_test.h"
#include "ose_tlv.h"
#include "secure_stubs.h"

#include <gtest/gtest.h>

using cryptosvc_test::Bytes;

namespace {

// Lays out one parameter as it travels: one byte of type, four of length, then the payload, so n
// bytes of payload take 5 + n. param(2, {1, 2, 3}) is 8 bytes long. The sizes expected below rest
// on this layout.
Bytes param(uint8_t type, const Bytes &payload)
{
    Bytes b{type};
    cryptosvc_test::put32(b, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ArrayCase {
    const char *what;
    Bytes buffer;
    size_t nb_params;
    int expected;
    const char *logged; // "" when nothing is logged
};

// With 3 parameters in 10 bytes the headers alone, 3 * 5 bytes, do not fit, so nothing needs to be
// walked. With 11 + 4 = 15 bytes that check just passes, and the walk itself has to stop at the
// second header, where 4 bytes are left. The last row's message shows the product 4294967295 * 5
// unwrapped, so it must be taken in more than 32 bits.
const ArrayCase array_cases[] = {
    {"empty array", {}, 0, 0, ""},
    {"count without bytes", {}, 1, 22, "There are 1 parameters while the buffer size is 0"},
    {"bytes without count", {1, 0, 0, 0, 0}, 0, 22, "There are 0 parameters while the buffer size is 5"},
    {"one parameter of length 0", param(2, {}), 1, 0, ""},
    {"two parameters exactly", param(1, Bytes(8, 7)) + param(2, {1, 2, 3}), 2, 0, ""},
    {"four stray bytes behind the last", param(2, {1, 2, 3}) + Bytes{9, 9, 9, 9}, 1, 22,
     "Provided buffer size (12) does not match the computed one (8)"},
    {"four bytes where a header is expected", param(2, {1, 2, 3, 4, 5, 6}) + Bytes{9, 9, 9, 9}, 3, 22,
     "Parameter header overflows the buffer (4 bytes remaining)"},
    {"payload longer than the buffer", Bytes{2, 0xFF, 0xFF, 0xFF, 0xFF, 1}, 1, 22,
     "Parameter payload (4294967295 bytes) overflows the buffer (1 bytes remaining)"},
    {"more parameters than headers fit", param(2, {1, 2, 3, 4, 5}), 3, 22,
     "Invalid buffer size (10, expected at least 15)"},
    {"count of 2^32 - 1", param(2, {}), 0xFFFFFFFF, 22, "Invalid buffer size (5, expected at least 21474836475)"},
};

class ParameterArray : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(ParameterArray, IsCheckedAsAWhole)
{
    const ArrayCase &c = GetParam();
    secure_stubs::clear_console();
    EXPECT_EQ(ose_tlv_check_params_buf(c.buffer.data(), c.nb_params, c.buffer.size()), c.expected);
    // A message is searched for as a part of the console's text, so what stands around it is free
    // to change; a row without one demands that the console stays empty.
    if (*c.logged) {
        EXPECT_NE(secure_stubs::console().find(c.logged), std::string::npos) << secure_stubs::console();
    } else {
        EXPECT_EQ(secure_stubs::console(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParameterArray, ::testing::ValuesIn(array_cases));

TEST(ParameterArray, ShortArrayStillGivesItsFirstParameters)
{
    // 13 + 8 bytes of parameters and 2 stray ones: the walk ends at 21 while the buffer has 23, so
    // the check of the whole array fails.
    Bytes buffer = param(1, Bytes(8, 7)) + param(2, {1, 2, 3}) + Bytes{0, 0};
    EXPECT_EQ(ose_tlv_check_params_buf(buffer.data(), 2, buffer.size()), 22);
    const uint8_t *payload;
    uint32_t length;
    EXPECT_EQ(ose_tlv_get_param(&payload, &length, 0, 1, buffer.data(), 2, buffer.size()), 0);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(payload, buffer.data() + 5) << "a reference into the array, not a copy";
    EXPECT_EQ(ose_tlv_get_param(&payload, &length, 1, 2, buffer.data(), 2, buffer.size()), 22)
        << "the last parameter must end the array";
    // Both outputs are reset on refusal; the values of the successful read before it would
    // otherwise still be there for a caller who ignores the result.
    EXPECT_EQ(payload, nullptr);
    EXPECT_EQ(length, 0u);
}

struct GetCase {
    const char *what;
    size_t index;
    uint8_t type;
    int expected;
    uint32_t length;
    const char *logged;
};

const GetCase get_cases[] = {
    {"handle", 0, 1, 0, 8, ""},
    {"data of length 0", 1, 2, 0, 0, ""},
    {"wrong type", 0, 2, 22, 0, "Expected tag (0x02) does not match parameter #0 one (0x01)"},
    {"index past the count", 2, 2, 22, 0, "Requested an invalid parameter position (2), the array holds 2 parameters"},
};

class TypedParameter : public ::testing::TestWithParam<GetCase> {};

TEST_P(TypedParameter, IsReadByIndexAndType)
{
    const GetCase &c = GetParam();
    Bytes buffer = param(1, Bytes(8, 7)) + param(2, {});
    secure_stubs::clear_console();
    const uint8_t *payload;
    // Starts at a value that no row expects, so the rows with length 0 show that the function
    // writes it, on success and on refusal.
    uint32_t length = 99;
    EXPECT_EQ(ose_tlv_get_param(&payload, &length, c.index, c.type, buffer.data(), 2, buffer.size()), c.expected);
    EXPECT_EQ(length, c.length);
    if (*c.logged) {
        EXPECT_NE(secure_stubs::console().find(c.logged), std::string::npos) << secure_stubs::console();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TypedParameter, ::testing::ValuesIn(get_cases));

struct IntCase {
    int32_t value;
    uint8_t type;
    uint32_t magnitude;
    bool readable;
};

// The type carries the sign: 5 for zero and above, 6 below zero, with the absolute value as
// payload. -1 travels as type 6 and 1. INT32_MIN has the magnitude 2147483648, one more than an
// int32_t can hold as a positive number; it is written, but the reader answers 22.
const IntCase int_cases[] = {
    {0, 5, 0, true},
    {1, 5, 1, true},
    {-1, 6, 1, true},
    {2147483647, 5, 0x7FFFFFFF, true},
    {-2147483647, 6, 0x7FFFFFFF, true},
    {INT32_MIN, 6, 0x80000000, false},
};

class Integer : public ::testing::TestWithParam<IntCase> {};

TEST_P(Integer, TravelsAsSignAndMagnitude)
{
    const IntCase &c = GetParam();
    Bytes area(64, 0);
    Bytes cmd = cryptosvc_test::Command(1, 0x21, 9).wire();
    ASSERT_EQ(ose_tlv_prepare_empty_response(area.data(), cmd.data()), 0);
    ASSERT_EQ(ose_tlv_add_int_to_resp_params(area.data(), area.size(), c.value), 0);
    EXPECT_EQ(area[20], c.type);
    EXPECT_EQ(cryptosvc_test::get32(&area[21]), 4u);
    EXPECT_EQ(cryptosvc_test::get32(&area[25]), c.magnitude);
    int32_t read = 12345;
    EXPECT_EQ(ose_tlv_get_int_param_value(&area[25], 4, area[20], &read), c.readable ? 0 : 22);
    if (c.readable) {
        EXPECT_EQ(read, c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Integer, ::testing::ValuesIn(int_cases));

TEST(Integer, ReaderRefusesOtherSizesAndTypes)
{
    // Five bytes long, so that the call with length 5 stays inside the array. The first two calls
    // are wrong in the length alone, the third in the type alone.
    uint8_t payload[5] = {1, 0, 0, 0, 0};
    int32_t value;
    EXPECT_EQ(ose_tlv_get_int_param_value(payload, 3, 5, &value), 22);
    EXPECT_EQ(ose_tlv_get_int_param_value(payload, 5, 5, &value), 22);
    EXPECT_EQ(ose_tlv_get_int_param_value(payload, 4, 2, &value), 22);
}

struct RoomCase {
    size_t area_size;
    size_t length;
    int expected;
};

// Header 20 bytes, parameter header 5: a payload of n fits in 25 + n bytes.
const RoomCase room_cases[] = {
    {20, 0, 22}, {24, 0, 22}, {25, 0, 0}, {25, 1, 22}, {26, 1, 0}, {4096, 4071, 0}, {4096, 4072, 22},
    {4096, 0xFFFFFFFFull, 22},
};

class ResponseRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(ResponseRoom, BoundsEveryAddedParameter)
{
    const RoomCase &c = GetParam();
    // The 16 bytes behind the stated size act as a guard: the function is told of area_size only,
    // and a write past it would change their 0xEE.
    Bytes area(c.area_size + 16, 0xEE);
    Bytes cmd = cryptosvc_test::Command(3, 0, 11).wire();
    ASSERT_EQ(ose_tlv_prepare_empty_response(area.data(), cmd.data()), 0);
    // The buffer is capped so that the row with length 0xFFFFFFFF needs no 4 GiB. That row still
    // passes the full length, so the refusal has to come before the payload is copied.
    Bytes payload(std::min<size_t>(c.length, 8192), 0x11);
    EXPECT_EQ(ose_tlv_add_param_to_resp(area.data(), c.area_size, payload.data(), c.length, 2), c.expected);
    for (size_t i = c.area_size; i < area.size(); ++i)
        ASSERT_EQ(area[i], 0xEE) << "written behind the area at " << i;
    // Offset 12 of the response header holds the number of parameters. It must stay 0 after a
    // refusal, or a client would look for a parameter that was not written.
    EXPECT_EQ(cryptosvc_test::get32(&area[12]), c.expected == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResponseRoom, ::testing::ValuesIn(room_cases));

TEST(ResponseRoom, RefusalNamesTheLargestThatFits)
{
    Bytes area(40, 0);
    Bytes cmd = cryptosvc_test::Command(3, 0, 11).wire();
    ose_tlv_prepare_empty_response(area.data(), cmd.data());
    uint8_t payload[16] = {};
    secure_stubs::clear_console();
    EXPECT_EQ(ose_tlv_add_param_to_resp(area.data(), area.size(), payload, 16, 2), 22);
    EXPECT_NE(secure_stubs::console().find("too large (16 byte(s), expected at most 15 byte(s))"), std::string::npos)
        << secure_stubs::console();
}

TEST(ParameterList, FollowsTheCommandAndRefusesEmptyPayloads)
{
    Bytes good = cryptosvc_test::Command(1, 0x21, 9).handle(Bytes(8, 1)).integer(3).integer(64).wire();
    ose_tlv_param *list = nullptr;
    ASSERT_EQ(ose_tlv_add_cmd_params_to_list(good.data(), &list), 0);
    int32_t values[2];
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    ASSERT_NE(list->next->next, nullptr);
    EXPECT_EQ(list->type, 1u);
    EXPECT_EQ(ose_tlv_get_int_from_param_desc(list->next, &values[0]), 0);
    EXPECT_EQ(ose_tlv_get_int_from_param_desc(list->next->next, &values[1]), 0);
    EXPECT_EQ(values[0], 3);
    EXPECT_EQ(values[1], 64);

    Bytes area(128, 0);
    ASSERT_EQ(ose_tlv_prepare_resp_from_param_list(area.data(), good.data(), area.size(), list), 0);
    // Both ranges start at the field with the size of the parameters, at 16 in the response and 12
    // in the command. The handle takes 13 bytes and the integers 9 each, so 4 + 31 bytes are
    // compared.
    EXPECT_EQ(Bytes(area.begin() + 16, area.begin() + 20 + cryptosvc_test::get32(&area[16])),
              Bytes(good.begin() + 12, good.end()))
        << "the same parameters, behind the response's longer header";
    ose_tlv_free_param_list(&list);
    EXPECT_EQ(list, nullptr);

    // An empty payload passes the check of an array but not the building of a list. The handle in
    // front of it is good, so a node may exist already when the failure comes, and it must go too.
    Bytes empty = cryptosvc_test::Command(1, 0x21, 9).handle(Bytes(8, 1)).data({}).wire();
    EXPECT_EQ(ose_tlv_add_cmd_params_to_list(empty.data(), &list), 200);
    EXPECT_EQ(list, nullptr) << "nothing kept of a failed list";
}

struct Uint32Case {
    uint64_t value;
    int expected;
};

TEST(ParameterList, WideUnsignedValuesMustFit32Bits)
{
    const Uint32Case cases[] = {{0x0000000100000000ull, 22}, {0x00000000FFFFFFFFull, 0}};
    for (const auto &c : cases) {
        // Lowest byte first: 2^32 becomes 0, 0, 0, 0, 1, 0, 0, 0 and is refused for its fifth
        // byte.
        uint8_t le[8];
        for (int i = 0; i < 8; ++i)
            le[i] = static_cast<uint8_t>(c.value >> (8 * i));
        ose_tlv_param *list = nullptr;
        EXPECT_EQ(ose_tlv_add_pos_uint32_to_param_list(&list, le, sizeof le), c.expected);
        if (c.expected == 0) {
            int32_t v;
            EXPECT_EQ(list->type, 5u);
            EXPECT_EQ(ose_tlv_get_int_from_param_desc(list, &v), 200) << "4294967295 does not fit an int";
        }
        ose_tlv_free_param_list(&list);
    }
}

TEST(CommandBuilding, AddsWithinTheArea)
{
    // Room for the 16-byte command header and one parameter of 4 bytes, with nothing left over.
    // The last call asks for an empty parameter and is still refused, since its header alone takes
    // 5 bytes.
    Bytes area(16 + 5 + 4, 0);
    Bytes header = cryptosvc_test::Command(2, 1, 1).wire();
    std::copy(header.begin(), header.end(), area.begin());
    uint8_t payload[4] = {1, 2, 3, 4};
    EXPECT_EQ(ose_tlv_add_param_to_cmd(area.data(), area.size(), payload, 4, 2), 0);
    EXPECT_EQ(ose_tlv_check_cmd_params(area.data()), 0);
    EXPECT_EQ(ose_tlv_add_param_to_cmd(area.data(), area.size(), payload, 0, 2), 22);
}

}  // namespace
