// Both bindings read and write the same bytes: for every message kind, one fixture per oneof
// member, every field set (repeated fields with two entries), filled through each binding's own
// reflection with the same values.
#include "protos/common-downlink.pb-c.h"
#include "protos/common-lora.pb-c.h"
#include "protos/common-time.pb-c.h"
#include "protos/control-beacon.pb-c.h"
#include "protos/control-channel.pb-c.h"
#include "protos/control-cw.pb-c.h"
#include "protos/control-freqrange.pb-c.h"
#include "protos/control-lbt.pb-c.h"
#include "protos/control-rpc.pb-c.h"
#include "protos/control-scan.pb-c.h"
#include "protos/control-statistic.pb-c.h"
#include "protos/control-verbosity.pb-c.h"
#include "protos/control-version.pb-c.h"
#include "protos/downlink-container.pb-c.h"
#include "protos/uplink-container.pb-c.h"
#include "protos/uplink-container.pb.h"

#include "wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The tests walk the registered schema files, collect every message type with its nested types,
// and look up the protobuf-c counterpart in this table by full name. Each type is then filled
// twice, by a recursive filler per binding, with values that depend only on field number, variant
// and entry index. Since both fillers draw on the same value functions, the serialised bytes must
// match, and each binding must also reproduce the other's bytes after parsing them. A new message
// type needs an entry here and a change of the expected count in the first test.
const ProtobufCMessageDescriptor *const c_descriptors[] = {
  &proto__downlink__time_boundaries__descriptor,
  &proto__downlink__timing__descriptor,
  &proto__lora__snr__descriptor,
  &proto__time__time__descriptor,
  &proto__time__accurate_continuous_time__descriptor,
  &proto__channel__channel__descriptor,
  &proto__channel__channel__data_rate__descriptor,
  &proto__channel__request__descriptor,
  &proto__freqrange__freqrange__descriptor,
  &proto__freqrange__request__descriptor,
  &proto__control__request__descriptor,
  &proto__control__reply__descriptor,
  &proto__scan__status_reply__descriptor,
  &proto__scan__status_reply__receiver__descriptor,
  &proto__scan__start_request__descriptor,
  &proto__scan__stop_request__descriptor,
  &proto__cw__status_reply__descriptor,
  &proto__cw__start_request__descriptor,
  &proto__statistic__reply__descriptor,
  &proto__statistic__reply__statistic__descriptor,
  &proto__verbosity__request__descriptor,
  &proto__version__reply__descriptor,
  &proto__downlink__container__descriptor,
  &proto__beacon__coordinate__descriptor,
  &proto__beacon__request__descriptor,
  &proto__lbt__channel_config__descriptor,
  &proto__lbt__request__descriptor,
  &proto__gfsk__downlink__descriptor,
  &proto__gfsk__downlink__configuration__descriptor,
  &proto__lora__downlink__descriptor,
  &proto__lora__downlink__configuration__descriptor,
  &proto__uplink__container__descriptor,
  &proto__event__system__descriptor,
  &proto__event__transmission__descriptor,
  &proto__event__uplink__descriptor,
  &proto__gfsk__uplink__descriptor,
  &proto__gfsk__uplink__data__descriptor,
  &proto__gfsk__uplink__radio__descriptor,
  &proto__gfsk__uplink__radio__demodulator__descriptor,
  &proto__lora__uplink__descriptor,
  &proto__lora__uplink__data__descriptor,
  &proto__lora__uplink__radio__descriptor,
  &proto__lora__uplink__radio__demodulator__descriptor,
  &proto__lora__uplink__radio__localization__descriptor,
  &proto__scan__uplink__descriptor,
  &proto__scan__uplink__single_scan__descriptor,
};

constexpr int kRepeated = 2;  // entries per repeated field
// The fillers select a oneof member by variant modulo member count, so four variants reach each
// member of a oneof with up to four. A oneof of two is visited as 0, 1, 0, 1. A fifth member would
// go untested until this number is raised.
constexpr int kVariants = 4;  // the largest oneof has four members

// The values both fillers write, from the field number, the fixture variant and the entry index.
uint32_t u32_value(int number, int variant, int entry) { return 100000u * number + 1000u * variant + entry; }
// Negative for every field number, so the long sign-extended varint is covered. Field 5, variant
// 1, entry 1 gives -(500 + 10 + 1) = -511.
int32_t i32_value(int number, int variant, int entry) { return -(100 * number + 10 * variant + entry); }
// Steps of 0.25 and 0.5 are exact in binary, so no rounding can make the bindings differ. Field 1,
// variant 1, entry 1 gives -1.75.
float float_value(int number, int variant, int entry) { return -(number + 0.25f * variant + 0.5f * entry); }
double double_value(int number, int variant, int entry) { return 1.5 * number + variant + 0.125 * entry; }
// The two entries of a repeated field get opposite values, and a single field alternates between
// variants, so an explicitly set false is covered as well.
bool bool_value(int number, int variant, int entry) { return (number + variant + entry) % 2 == 1; }
std::string text_value(int number, int variant, int entry)
{
  return "f" + std::to_string(number) + "v" + std::to_string(variant) + "e" + std::to_string(entry);
}
std::string bytes_value(int number, int variant, int entry)
{
  // The explicit length of 3 keeps the zero byte; without it the literal would count as an empty
  // string. The tail shows that bytes fields are carried by length and need not be valid UTF-8.
  return text_value(number, variant, entry) + std::string("\0\xff\x80", 3);
}
// Picks one of an enum's distinct numbers (aliases share a number).
int enum_value(std::vector<int> numbers, int number, int variant, int entry)
{
  // Sorting and removing duplicates makes the choice independent of how each binding lists its
  // enum values. With numbers 0, 1 and 2, field 2 in variant 1, entry 0 picks index 3 % 3 = 0.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers[(number + variant + entry) % numbers.size()];
}

// ---- class binding -------------------------------------------------------------------------

void fill_cpp(Message *m, int variant);

// Writes one value through reflection, appending for a repeated field and assigning otherwise.
// Sub-messages go back to fill_cpp with the same variant, so nested oneofs follow the outer one.
// Its cases must stay in step with fill_c_value, or the two bindings would be given different
// content.
void fill_value(Message *m, const FieldDescriptor *f, int variant, int entry)
{
  const Reflection *r = m->GetReflection();
  const int n = f->number();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
  case FieldDescriptor::CPPTYPE_UINT32:
    rep ? r->AddUInt32(m, f, u32_value(n, variant, entry)) : r->SetUInt32(m, f, u32_value(n, variant, entry));
    break;
  case FieldDescriptor::CPPTYPE_INT32:
    rep ? r->AddInt32(m, f, i32_value(n, variant, entry)) : r->SetInt32(m, f, i32_value(n, variant, entry));
    break;
  case FieldDescriptor::CPPTYPE_FLOAT:
    rep ? r->AddFloat(m, f, float_value(n, variant, entry)) : r->SetFloat(m, f, float_value(n, variant, entry));
    break;
  case FieldDescriptor::CPPTYPE_DOUBLE:
    rep ? r->AddDouble(m, f, double_value(n, variant, entry)) : r->SetDouble(m, f, double_value(n, variant, entry));
    break;
  case FieldDescriptor::CPPTYPE_BOOL:
    rep ? r->AddBool(m, f, bool_value(n, variant, entry)) : r->SetBool(m, f, bool_value(n, variant, entry));
    break;
  case FieldDescriptor::CPPTYPE_STRING: {
    // Reflection reports string and bytes under the same C++ type, so the declared type decides
    // which generator applies. Text fields must not receive the non-UTF-8 tail.
    std::string v = f->type() == FieldDescriptor::TYPE_BYTES ? bytes_value(n, variant, entry) : text_value(n, variant, entry);
    rep ? r->AddString(m, f, v) : r->SetString(m, f, v);
    break;
  }
  case FieldDescriptor::CPPTYPE_ENUM: {
    std::vector<int> numbers;
    for (int i = 0; i < f->enum_type()->value_count(); i++)
      numbers.push_back(f->enum_type()->value(i)->number());
    int v = enum_value(numbers, n, variant, entry);
    rep ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
    break;
  }
  case FieldDescriptor::CPPTYPE_MESSAGE: {
    // Either call returns a sub-message owned by m, so nothing has to be freed here. Every message
    // field is filled, so the recursion ends only because no type contains itself; a recursive
    // schema type would need a depth limit.
    Message *sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
    fill_cpp(sub, variant);
    break;
  }
  default:
    FAIL() << "field type not covered: " << f->full_name();
  }
}

void fill_cpp(Message *m, int variant)
{
  const Descriptor *d = m->GetDescriptor();
  for (int i = 0; i < d->field_count(); i++) {
    const FieldDescriptor *f = d->field(i);
    const auto *oneof = f->containing_oneof();
    // Setting a second member of a oneof would clear the first, so all but the chosen one are
    // skipped. A oneof of three in variant 3 takes member 3 % 3 = 0.
    if (oneof && oneof->field(variant % oneof->field_count()) != f)
      continue;
    for (int e = 0; e < (f->is_repeated() ? kRepeated : 1); e++)
      fill_value(m, f, variant, e);
  }
}

// ---- plain-function binding ----------------------------------------------------------------

template <typename T> T &at(void *msg, unsigned offset) { return *reinterpret_cast<T *>(static_cast<char *>(msg) + offset); }

void *fill_c(const ProtobufCMessageDescriptor *d, int variant);

// Writes one value of field f to the storage at dst.
void fill_c_value(void *dst, const ProtobufCFieldDescriptor *f, int variant, int entry)
{
  // The id is the field number, the same input that fill_value takes from number(), which is what
  // makes the generated values agree.
  const int n = static_cast<int>(f->id);
  switch (f->type) {
  case PROTOBUF_C_TYPE_UINT32:
    *static_cast<uint32_t *>(dst) = u32_value(n, variant, entry);
    break;
  case PROTOBUF_C_TYPE_INT32:
    *static_cast<int32_t *>(dst) = i32_value(n, variant, entry);
    break;
  case PROTOBUF_C_TYPE_FLOAT:
    *static_cast<float *>(dst) = float_value(n, variant, entry);
    break;
  case PROTOBUF_C_TYPE_DOUBLE:
    *static_cast<double *>(dst) = double_value(n, variant, entry);
    break;
  case PROTOBUF_C_TYPE_BOOL:
    *static_cast<protobuf_c_boolean *>(dst) = bool_value(n, variant, entry);
    break;
  case PROTOBUF_C_TYPE_STRING:
    *static_cast<char **>(dst) = strdup(text_value(n, variant, entry).c_str());
    break;
  case PROTOBUF_C_TYPE_BYTES: {
    std::string v = bytes_value(n, variant, entry);
    // Heap memory is required because protobuf_c_message_free_unpacked later releases each string,
    // byte buffer, array and sub-message with the default allocator. A pointer to a local or a
    // literal would break that.
    auto *data = static_cast<uint8_t *>(malloc(v.size()));
    memcpy(data, v.data(), v.size());
    *static_cast<ProtobufCBinaryData *>(dst) = ProtobufCBinaryData{v.size(), data};
    break;
  }
  case PROTOBUF_C_TYPE_ENUM: {
    // The descriptor pointer is untyped; for an enum field it refers to an enum descriptor, and
    // for a message field, below, to a message descriptor. The field type has to be checked before
    // the cast.
    const auto *ed = static_cast<const ProtobufCEnumDescriptor *>(f->descriptor);
    std::vector<int> numbers;
    for (unsigned i = 0; i < ed->n_values; i++)
      numbers.push_back(ed->values[i].value);
    *static_cast<int *>(dst) = enum_value(numbers, n, variant, entry);
    break;
  }
  case PROTOBUF_C_TYPE_MESSAGE:
    *static_cast<void **>(dst) = fill_c(static_cast<const ProtobufCMessageDescriptor *>(f->descriptor), variant);
    break;
  // Nothing is written for such a type, so the storage keeps its initial content while the test is
  // marked as failed.
  default:
    ADD_FAILURE() << "field type not covered: " << f->name;
  }
}

// Gives the stride between entries of a repeated field's array. Strings and messages are stored as
// pointers, bytes as a length and pointer held by value. The default covers uint32, int32, float
// and enum; a 64-bit integer type would need its own case here as well as in fill_c_value.
size_t c_element_size(const ProtobufCFieldDescriptor *f)
{
  switch (f->type) {
  case PROTOBUF_C_TYPE_DOUBLE: return sizeof(double);
  case PROTOBUF_C_TYPE_BOOL: return sizeof(protobuf_c_boolean);
  case PROTOBUF_C_TYPE_STRING:
  case PROTOBUF_C_TYPE_MESSAGE: return sizeof(void *);
  case PROTOBUF_C_TYPE_BYTES: return sizeof(ProtobufCBinaryData);
  default: return 4;
  }
}

// Builds a message on the heap the way protobuf-c's unpack does, so that
// protobuf_c_message_free_unpacked releases it.
void *fill_c(const ProtobufCMessageDescriptor *d, int variant)
{
  void *msg = calloc(1, d->sizeof_message);
  // Sets the descriptor in the base and the schema defaults. It has to run before any field is
  // filled, as it overwrites the whole struct.
  d->message_init(static_cast<ProtobufCMessage *>(msg));

  // Members of one oneof share their case word, in declaration order.
  std::map<unsigned, std::vector<const ProtobufCFieldDescriptor *>> oneofs;
  // For a oneof member, quantifier_offset locates the shared case word, so equal offsets identify
  // the fields of one oneof.
  for (unsigned i = 0; i < d->n_fields; i++)
    if (d->fields[i].flags & PROTOBUF_C_FIELD_FLAG_ONEOF)
      oneofs[d->fields[i].quantifier_offset].push_back(&d->fields[i]);

  for (unsigned i = 0; i < d->n_fields; i++) {
    const ProtobufCFieldDescriptor *f = &d->fields[i];
    if (f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) {
      // Uses the same modulo rule as fill_cpp. Both pick the same member only while the two
      // descriptors list the members in the same order.
      const auto &members = oneofs[f->quantifier_offset];
      if (members[variant % members.size()] != f)
        continue;
      // The case word holds the field number of the active member. Packing and freeing both
      // consult it to interpret the union, so it must match the value stored next.
      at<uint32_t>(msg, f->quantifier_offset) = f->id;
      fill_c_value(static_cast<char *>(msg) + f->offset, f, variant, 0);
    } else if (f->label == PROTOBUF_C_LABEL_REPEATED) {
      size_t size = c_element_size(f);
      char *array = static_cast<char *>(calloc(kRepeated, size));
      for (int e = 0; e < kRepeated; e++)
        fill_c_value(array + e * size, f, variant, e);
      // For a repeated field the same offset holds the entry count, a size_t, and the field's own
      // offset holds the pointer to the array. Both are needed, since packing takes the number of
      // entries from the count.
      at<size_t>(msg, f->quantifier_offset) = kRepeated;
      at<char *>(msg, f->offset) = array;
    } else {
      // Handles required and optional fields alike. The condition below also sets the flag for
      // optional bytes, whose length and pointer sit in the struct by value; without the flag,
      // packing would leave the field out.
      fill_c_value(static_cast<char *>(msg) + f->offset, f, variant, 0);
      // Optional scalars carry a presence flag; optional strings, bytes and messages a pointer.
      if (f->label == PROTOBUF_C_LABEL_OPTIONAL && f->type != PROTOBUF_C_TYPE_STRING &&
          f->type != PROTOBUF_C_TYPE_MESSAGE)
        at<protobuf_c_boolean>(msg, f->quantifier_offset) = 1;
    }
  }
  return msg;
}

// Deleter that releases a whole message tree, including everything fill_c allocated. The null
// allocator means the default one, matching the calloc, malloc and strdup calls above.
struct CMessage {
  void operator()(ProtobufCMessage *m) const { protobuf_c_message_free_unpacked(m, nullptr); }
};
using CMessagePtr = std::unique_ptr<ProtobufCMessage, CMessage>;

// ---- the tests -----------------------------------------------------------------------------

std::vector<const Descriptor *> all_messages()
{
  std::vector<const Descriptor *> out;
  std::vector<const Descriptor *> todo;
  // Using one generated class keeps libradiomsg++ loaded under --as-needed linking; the pool
  // is then asked by bare file name, in link order.
  (void)proto::uplink::Container::descriptor();
  for (const char *name : {"common-downlink.proto", "common-lora.proto", "common-time.proto", "common-uplink.proto",
                           "control-channel.proto", "control-freqrange.proto", "control-rpc.proto",
                           "control-scan.proto", "control-cw.proto", "control-statistic.proto",
                           "control-verbosity.proto", "control-version.proto", "downlink-container.proto",
                           "control-beacon.proto", "control-lbt.proto", "downlink-gfsk.proto",
                           "downlink-lora.proto", "uplink-container.proto", "uplink-event.proto",
                           "uplink-gfsk.proto", "uplink-lora.proto", "uplink-scan.proto"}) {
    // Lookup yields null for a file that is not linked in. That is recorded as a failure and the
    // walk goes on, so one run reports all absent files.
    const auto *fd = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
    if (fd == nullptr) {
      ADD_FAILURE() << "schema file not registered: " << name;
      continue;
    }
    for (int i = 0; i < fd->message_type_count(); i++)
      todo.push_back(fd->message_type(i));
  }
  // Works through a stack instead of recursing: each type taken off is recorded and its nested
  // types are pushed, to any depth. The resulting order carries no meaning for the tests.
  while (!todo.empty()) {
    const Descriptor *d = todo.back();
    todo.pop_back();
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); i++)
      todo.push_back(d->nested_type(i));
  }
  return out;
}

// Linear search by full dotted name, such as the one Descriptor::full_name returns. Returns null
// when the table has no such type, which both tests report as a failure.
const ProtobufCMessageDescriptor *c_descriptor(const std::string &full_name)
{
  for (const auto *d : c_descriptors)
    if (full_name == d->name)
      return d;
  return nullptr;
}

TEST(CrossBinding, EveryMessageKindHasBothBindings)
{
  std::set<std::string> names;
  for (const auto *d : all_messages()) {
    names.insert(d->full_name());
    EXPECT_NE(c_descriptor(d->full_name()), nullptr) << d->full_name();
  }
  // The set drops repeated names, so this counts distinct types. Together with the lookups above
  // and the table size below, it shows a one-to-one match: 46 names, each found, in a table of 46
  // leave no entry unused.
  EXPECT_EQ(names.size(), 46u);
  EXPECT_EQ(std::size(c_descriptors), 46u);
}

TEST(CrossBinding, SameContentSameBytesBothWays)
{
  // This factory hands out prototypes of the compiled-in classes, so the generated code is tested,
  // not a dynamic message built from the descriptor.
  google::protobuf::MessageFactory *factory = google::protobuf::MessageFactory::generated_factory();
  for (const auto *d : all_messages()) {
    const ProtobufCMessageDescriptor *cd = c_descriptor(d->full_name());
    ASSERT_NE(cd, nullptr) << d->full_name();
    for (int variant = 0; variant < kVariants; variant++) {
      SCOPED_TRACE(d->full_name() + " fixture " + std::to_string(variant));

      std::unique_ptr<Message> cpp(factory->GetPrototype(d)->New());
      fill_cpp(cpp.get(), variant);
      // Confirms that the filler reached every required field, at all nesting levels, before the
      // bytes are used as a reference.
      ASSERT_TRUE(cpp->IsInitialized()) << cpp->InitializationErrorString();
      const std::string cpp_bytes = cpp->SerializeAsString();

      CMessagePtr c(static_cast<ProtobufCMessage *>(fill_c(cd, variant)));
      ASSERT_TRUE(protobuf_c_message_check(c.get()));
      const std::string c_bytes = wire::pack(c.get());
      EXPECT_EQ(wire::to_hex(cpp_bytes), wire::to_hex(c_bytes));

      // protobuf-c unpack, pack again -> the bytes of the class binding.
      CMessagePtr from_cpp(wire::unpack(cd, cpp_bytes));
      // Unpacking returns null on malformed input or a missing required field, so this has to stop
      // the test before the pointer is used.
      ASSERT_NE(from_cpp, nullptr);
      EXPECT_EQ(wire::to_hex(wire::pack(from_cpp.get())), wire::to_hex(cpp_bytes));

      // Class binding full parse, serialise again -> the bytes of protobuf-c.
      std::unique_ptr<Message> from_c(factory->GetPrototype(d)->New());
      ASSERT_TRUE(from_c->ParseFromString(c_bytes));
      EXPECT_EQ(wire::to_hex(from_c->SerializeAsString()), wire::to_hex(c_bytes));
      // Unknown fields are kept and written back, so the byte comparison alone would pass even if
      // the class did not recognise a field. Only the top level is inspected here, but nested
      // types also get their own turn in the outer loop.
      EXPECT_EQ(from_c->GetReflection()->GetUnknownFields(*from_c).field_count(), 0);
    }
  }
}

} // namespace
