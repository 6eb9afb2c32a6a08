// The schema as the two bindings see it: subscription prefixes, enum numbers outside their enum,
// defaults, parsing of what peers may send, strings, and the registration of the 22 schema files.
#include "protos/common-downlink.pb-c.h"
#include "protos/control-channel.pb-c.h"
#include "protos/control-channel.pb.h"
#include "protos/control-rpc.pb.h"
#include "protos/control-scan.pb-c.h"
#include "protos/control-scan.pb.h"
#include "protos/control-statistic.pb-c.h"
#include "protos/control-statistic.pb.h"
#include "protos/downlink-container.pb-c.h"
#include "protos/downlink-container.pb.h"
#include "protos/radioapi.h"
#include "protos/uplink-container.pb-c.h"
#include "protos/uplink-container.pb.h"

#include "wire.h"
#include "gwtest/log_capture.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

using google::protobuf::Message;

// One row gives the same uplink built twice: set_cpp fills the class container, c_bytes packs the
// protobuf-c one, and the test demands identical bytes. Both event rows share prefix and member,
// because system and transmission are alternatives inside the event member and do not show in the
// container's first byte.
struct PrefixCase {
  const char *kind;
  // The key byte protobuf writes first: the field number shifted left by three, plus wire type 2
  // for a nested message. Member 1 gives 0x0a and member 3 gives 0x1a.
  uint8_t prefix;
  // Field number of the oneof member. It is compared with radioapi_prefix_member and with
  // messages_case(), which use the same numbers.
  int member;
  std::function<void(proto::uplink::Container &)> set_cpp;
  std::function<std::string()> c_bytes;  // container packed by protobuf-c with a zero member
};

// The template only spares the callers a cast: nothing checks that T fits the case, so each caller
// must pass the struct that belongs to its case. The member is borrowed and packed before the
// return, so the locals of the lambdas below live long enough.
template <typename T> std::string pack_c_container(Proto__Uplink__Container__MessagesCase which, T *member)
{
  Proto__Uplink__Container c = PROTO__UPLINK__CONTAINER__INIT;
  // The case and the pointer have to agree. protobuf-c looks at messages_case to find the member,
  // so a pointer without its case would pack to nothing.
  c.messages_case = which;
  switch (which) {
  case PROTO__UPLINK__CONTAINER__MESSAGES_LORA: c.lora = reinterpret_cast<Proto__Lora__Uplink *>(member); break;
  case PROTO__UPLINK__CONTAINER__MESSAGES_GFSK: c.gfsk = reinterpret_cast<Proto__Gfsk__Uplink *>(member); break;
  case PROTO__UPLINK__CONTAINER__MESSAGES_EVENT: c.event = reinterpret_cast<Proto__Event__Uplink *>(member); break;
  case PROTO__UPLINK__CONTAINER__MESSAGES_SCAN: c.scan = reinterpret_cast<Proto__Scan__Uplink *>(member); break;
  default: break;
  }
  return wire::pack(&c.base);
}

// Required fields go on the wire even when they are zero. The C side gets them from its INIT
// macro, while the class binding tells unset from zero, so its lambdas set each required field to
// 0 explicitly.
const PrefixCase prefix_cases[] = {
  {"lora", RADIOAPI_PREFIX_LORA, 1, [](proto::uplink::Container &c) { c.mutable_lora()->set_message_id(0); },
   [] {
     Proto__Lora__Uplink u = PROTO__LORA__UPLINK__INIT;
     return pack_c_container(PROTO__UPLINK__CONTAINER__MESSAGES_LORA, &u);
   }},
  {"gfsk", RADIOAPI_PREFIX_GFSK, 2, [](proto::uplink::Container &c) { c.mutable_gfsk()->set_message_id(0); },
   [] {
     Proto__Gfsk__Uplink u = PROTO__GFSK__UPLINK__INIT;
     return pack_c_container(PROTO__UPLINK__CONTAINER__MESSAGES_GFSK, &u);
   }},
  {"system event", RADIOAPI_PREFIX_EVENT, 3,
   [](proto::uplink::Container &c) {
     // This must be the event number that PROTO__EVENT__SYSTEM__INIT leaves in the C struct below,
     // or the two byte strings differ.
     c.mutable_event()->mutable_system()->set_event(proto::event::System::CONNECTED);
   },
   [] {
     Proto__Event__System s = PROTO__EVENT__SYSTEM__INIT;
     Proto__Event__Uplink e = PROTO__EVENT__UPLINK__INIT;
     // The event has a oneof of its own, so a second case has to be set here in addition to the
     // one pack_c_container sets on the container.
     e.events_case = PROTO__EVENT__UPLINK__EVENTS_SYSTEM;
     e.system = &s;
     return pack_c_container(PROTO__UPLINK__CONTAINER__MESSAGES_EVENT, &e);
   }},
  {"transmission event", RADIOAPI_PREFIX_EVENT, 3,
   [](proto::uplink::Container &c) {
     auto *t = c.mutable_event()->mutable_transmission();
     t->set_message_id(0);
     t->set_transmission_id(0);
     t->set_status(proto::event::Transmission::TRANSMITTED);
   },
   [] {
     Proto__Event__Transmission t = PROTO__EVENT__TRANSMISSION__INIT;
     Proto__Event__Uplink e = PROTO__EVENT__UPLINK__INIT;
     e.events_case = PROTO__EVENT__UPLINK__EVENTS_TRANSMISSION;
     e.transmission = &t;
     return pack_c_container(PROTO__UPLINK__CONTAINER__MESSAGES_EVENT, &e);
   }},
  {"scan", RADIOAPI_PREFIX_SCAN, 4,
   [](proto::uplink::Container &c) {
     auto *s = c.mutable_scan();
     s->set_receiver_id(0);
     s->set_microseconds(0);
     s->set_base_frequency(0);
   },
   [] {
     Proto__Scan__Uplink s = PROTO__SCAN__UPLINK__INIT;
     return pack_c_container(PROTO__UPLINK__CONTAINER__MESSAGES_SCAN, &s);
   }},
};

TEST(SubscriptionPrefix, EveryKindStartsWithItsKeyByteInBothBindings)
{
  // Every row is checked three ways: equal bytes from both bindings, the expected first byte, and
  // the C bytes read back by the class binding.
  for (const auto &pc : prefix_cases) {
    SCOPED_TRACE(pc.kind);
    proto::uplink::Container c;
    pc.set_cpp(c);
    const std::string cpp = c.SerializeAsString();
    const std::string plain = pc.c_bytes();
    // Comparing hex text instead of raw strings makes a mismatch readable in the test output.
    EXPECT_EQ(wire::to_hex(cpp), wire::to_hex(plain));
    // A key and a length byte are the least a nested member can take. The assertion also guards
    // the access to cpp[0] on the next line.
    ASSERT_GE(cpp.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(cpp[0]), pc.prefix);
    EXPECT_EQ(radioapi_prefix_member(cpp.data(), cpp.size()), pc.member);

    // Crossing over to the other binding shows that the C bytes are a complete message with its
    // required fields, and not merely one with the right first byte.
    proto::uplink::Container back;
    ASSERT_TRUE(back.ParseFromString(plain));
    EXPECT_EQ(back.messages_case(), pc.member);
  }
}

// The container has no required field of its own, so an empty one is complete and packs to zero
// bytes. A reader must therefore be ready for a message without a first byte.
TEST(SubscriptionPrefix, EmptyContainerHasNoBytesAndNoPrefix)
{
  proto::uplink::Container c;
  EXPECT_TRUE(c.IsInitialized());
  EXPECT_EQ(c.SerializeAsString(), "");
  Proto__Uplink__Container pc = PROTO__UPLINK__CONTAINER__INIT;
  EXPECT_EQ(protobuf_c_message_get_packed_size(&pc.base), 0u);
  EXPECT_EQ(radioapi_prefix_member("", 0), 0);
  EXPECT_EQ(radioapi_prefix_member(nullptr, 0), 0);
  // 0x08 is field 1 with wire type 0, a plain number. The field number alone would match the first
  // member, but the wire type does not, so the result is 0.
  EXPECT_EQ(radioapi_prefix_member("\x08", 1), 0);

  ASSERT_TRUE(c.ParseFromString(""));
  EXPECT_EQ(c.messages_case(), proto::uplink::Container::MESSAGES_NOT_SET);
}

TEST(SubscriptionPrefix, LastMemberOnTheWireWins)
{
  proto::uplink::Container c;
  // The bytes hold two members: 0a 02 08 00 is a lora uplink with message_id 0, then 1a 04 opens
  // an event holding 0a 02 08 03, a system event with number 3. In a oneof the later member
  // replaces the earlier one.
  ASSERT_TRUE(c.ParseFromString(wire::from_hex("0a 02 08 00  1a 04 0a 02 08 03")));
  EXPECT_EQ(c.messages_case(), proto::uplink::Container::kEvent);
  EXPECT_EQ(c.event().system().event(), proto::event::System::STARTED);

  // The cast works because a protobuf-c message struct begins with its base, which is what the
  // generic unpack returns.
  auto *pc = reinterpret_cast<Proto__Uplink__Container *>(
    wire::unpack(&proto__uplink__container__descriptor, wire::from_hex("0a 02 08 00  1a 04 0a 02 08 03")));
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(pc->messages_case, PROTO__UPLINK__CONTAINER__MESSAGES_EVENT);
  // wire::unpack uses the default allocator, so the message is released with a null allocator as
  // well.
  proto__uplink__container__free_unpacked(pc, nullptr);
}

// An enum number outside its enum: the class binding keeps it as an unknown field under the
// same number and leaves the field absent; a required field then fails the full parse.
struct EnumCase {
  const char *what;
  // With the descriptor the test can create the message and look up its field by reflection, so
  // one loop serves all types.
  const google::protobuf::Descriptor *type;
  const char *bytes;
  // False where the enum field is required, since dropping its value leaves the message
  // incomplete; true where the field is optional.
  bool parses;        // full parse
  const char *field;  // the enum field that must stay absent
  const char *again = nullptr;  // serialized again, when not the same bytes: unknown fields go last
};

// In the time format row, 08 03 is field 1 with the undefined number 3 and 10 00 is field 2.
// Written again, the known field comes first, giving 10 00 08 03. Rows whose bad field is already
// last need no second string. A negative enum number is sign-extended to 64 bits, which is why -1
// takes ten bytes after its key.
const EnumCase enum_cases[] = {
  {"system event 7", proto::event::System::descriptor(), "08 07", false, "event"},
  {"system event -1", proto::event::System::descriptor(), "08 ff ff ff ff ff ff ff ff ff 01", false, "event"},
  {"system event 14", proto::event::System::descriptor(), "08 0e", false, "event"},
  {"transmission status 13", proto::event::Transmission::descriptor(), "08 01 10 01 18 0d", false, "status"},
  {"time format 3", proto::time::Time::descriptor(), "08 03 10 00", false, "format", "10 00 08 03"},
  {"continuous time format 2", proto::time::AccurateContinuousTime::descriptor(), "08 02 10 00 18 00", false, "format",
   "10 00 18 00 08 02"},
  {"reply status 7", proto::control::Reply::descriptor(), "08 07", false, "status"},
  {"lora configuration spreading factor 6", proto::lora::Downlink_Configuration::descriptor(),
   "08 01 10 01 18 00 20 06", false, "spreading_factor"},
  {"channel modulation 2", proto::channel::Channel::descriptor(), "08 02 10 01 18 00", false, "modulation",
   "10 01 18 00 08 02"},
  {"lora uplink crc 7", proto::lora::Uplink_Data::descriptor(), "0a 00 18 07", true, "crc"},
  {"fsk uplink bandwidth 7", proto::gfsk::Uplink_Data::descriptor(), "0a 00 20 07", true, "bandwidth"},
  {"fsk downlink crc 3", proto::gfsk::Downlink::descriptor(), "08 01 12 00 18 01 30 03", true, "crc"},
};

TEST(EnumOutsideRange, KeptAsUnknownFieldAndWrittenBack)
{
  auto *factory = google::protobuf::MessageFactory::generated_factory();
  for (const auto &ec : enum_cases) {
    SCOPED_TRACE(ec.what);
    const std::string bytes = wire::from_hex(ec.bytes);
    // The prototype belongs to the factory; New() makes a separate message that the test owns.
    std::unique_ptr<Message> m(factory->GetPrototype(ec.type)->New());
    EXPECT_EQ(m->ParseFromString(bytes), ec.parses);

    m->Clear();
    // A partial parse accepts missing required fields, so the content can be examined in the rows
    // whose full parse has just failed too.
    ASSERT_TRUE(m->ParsePartialFromString(bytes));
    const auto *field = ec.type->FindFieldByName(ec.field);
    ASSERT_NE(field, nullptr);
    EXPECT_FALSE(m->GetReflection()->HasField(*m, field));
    // An absent enum field reads as its default. A reader that skips HasField cannot tell a
    // dropped number from a real default value.
    EXPECT_EQ(m->GetReflection()->GetEnum(*m, field), field->default_value_enum());
    const auto &unknown = m->GetReflection()->GetUnknownFields(*m);
    ASSERT_EQ(unknown.field_count(), 1);
    // The number is kept under the field it came from, which is what lets a relay pass on values
    // newer than its own schema.
    EXPECT_EQ(unknown.field(0).number(), field->number());
    // The partial form is needed because a required field may be absent here.
    EXPECT_EQ(wire::to_hex(m->SerializePartialAsString()), ec.again ? ec.again : ec.bytes);
  }
}

TEST(EnumOutsideRange, ContainerWithAnUndefinedEventFailsTheFullParse)
{
  proto::uplink::Container c;
  // Event member, system member, then event number 7, which is undefined. The required field goes
  // missing two levels down, and that is enough to make the whole container incomplete.
  EXPECT_FALSE(c.ParseFromString(wire::from_hex("1a 04 0a 02 08 07")));
  EXPECT_FALSE(c.IsInitialized());
}

// protobuf-c does not check enum numbers: it stores the number as it stands, so a C reader
// checks it against the enum descriptor before use.
TEST(EnumOutsideRange, PlainBindingStoresTheRawNumber)
{
  auto *s = reinterpret_cast<Proto__Event__System *>(
    wire::unpack(&proto__event__system__descriptor, wire::from_hex("08 07")));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(static_cast<int>(s->event), 7);
  // A null result is how a C reader recognises an undefined number. Number 9 is looked up as well
  // because it lies beyond the gap from 5 to 8 and must still be found.
  EXPECT_EQ(protobuf_c_enum_descriptor_get_value(&proto__event__system__event__descriptor, s->event), nullptr);
  EXPECT_NE(protobuf_c_enum_descriptor_get_value(&proto__event__system__event__descriptor, 9), nullptr);
  proto__event__system__free_unpacked(s, nullptr);
}

TEST(Enums, ValidatorsAcceptExactlyTheDefinedNumbers)
{
  // The two lists are samples around the edges of an enum, not complete sets. Only System.Event
  // lists each number from 0 to 13, because it has a gap in the middle.
  struct V {
    const char *name;
    std::function<bool(int)> valid;
    std::vector<int> accepted;
    std::vector<int> refused;
  };
  const V validators[] = {
    {"System.Event", proto::event::System_Event_IsValid, {0, 1, 2, 3, 4, 9, 10, 11, 12, 13}, {-1, 5, 6, 7, 8, 14}},
    {"Transmission.Status", proto::event::Transmission_Status_IsValid, {0, 8, 12}, {-1, 13}},
    {"TimeFormat", proto::time::Time_TimeFormat_IsValid, {0, 1, 2}, {-1, 3}},
    {"ContinuousTimeFormat", proto::time::AccurateContinuousTime_ContinuousTimeFormat_IsValid, {0, 1}, {-1, 2}},
    {"lora Bandwidth", proto::lora::Bandwidth_IsValid, {0, 2}, {-1, 3}},
    {"gfsk Bandwidth", proto::gfsk::Bandwidth_IsValid, {0, 3, 6}, {-1, 7}},
    {"SpreadingFactor", proto::lora::SpreadingFactor_IsValid, {0, 5}, {-1, 6}},
    {"CodingRate", proto::lora::CodingRate_IsValid, {0, 3}, {-1, 4}},
    {"CRCStatus", proto::uplink::CRCStatus_IsValid, {0, 2}, {-1, 3}},
    {"CRCType", proto::gfsk::CRCType_IsValid, {0, 2}, {-1, 3}},
    {"EncodingType", proto::gfsk::EncodingType_IsValid, {0, 2}, {-1, 3}},
    {"Reply.Status", proto::control::Reply_Status_IsValid, {0, 3}, {-1, 4}},
    {"Modulation", proto::channel::Modulation_IsValid, {0, 1}, {-1, 2}},
    {"Polarization", proto::channel::Polarization_IsValid, {0, 1}, {-1, 2}},
  };
  for (const auto &v : validators) {
    for (int n : v.accepted)
      EXPECT_TRUE(v.valid(n)) << v.name << " " << n;
    for (int n : v.refused)
      EXPECT_FALSE(v.valid(n)) << v.name << " " << n;
  }
  // ARRAYSIZE is the highest number plus one, not the count of names. A table indexed by event has
  // 14 slots, of which 5 to 8 belong to no event.
  EXPECT_EQ(proto::event::System::Event_MIN, 0);
  EXPECT_EQ(proto::event::System::Event_MAX, 13);
  EXPECT_EQ(proto::event::System::Event_ARRAYSIZE, 14);
}

TEST(Enums, AliasesPrintThePrimaryNameAndParseEveryName)
{
  // Several names may share one number. Printing gives the primary name, so text written with
  // CR_4_6 comes back as CR_2 after a round trip.
  EXPECT_EQ(proto::lora::CodingRate_Name(proto::lora::CR_4_6), "CR_2");
  EXPECT_EQ(proto::time::Time_TimeFormat_Name(proto::time::Time::GPS_EPOCH_TAI_TIME), "GPS_TIME");
  google::protobuf::TextFormat::Parser parser;
  // The text sets nothing but coding_rate, and a configuration has required fields besides it, so
  // the parser would otherwise refuse each line.
  parser.AllowPartialMessage(true);
  for (const char *name : {"CR_2", "CR_4_6", "CR_2_3"}) {
    proto::lora::Downlink_Configuration c;
    ASSERT_TRUE(parser.ParseFromString(std::string("coding_rate: ") + name, &c)) << name;
    EXPECT_EQ(c.coding_rate(), 1) << name;
  }
  // The same name has different numbers in the two enums. A value must be translated, never cast,
  // when it moves between Time and AccurateContinuousTime.
  EXPECT_EQ(proto::time::Time::TAI_TIME, 1);
  EXPECT_EQ(proto::time::AccurateContinuousTime::TAI_TIME, 0);
}

TEST(Defaults, UnsetFieldsReadTheSchemaDefaultsAndStayOffTheWire)
{
  proto::gfsk::Uplink_Data fsk;
  EXPECT_EQ(fsk.bitrate(), 50000u);
  EXPECT_FALSE(fsk.has_bitrate());
  // Setting another value first proves that Clear() restores the schema default of 50000 and does
  // not leave 1 or fall back to 0.
  fsk.set_bitrate(1);
  fsk.Clear();
  EXPECT_EQ(fsk.bitrate(), 50000u);

  proto::lora::Downlink lora;
  EXPECT_EQ(lora.preamble(), 8u);
  EXPECT_FALSE(lora.crc_enabled());
  // add_configurations() appends an element that the message owns, and a fresh element carries the
  // defaults of its own type.
  EXPECT_EQ(lora.add_configurations()->coding_rate(), proto::lora::CR_4_5);
  proto::gfsk::Downlink gfsk;
  EXPECT_EQ(gfsk.preamble(), 5u);
  EXPECT_EQ(gfsk.crc(), proto::gfsk::CRC_CCITT);
  EXPECT_EQ(gfsk.encoding(), proto::gfsk::ENC_WHITENING);
  EXPECT_EQ(gfsk.add_configurations()->frequency_deviation(), 50000u);
  proto::channel::Channel channel;
  EXPECT_EQ(channel.polarization(), proto::channel::inverted);
  // The getter returns a usable default while the has-check stays false, so the two questions have
  // to be asked separately.
  EXPECT_FALSE(channel.has_polarization());

  // The plain binding starts from the same defaults.
  Proto__Gfsk__Uplink__Data c_fsk = PROTO__GFSK__UPLINK__DATA__INIT;
  // In C the defaults come from the INIT macro. A struct that was merely zeroed would read a
  // bitrate of 0.
  EXPECT_EQ(c_fsk.bitrate, 50000u);
  Proto__Lora__Downlink c_lora = PROTO__LORA__DOWNLINK__INIT;
  EXPECT_EQ(c_lora.preamble, 8u);
  Proto__Gfsk__Downlink c_gfsk = PROTO__GFSK__DOWNLINK__INIT;
  EXPECT_EQ(c_gfsk.preamble, 5u);
}

// Every schema file is registered once under its bare name; the default instance of every
// message has no field set.
TEST(Registration, TwentyTwoFilesFortySixMessagesFifteenEnums)
{
  (void)proto::uplink::Container::descriptor();
  // The pool looks files up by the exact name they were registered under, so a directory in front
  // of the name would make the lookup fail.
  const auto *pool = google::protobuf::DescriptorPool::generated_pool();
  const char *files[] = {"common-downlink.proto", "common-lora.proto", "common-time.proto", "common-uplink.proto",
                         "control-channel.proto", "control-freqrange.proto", "control-rpc.proto", "control-scan.proto",
                         "control-cw.proto", "control-statistic.proto", "control-verbosity.proto",
                         "control-version.proto", "downlink-container.proto", "control-beacon.proto",
                         "control-lbt.proto", "downlink-gfsk.proto", "downlink-lora.proto", "uplink-container.proto",
                         "uplink-event.proto", "uplink-gfsk.proto", "uplink-lora.proto", "uplink-scan.proto"};
  int messages = 0;
  int enums = 0;
  // Messages still to visit. Each popped message pushes its nested types, so nesting of any depth
  // is covered and each type is counted once.
  std::vector<const google::protobuf::Descriptor *> todo;
  for (const char *name : files) {
    const auto *fd = pool->FindFileByName(name);
    ASSERT_NE(fd, nullptr) << name;
    EXPECT_EQ(fd->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2) << name;
    EXPECT_EQ(fd->service_count(), 0);
    // This counts only the enums at file level; those declared inside messages are added when the
    // message is visited below.
    enums += fd->enum_type_count();
    for (int i = 0; i < fd->message_type_count(); i++)
      todo.push_back(fd->message_type(i));
  }
  auto *factory = google::protobuf::MessageFactory::generated_factory();
  while (!todo.empty()) {
    const auto *d = todo.back();
    todo.pop_back();
    messages++;
    enums += d->enum_type_count();
    for (int i = 0; i < d->nested_type_count(); i++)
      todo.push_back(d->nested_type(i));

    // The prototype doubles as the default instance and stays the property of the factory, so it
    // must not be deleted.
    const Message *def = factory->GetPrototype(d);
    ASSERT_NE(def, nullptr) << d->full_name();
    std::vector<const google::protobuf::FieldDescriptor *> set;
    // ListFields reports fields that are set, not fields with a non-zero default. An empty list
    // and a size of zero together show that defaults take no bytes.
    def->GetReflection()->ListFields(*def, &set);
    EXPECT_TRUE(set.empty()) << d->full_name();
    EXPECT_EQ(def->ByteSizeLong(), 0u) << d->full_name();
  }
  // Adding or removing a message or enum in the schema changes these totals, nested types
  // included.
  EXPECT_EQ(messages, 46);
  EXPECT_EQ(enums, 15);

  EXPECT_EQ(pool->FindFileByName("uplink-container.proto")->dependency_count(), 4);
  // Both packages have a message called Container, and the package name must keep the two apart in
  // the pool.
  EXPECT_NE(proto::uplink::Container::descriptor(), proto::downlink::Container::descriptor());
  EXPECT_NE(&proto::lora::Uplink::default_instance(), static_cast<const void *>(&proto::gfsk::Uplink::default_instance()));
}

} // namespace

namespace {

// Strings that are not valid UTF-8 are logged with the field's name and kept as they are.
TEST(Strings, InvalidUtf8IsLoggedAndKept)
{
  // The bytes 0xff and 0xfe cannot occur anywhere in valid UTF-8.
  const std::string bad = "get_\xff\xfe";
  std::string bytes;
  {
    // Each direction has its own block, so a capture holds the log of one step and the parse
    // cannot pass on the message logged by the serializer.
    gwtest::LogCapture log;  // protobuf logs to standard error
    proto::control::Request r;
    r.set_service(bad);
    bytes = r.SerializeAsString();
    EXPECT_NE(log.text().find("proto.control.Request.service"), std::string::npos) << log.text();
  }
  {
    gwtest::LogCapture log;  // protobuf logs to standard error
    proto::control::Request r;
    ASSERT_TRUE(r.ParseFromString(bytes));
    EXPECT_EQ(r.service(), bad);
    EXPECT_NE(log.text().find("proto.control.Request.service"), std::string::npos) << log.text();
  }
}

} // namespace

namespace {

// Bytes as a peer may send them: oneof members repeated or switched, packed repeated numbers.
// Both bindings read the same content and write it back the same way.
struct ParseCase {
  const char *what;
  const google::protobuf::Descriptor *type;
  // Must describe the same message as type. Nothing ties the two together, so a mismatch shows up
  // only as a failing row.
  const ProtobufCMessageDescriptor *c_type;
  const char *bytes;
  const char *text;   // what the class binding reads, one line
  const char *again;  // what both bindings write back
};

// In the first row 10 05 sets field 2, then 0a 01 41 sets field 1 of the same oneof to "A", and
// only the latter is written back. In the packed row 12 02 01 02 carries two numbers in one field,
// and both bindings write them separately as 10 01 10 02. The bytes d0 86 03 are the varint 80 +
// 6*128 + 3*16384 = 50000.
const ParseCase parse_cases[] = {
  {"localization keeps the last nanoseconds member", proto::lora::Uplink_Radio_Localization::descriptor(),
   &proto__lora__uplink__radio__localization__descriptor, "10 05 0a 01 41", "encrypted: \"A\"", "0a 01 41"},
  {"timing counter then boundaries", proto::downlink::Timing::descriptor(), &proto__downlink__timing__descriptor,
   "08 01 10 01 18 05 2a 02 08 01", "transmission_id: 1 priority: 1 boundaries { from_counter: 1 }",
   "08 01 10 01 2a 02 08 01"},
  {"timing boundaries then counter", proto::downlink::Timing::descriptor(), &proto__downlink__timing__descriptor,
   "08 01 10 01 2a 00 18 05", "transmission_id: 1 priority: 1 counter: 5", "08 01 10 01 18 05"},
  {"data rate spreading factor then bitrate", proto::channel::Channel_DataRate::descriptor(),
   &proto__channel__channel__data_rate__descriptor, "08 02 10 d0 86 03", "bitrate: 50000", "10 d0 86 03"},
  {"statistic value switched kinds", proto::statistic::Reply_Statistic::descriptor(),
   &proto__statistic__reply__statistic__descriptor, "0a 01 78 10 01 2a 01 79", "name: \"x\" string: \"y\"",
   "0a 01 78 2a 01 79"},
  {"statistic without value", proto::statistic::Reply_Statistic::descriptor(),
   &proto__statistic__reply__statistic__descriptor, "0a 01 78", "name: \"x\"", "0a 01 78"},
  {"packed scan frequencies", proto::scan::StartRequest::descriptor(), &proto__scan__start_request__descriptor,
   "08 01 12 02 01 02", "receiver_id: 1 frequencies: 1 frequencies: 2", "08 01 10 01 10 02"},
  {"packed radio frequencies", proto::channel::Request::descriptor(), &proto__channel__request__descriptor,
   "12 03 01 02 03", "radio_frequencies: 1 radio_frequencies: 2 radio_frequencies: 3", "10 01 10 02 10 03"},
  {"radios keep their order", proto::lora::Uplink::descriptor(), &proto__lora__uplink__descriptor,
   "08 00 1a 02 08 03 1a 02 08 01 1a 02 08 02",
   "message_id: 0 radios { radio_id: 3 } radios { radio_id: 1 } radios { radio_id: 2 }",
   "08 00 1a 02 08 03 1a 02 08 01 1a 02 08 02"},
};

std::string one_line(const google::protobuf::Message &m)
{
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(m, &out);
  // Single-line mode ends the text with a blank, which would otherwise have to be repeated in each
  // expected string.
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

TEST(Parsing, BothBindingsReadTheSameContent)
{
  auto *factory = google::protobuf::MessageFactory::generated_factory();
  for (const auto &pc : parse_cases) {
    SCOPED_TRACE(pc.what);
    const std::string bytes = wire::from_hex(pc.bytes);
    std::unique_ptr<Message> m(factory->GetPrototype(pc.type)->New());
    ASSERT_TRUE(m->ParseFromString(bytes));
    EXPECT_EQ(one_line(*m), pc.text);
    EXPECT_EQ(wire::to_hex(m->SerializeAsString()), pc.again);

    // The C side starts from the peer's bytes and not from the class binding's output, so both
    // parsers face the same unusual input.
    ProtobufCMessage *c = wire::unpack(pc.c_type, bytes);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(wire::to_hex(wire::pack(c)), pc.again);
    protobuf_c_message_free_unpacked(c, nullptr);
  }
}

TEST(Parsing, StatisticWithoutNameFailsTheWholeReply)
{
  proto::statistic::Reply r;
  // One statistic of two bytes, with field 2 set to 1 and no name. The required name is missing in
  // a repeated element, and both bindings then refuse the reply instead of skipping the element.
  EXPECT_FALSE(r.ParseFromString(wire::from_hex("0a 02 10 01")));
  EXPECT_EQ(wire::unpack(&proto__statistic__reply__descriptor, wire::from_hex("0a 02 10 01")), nullptr);
}

TEST(Parsing, ThousandScanSamplesKeepTheirOrder)
{
  proto::scan::Uplink scan;
  scan.set_receiver_id(0);
  scan.set_microseconds(1);
  scan.set_base_frequency(863000000);
  for (int i = 0; i < 1000; i++)
    scan.add_scans()->set_rssi(static_cast<float>(-i));
  const std::string bytes = scan.SerializeAsString();

  auto *c = reinterpret_cast<Proto__Scan__Uplink *>(wire::unpack(&proto__scan__uplink__descriptor, bytes));
  ASSERT_NE(c, nullptr);
  // The count must hold before the loop below indexes the array.
  ASSERT_EQ(c->n_scans, 1000u);
  for (size_t i = 0; i < c->n_scans; i++)
    ASSERT_EQ(c->scans[i]->rssi, -static_cast<float>(i)) << i;
  // Whole numbers of this size are exact in a float, so the values can be compared with == and the
  // repacked bytes must match completely.
  EXPECT_EQ(wire::pack(&c->base), bytes);
  proto__scan__uplink__free_unpacked(c, nullptr);

  proto::scan::Uplink back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.scans(999).rssi(), -999.0f);
}

} // namespace
