// The wire bytes of reference messages, produced by both bindings from the same content.
#include "protos/common-downlink.pb-c.h"
#include "protos/common-downlink.pb.h"
#include "protos/common-time.pb-c.h"
#include "protos/common-time.pb.h"
#include "protos/control-beacon.pb-c.h"
#include "protos/control-beacon.pb.h"
#include "protos/control-channel.pb-c.h"
#include "protos/control-channel.pb.h"
#include "protos/control-lbt.pb-c.h"
#include "protos/control-lbt.pb.h"
#include "protos/control-rpc.pb-c.h"
#include "protos/control-rpc.pb.h"
#include "protos/control-scan.pb-c.h"
#include "protos/control-scan.pb.h"
#include "protos/control-statistic.pb-c.h"
#include "protos/control-statistic.pb.h"
#include "protos/downlink-container.pb-c.h"
#include "protos/downlink-container.pb.h"
#include "protos/uplink-container.pb-c.h"
#include "protos/uplink-container.pb.h"

#include "wire.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Build = std::function<std::string()>;

// Each entry ties one expected byte string to two builders that make the same message, one per
// binding. The parameterized test at the end runs once per entry, calls the builders and compares
// their output with the expected hex, so a failure tells which binding departs from the reference.
// The entries concentrate on what is easily lost between bindings: field presence, defaults, oneof
// selection and the encoding of negative numbers. The entry name also becomes the test name, so it
// has to stay unique after example_name has rewritten it.
struct Example {
  const char *name;
  const char *bytes;  // expected, in hex
  Build cpp;          // class binding
  Build c;            // plain-function binding; empty where it cannot leave a required field out
};

// The partial variant skips the check for missing required fields. The entry with an empty scan
// member depends on it, because it serialises a message whose required fields were left unset.
std::string cpp_bytes(const google::protobuf::MessageLite &m) { return m.SerializePartialAsString(); }
// Takes the address of any generated protobuf-c struct. The cast holds because each such struct
// starts with its ProtobufCMessage base, so pass the struct's own address and not a pointer to a
// pointer.
std::string c_bytes(const void *m) { return wire::pack(static_cast<const ProtobufCMessage *>(m)); }

// Wraps the text without copying it, so the text must outlive the message; string literals do. The
// length comes from strlen and ends at the first zero byte. The const_cast only satisfies the
// struct's type, since packing reads the data and nothing here frees it.
ProtobufCBinaryData c_data(const char *text)
{
  return ProtobufCBinaryData{strlen(text), reinterpret_cast<uint8_t *>(const_cast<char *>(text))};
}

const Example examples[] = {
  {"gps time", "08 02 10 64",
   [] {
     proto::time::Time t;
     t.set_format(proto::time::Time::GPS_TIME);
     // Expected bytes: 08 is field 1 as varint (1 * 8 + 0), 02 the format, 10 is field 2 as
     // varint, and 64 is 100 in hex.
     t.set_time(100);
     return cpp_bytes(t);
   },
   [] {
     Proto__Time__Time t = PROTO__TIME__TIME__INIT;
     t.format = PROTO__TIME__TIME__TIME_FORMAT__GPS_TIME;
     t.time = 100;
     return c_bytes(&t);
   }},
  {"negative time takes a ten-byte varint", "08 00 10 ff ff ff ff ff ff ff ff ff 01",
   [] {
     proto::time::Time t;
     t.set_format(proto::time::Time::UNIX_TIME);
     // A negative value is sign-extended to 64 bits before it is split into groups of 7. Ten
     // groups are needed: nine ff bytes and a final 01 for the last bit.
     t.set_time(-1);
     return cpp_bytes(t);
   },
   [] {
     Proto__Time__Time t = PROTO__TIME__TIME__INIT;
     t.time = -1;
     return c_bytes(&t);
   }},
  {"started event", "1a 04 0a 02 08 03",
   [] {
     proto::uplink::Container c;
     c.mutable_event()->mutable_system()->set_event(proto::event::System::STARTED);
     return cpp_bytes(c);
   },
   [] {
     Proto__Event__System s = PROTO__EVENT__SYSTEM__INIT;
     s.event = PROTO__EVENT__SYSTEM__EVENT__STARTED;
     Proto__Event__Uplink e = PROTO__EVENT__UPLINK__INIT;
     // Unlike the class binding, the struct needs both the case and the pointer, and the case
     // decides which member is packed. The nested messages are locals linked by pointer, so they
     // must stay alive until c_bytes has returned the bytes.
     e.events_case = PROTO__EVENT__UPLINK__EVENTS_SYSTEM;
     e.system = &s;
     Proto__Uplink__Container c = PROTO__UPLINK__CONTAINER__INIT;
     c.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_EVENT;
     c.event = &e;
     return c_bytes(&c);
   }},
  {"transmitted event", "1a 08 12 06 08 01 10 02 18 00",
   [] {
     proto::uplink::Container c;
     auto *t = c.mutable_event()->mutable_transmission();
     t->set_message_id(1);
     t->set_transmission_id(2);
     // TRANSMITTED is 0 but still written, as the closing 18 00. The C builder reaches the same
     // bytes without an assignment, because a required field is packed with whatever value the
     // initialiser gave it.
     t->set_status(proto::event::Transmission::TRANSMITTED);
     return cpp_bytes(c);
   },
   [] {
     Proto__Event__Transmission t = PROTO__EVENT__TRANSMISSION__INIT;
     t.message_id = 1;
     t.transmission_id = 2;
     Proto__Event__Uplink e = PROTO__EVENT__UPLINK__INIT;
     e.events_case = PROTO__EVENT__UPLINK__EVENTS_TRANSMISSION;
     e.transmission = &t;
     Proto__Uplink__Container c = PROTO__UPLINK__CONTAINER__INIT;
     c.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_EVENT;
     c.event = &e;
     return c_bytes(&c);
   }},
  {"empty event member", "1a 00",
   [] {
     proto::uplink::Container c;
     // Calling the mutable accessor is enough to select the oneof member. The member has no
     // content, so the wire holds its key and a length of 0.
     c.mutable_event();
     return cpp_bytes(c);
   },
   [] {
     Proto__Event__Uplink e = PROTO__EVENT__UPLINK__INIT;
     Proto__Uplink__Container c = PROTO__UPLINK__CONTAINER__INIT;
     c.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_EVENT;
     c.event = &e;
     return c_bytes(&c);
   }},
  {"empty scan member", "22 00",
   [] {
     proto::uplink::Container c;
     // There is no C counterpart: a struct has no way to mark a required field as unset and would
     // write it with its initial value.
     c.mutable_scan();
     return cpp_bytes(c);
   },
   nullptr},
  {"lora uplink with message id 0", "0a 02 08 00",
   [] {
     proto::uplink::Container c;
     c.mutable_lora()->set_message_id(0);
     return cpp_bytes(c);
   },
   [] {
     Proto__Lora__Uplink u = PROTO__LORA__UPLINK__INIT;
     Proto__Uplink__Container c = PROTO__UPLINK__CONTAINER__INIT;
     c.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_LORA;
     c.lora = &u;
     return c_bytes(&c);
   }},
  {"empty uplink container", "",
   [] { return cpp_bytes(proto::uplink::Container()); },
   [] {
     Proto__Uplink__Container c = PROTO__UPLINK__CONTAINER__INIT;
     return c_bytes(&c);
   }},
  {"empty downlink container", "",
   [] { return cpp_bytes(proto::downlink::Container()); },
   [] {
     Proto__Downlink__Container c = PROTO__DOWNLINK__CONTAINER__INIT;
     return c_bytes(&c);
   }},
  {"get_version request", "0a 0b 67 65 74 5f 76 65 72 73 69 6f 6e",
   [] {
     proto::control::Request r;
     r.set_service("get_version");
     return cpp_bytes(r);
   },
   [] {
     Proto__Control__Request r = PROTO__CONTROL__REQUEST__INIT;
     // The struct member is a non-const char pointer, so the literal needs a cast. Packing only
     // reads it, and the struct is never passed to a free function, which would try to release the
     // literal.
     r.service = const_cast<char *>("get_version");
     return c_bytes(&r);
   }},
  {"NOT_IMPLEMENTED reply", "08 03",
   [] {
     proto::control::Reply r;
     r.set_status(proto::control::Reply::NOT_IMPLEMENTED);
     return cpp_bytes(r);
   },
   [] {
     Proto__Control__Reply r = PROTO__CONTROL__REPLY__INIT;
     r.status = PROTO__CONTROL__REPLY__STATUS__NOT_IMPLEMENTED;
     return c_bytes(&r);
   }},
  {"OK reply without payload", "08 00",
   [] {
     proto::control::Reply r;
     r.set_status(proto::control::Reply::OK);
     return cpp_bytes(r);
   },
   [] {
     Proto__Control__Reply r = PROTO__CONTROL__REPLY__INIT;
     return c_bytes(&r);
   }},
  {"scan status without receivers", "",
   [] { return cpp_bytes(proto::scan::StatusReply()); },
   [] {
     Proto__Scan__StatusReply r = PROTO__SCAN__STATUS_REPLY__INIT;
     return c_bytes(&r);
   }},
  {"statistic holds the last value kind set", "0a 01 78 2a 01 79",
   [] {
     proto::statistic::Reply_Statistic s;
     s.set_name("x");
     // This value is replaced by the next call, since both setters belong to one oneof. Only field
     // 5 with "y" (2a 01 79) follows the name on the wire. The C struct has a single case to set,
     // so its builder states the final member directly.
     s.set_unsigned_int(1);
     s.set_string("y");
     return cpp_bytes(s);
   },
   [] {
     Proto__Statistic__Reply__Statistic s = PROTO__STATISTIC__REPLY__STATISTIC__INIT;
     s.name = const_cast<char *>("x");
     s.statistics_case = PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_STRING;
     s.string = const_cast<char *>("y");
     return c_bytes(&s);
   }},
  {"negative lbt rssi target", "08 01 10 b0 ff ff ff ff ff ff ff ff 01",
   [] {
     proto::lbt::Request r;
     r.set_lbt_enable(true);
     // The low 7 bits of -80 are 0x30, which becomes b0 with the continuation bit. The remaining
     // sign bits give eight ff bytes and a final 01, ten bytes in all.
     r.set_lbt_rssi_target(-80);
     return cpp_bytes(r);
   },
   [] {
     Proto__Lbt__Request r = PROTO__LBT__REQUEST__INIT;
     r.lbt_enable = 1;
     r.lbt_rssi_target = -80;
     return c_bytes(&r);
   }},
  {"empty channel plan", "",
   [] { return cpp_bytes(proto::channel::Request()); },
   [] {
     Proto__Channel__Request r = PROTO__CHANNEL__REQUEST__INIT;
     return c_bytes(&r);
   }},
  {"explicit normal polarization is written", "08 00 10 01 18 00 28 00",
   [] {
     proto::channel::Channel ch;
     ch.set_modulation(proto::channel::LoRa);
     ch.set_central_frequency(1);
     ch.set_bandwidth(proto::lora::BW_125K);
     ch.set_polarization(proto::channel::normal);
     return cpp_bytes(ch);
   },
   [] {
     Proto__Channel__Channel ch = PROTO__CHANNEL__CHANNEL__INIT;
     ch.central_frequency = 1;
     // An optional scalar is packed only when its has_ flag is set. The enum value here is 0, so
     // without the flag the closing 28 00 would be missing. Modulation and bandwidth are required
     // and go out with their initial 0.
     ch.has_polarization = 1;
     ch.polarization = PROTO__CHANNEL__POLARIZATION__normal;
     return c_bytes(&ch);
   }},
  {"beacon period 0 is present on the wire", "08 01 10 01 18 00 20 01 28 09 38 00",
   [] {
     proto::beacon::Request r;
     r.set_beacon_freq_hz(1);
     r.set_beacon_freq_nb(1);
     r.set_beacon_freq_step(0);
     r.set_beacon_enable(true);
     r.set_beacon_sf(9);
     r.set_beacon_period(0);
     return cpp_bytes(r);
   },
   [] {
     Proto__Beacon__Request r = PROTO__BEACON__REQUEST__INIT;
     r.beacon_freq_hz = 1;
     r.beacon_freq_nb = 1;
     r.beacon_enable = 1;
     r.beacon_sf = 9;
     // Only the presence flag is set; the period itself keeps its initial 0 and is written as 38
     // 00. The frequency step, also 0, needs no flag because it is required.
     r.has_beacon_period = 1;
     return c_bytes(&r);
   }},
  {"fsk data with payload only keeps the default bitrate off the wire", "0a 03 61 62 63",
   [] {
     proto::gfsk::Uplink_Data d;
     d.set_payload("abc");
     return cpp_bytes(d);
   },
   [] {
     Proto__Gfsk__Uplink__Data d = PROTO__GFSK__UPLINK__DATA__INIT;
     d.payload = c_data("abc");
     return c_bytes(&d);
   }},
  {"fsk bitrate 50000 set explicitly", "0a 00 28 d0 86 03",
   [] {
     proto::gfsk::Uplink_Data d;
     d.set_payload("");
     // Setting a field to its default still marks it present, so it is written. 50000 splits into
     // the 7-bit groups 0x50, 0x06 and 0x03, lowest first, which gives d0 86 03.
     d.set_bitrate(50000);
     return cpp_bytes(d);
   },
   [] {
     Proto__Gfsk__Uplink__Data d = PROTO__GFSK__UPLINK__DATA__INIT;
     // The initialiser already holds the schema default of 50000, so the flag alone puts that
     // number on the wire. The preceding entry leaves the flag clear and therefore writes no
     // bitrate.
     d.has_bitrate = 1;
     return c_bytes(&d);
   }},
  {"fsk bandwidth 7.8 kHz", "0a 00 20 03",
   [] {
     proto::gfsk::Uplink_Data d;
     d.set_payload("");
     d.set_bandwidth(proto::gfsk::BW_7K8);
     return cpp_bytes(d);
   },
   [] {
     Proto__Gfsk__Uplink__Data d = PROTO__GFSK__UPLINK__DATA__INIT;
     d.has_bandwidth = 1;
     d.bandwidth = PROTO__GFSK__BANDWIDTH__BW_7K8;
     return c_bytes(&d);
   }},
  {"negative frequency offset of a localization", "28 ff ff ff ff ff ff ff ff ff 01",
   [] {
     proto::lora::Uplink_Radio_Localization l;
     l.set_frequency_offset(-1);
     return cpp_bytes(l);
   },
   [] {
     Proto__Lora__Uplink__Radio__Localization l = PROTO__LORA__UPLINK__RADIO__LOCALIZATION__INIT;
     l.has_frequency_offset = 1;
     l.frequency_offset = -1;
     return c_bytes(&l);
   }},
  {"scan sample of -100 dBm", "0d 00 00 c8 c2",
   [] {
     proto::scan::Uplink_SingleScan s;
     // Key 0d is field 1 with wire type 5, a fixed 4-byte value. -100.0f has the bit pattern
     // 0xC2C80000 and is sent lowest byte first.
     s.set_rssi(-100.0f);
     return cpp_bytes(s);
   },
   [] {
     Proto__Scan__Uplink__SingleScan s = PROTO__SCAN__UPLINK__SINGLE_SCAN__INIT;
     s.rssi = -100.0f;
     return c_bytes(&s);
   }},
  {"lora downlink leaves unset defaults off the wire", "0a 06 08 01 12 00 18 01",
   [] {
     proto::downlink::Container c;
     auto *d = c.mutable_lora();
     d->set_message_id(1);
     d->set_payload("");
     d->set_required_transmissions(1);
     return cpp_bytes(c);
   },
   [] {
     Proto__Lora__Downlink d = PROTO__LORA__DOWNLINK__INIT;
     d.message_id = 1;
     d.required_transmissions = 1;
     Proto__Downlink__Container c = PROTO__DOWNLINK__CONTAINER__INIT;
     c.messages_case = PROTO__DOWNLINK__CONTAINER__MESSAGES_LORA;
     c.lora = &d;
     return c_bytes(&c);
   }},
  {"lora downlink with preamble 8 set explicitly", "08 01 12 00 18 01 20 08",
   [] {
     proto::lora::Downlink d;
     d.set_message_id(1);
     d.set_payload("");
     d.set_required_transmissions(1);
     d.set_preamble(8);
     return cpp_bytes(d);
   },
   [] {
     Proto__Lora__Downlink d = PROTO__LORA__DOWNLINK__INIT;
     d.message_id = 1;
     d.required_transmissions = 1;
     // Assigning the preamble alone would not write it; the flag is what adds 20 08 to the bytes
     // of the preceding entry's inner message.
     d.has_preamble = 1;
     d.preamble = 8;
     return c_bytes(&d);
   }},
  {"timing at a counter value", "08 01 10 01 18 e8 07",
   [] {
     proto::downlink::Timing t;
     t.set_transmission_id(1);
     t.set_priority(1);
     t.set_counter(1000);
     return cpp_bytes(t);
   },
   [] {
     Proto__Downlink__Timing t = PROTO__DOWNLINK__TIMING__INIT;
     t.transmission_id = 1;
     t.priority = 1;
     // The case must name the member assigned on the next line. With it, 1000 is written under
     // field 3 as e8 07: the low 7 bits are 0x68, and 1000 / 128 leaves 7.
     t.timing_case = PROTO__DOWNLINK__TIMING__TIMING_COUNTER;
     t.counter = 1000;
     return c_bytes(&t);
   }},
};

class Bytes : public testing::TestWithParam<Example> {};

TEST_P(Bytes, BothBindingsWriteTheReferenceBytes)
{
  const Example &e = GetParam();
  // Both sides of the comparisons go through to_hex, so the spacing used in the table does not
  // matter and a mismatch prints as readable hex.
  const std::string expected = wire::from_hex(e.bytes);
  EXPECT_EQ(wire::to_hex(e.cpp()), wire::to_hex(expected)) << "class binding";
  // An entry with nullptr holds an empty std::function, which tests false here; calling it would
  // throw.
  if (e.c) {
    EXPECT_EQ(wire::to_hex(e.c()), wire::to_hex(expected)) << "plain-function binding";
  }
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so every other
// character turns into an underscore: "fsk bandwidth 7.8 kHz" becomes "fsk_bandwidth_7_8_kHz". Two
// entries that differ only in such characters would collide. The cast matters because isalnum is
// undefined for negative char values.
std::string example_name(const testing::TestParamInfo<Example> &info)
{
  std::string name;
  for (const char *p = info.param.name; *p; p++)
    name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Examples, Bytes, testing::ValuesIn(examples), example_name);

} // namespace
