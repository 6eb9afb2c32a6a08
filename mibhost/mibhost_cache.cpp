/*
 * Turns the header's accessor list into functions: the list is expanded once with a macro that
 * picks a body by signature kind, and once more to fill data_station with the addresses. Generated
 * getters read the store and hand out per-thread copies of texts and bytes; generated setters
 * forward to mibhost_set. The command setter and the management-station accessors are written by
 * hand, the latter working on mibhost_manager. Table rows, LAN modules aside, are 0-based here and
 * 1-based in the calls below, where setters pass 0 for a scalar.
 */
#include "mibhost_cache.h"

#include <cstring>
#include <string>

namespace {

// copy belongs to the calling getter, so the returned pointer outlives value, which may be a
// temporary, but not the next assignment to copy.
const char* text_copy(std::string& copy, const std::string& value) {
  copy = value;
  return copy.c_str();
}

}  // namespace

#define GETTER_GI(name, zvp) int32_t name(void) { return mibhost_store_number(MVAL_##zvp); }
// The string is thread_local so that the agent's thread and the apply thread cannot overwrite each
// other's text; each generated function has its own.
#define GETTER_GT(name, zvp) \
  const char* name(void) { thread_local std::string copy; return text_copy(copy, mibhost_store_text(MVAL_##zvp)); }
#define GETTER_GRI(name, zvp) int32_t name(int row) { return mibhost_store_number(MVAL_##zvp, row + 1); }
#define GETTER_GRT(name, zvp)                                                  \
  const char* name(int row) {                                                  \
    thread_local std::string copy;                                             \
    const mibhost_value& d = mibhost_value_of(MVAL_##zvp);                     \
    if (row < 0 || row >= d.rows) return nullptr;                              \
    if ((d.flags & MV_VERSION_ROW) && row >= mibhost_store_number(MVAL_versionsNumber)) return nullptr; \
    return text_copy(copy, mibhost_store_text(MVAL_##zvp, row + 1));           \
  }
// number is 1-based already and goes to the store unshifted. The bound is the module count held in
// the store, so a number past it reads as 0.
#define GETTER_GLI(name, zvp)                                                  \
  int32_t name(int number) {                                                   \
    if (number < 1 || number > mibhost_store_number(MVAL_lanModulesNumber)) return 0; \
    return mibhost_store_number(MVAL_##zvp, number);                                 \
  }
#define GETTER_GLT(name, zvp)                                                  \
  const char* name(int number) {                                               \
    thread_local std::string copy;                                             \
    if (number < 1 || number > mibhost_store_number(MVAL_lanModulesNumber)) return nullptr; \
    return text_copy(copy, mibhost_store_text(MVAL_##zvp, number));                  \
  }
// data points into the copy even for an empty value, so length alone tells whether there is
// anything to read.
#define GETTER_GB(name, zvp)                                                   \
  void name(uint8_t** data, uint16_t* length) {                                \
    thread_local std::string copy;                                             \
    *length = 0;                                                               \
    copy = mibhost_store_bytes(MVAL_##zvp);                                          \
    *data = reinterpret_cast<uint8_t*>(&copy[0]);                              \
    *length = static_cast<uint16_t>(copy.size());                              \
  }
// The bytes and their length come from one read: a value wardend replaces between two reads
// would otherwise be answered with the bytes of one and the length of the other.
#define GETTER_GU(name, zvp)                                                   \
  void name(uint8_t** value, uint8_t* length) {                                \
    thread_local std::string copy;                                             \
    copy = mibhost_store_bytes(MVAL_##zvp);                                          \
    size_t held = copy.size() < MIBHOST_ID_LEN ? copy.size() : MIBHOST_ID_LEN;                 \
    copy.resize(MIBHOST_ID_LEN);                                                       \
    *value = reinterpret_cast<uint8_t*>(&copy[0]);                             \
    *length = static_cast<uint8_t>(held);                                      \
  }
// A slot outside 0..MIBHOST_STATS_SLOTS - 1 returns with length 0 and data not written; slot 0
// reads store row 1.
#define GETTER_GS(name, zvp)                                                   \
  void name(int slot, uint8_t** data, uint16_t* length) {                      \
    thread_local std::string copy;                                             \
    *length = 0;                                                               \
    if (slot < 0 || slot >= MIBHOST_STATS_SLOTS) return;                       \
    copy = mibhost_store_bytes(MVAL_##zvp, slot + 1);                                \
    *data = reinterpret_cast<uint8_t*>(&copy[0]);                              \
    *length = static_cast<uint16_t>(copy.size());                              \
  }
#define GETTER_GA(name, zvp)                                                   \
  const uint8_t* name(void) {                                                  \
    thread_local uint8_t copy[MIBHOST_ADDR_LEN];                                       \
    std::string bytes = mibhost_store_bytes(MVAL_##zvp);                             \
    memcpy(copy, bytes.data(), MIBHOST_ADDR_LEN);                                      \
    return copy;                                                               \
  }
// The second argument is the row, 0 for a scalar. The U kinds differ from the plain ones only in
// the last argument, true instead of false.
#define SETTER_SI(name, zvp) int name(int32_t value) { return mibhost_set_number(MVAL_##zvp, 0, value, false); }
#define SETTER_SU(name, zvp) int name(int32_t value) { return mibhost_set_number(MVAL_##zvp, 0, value, true); }
#define SETTER_SRI(name, zvp) int name(int row, int32_t value) { return mibhost_set_number(MVAL_##zvp, row + 1, value, false); }
#define SETTER_SRU(name, zvp) int name(int row, int32_t value) { return mibhost_set_number(MVAL_##zvp, row + 1, value, true); }
#define SETTER_ST(name, zvp) int name(const char* text, size_t length) { return mibhost_set_text(MVAL_##zvp, 0, text, length, false); }
// As with the numbers, the E kinds pass true as the last argument where the plain text kinds pass
// false.
#define SETTER_STE(name, zvp) int name(const char* text, size_t length) { return mibhost_set_text(MVAL_##zvp, 0, text, length, true); }
#define SETTER_SRT(name, zvp) \
  int name(int row, const char* text, size_t length) { return mibhost_set_text(MVAL_##zvp, row + 1, text, length, false); }
#define SETTER_SRTE(name, zvp) \
  int name(int row, const char* text, size_t length) { return mibhost_set_text(MVAL_##zvp, row + 1, text, length, true); }
#define SETTER_SB64(name, zvp) int name(const uint8_t* bytes, size_t length) { return mibhost_set_base64(MVAL_##zvp, bytes, length); }
#define SETTER_SA(name, zvp) int name(const uint8_t* bytes, size_t length) { return mibhost_set_address(MVAL_##zvp, bytes, length); }
#define SETTER_SF(name, zvp) int name(const uint8_t* bytes, size_t length) { return mibhost_set_file(MVAL_##zvp, bytes, length); }
// Hand-written below: the command setter and the management station.
#define SETTER_SC(name, zvp)
// These expand to nothing, so the third column of their entries, a station field and not a value
// id, is never pasted onto MVAL_.
#define GETTER_MGI(name, zvp)
#define GETTER_MGT(name, zvp)
#define SETTER_MSI(name, zvp)
#define SETTER_MST(name, zvp)

#define DEFINE_GI GETTER_GI
#define DEFINE_GT GETTER_GT
#define DEFINE_GRI GETTER_GRI
#define DEFINE_GRT GETTER_GRT
#define DEFINE_GLI GETTER_GLI
#define DEFINE_GLT GETTER_GLT
#define DEFINE_GB GETTER_GB
#define DEFINE_GU GETTER_GU
#define DEFINE_GS GETTER_GS
#define DEFINE_GA GETTER_GA
#define DEFINE_MGI GETTER_MGI
#define DEFINE_MGT GETTER_MGT
#define DEFINE_SI SETTER_SI
#define DEFINE_SU SETTER_SU
#define DEFINE_SC SETTER_SC
#define DEFINE_SRI SETTER_SRI
#define DEFINE_SRU SETTER_SRU
#define DEFINE_ST SETTER_ST
#define DEFINE_STE SETTER_STE
#define DEFINE_SRT SETTER_SRT
#define DEFINE_SRTE SETTER_SRTE
#define DEFINE_SB64 SETTER_SB64
#define DEFINE_SA SETTER_SA
#define DEFINE_SF SETTER_SF
#define DEFINE_MSI SETTER_MSI
#define DEFINE_MST SETTER_MST
// Pasting the kind onto DEFINE_ picks the generator; a kind used in the list without a DEFINE_
// line leaves an unknown name and stops the build.
#define DEFINE_ACCESSOR(kind, name, zvp) DEFINE_##kind(name, zvp)

extern "C" {

MIBHOST_STATION_ACCESSORS(DEFINE_ACCESSOR)

int command_set(int32_t value) {
  // Cleared before the send: an earlier command's output is not read as the new one's, and output
  // reported in answer to this command is not wiped.
  mibhost_store_clear_blob(MVAL_commandOutput);
  return mibhost_set_number(MVAL_command, 0, value, false);
}

int32_t confWanMgmAddressType_get(void) { return mibhost_manager_address_type(); }
int confWanMgmAddressType_set(int32_t value) { return mibhost_manager_set_address_type(value); }
const char* confWanMgmAddress_get(void) {
  thread_local std::string copy;
  return text_copy(copy, mibhost_manager_conf().manager_address);
}
// The pointer to member tells the shared setter which configuration field to fill.
int confWanMgmAddress_set(const char* text, size_t length) {
  return mibhost_manager_set_text(&mibhost_agent_conf::manager_address, text, length);
}
int32_t confWanMgmManagerPort_get(void) { return mibhost_manager_conf().manager_port; }
int confWanMgmManagerPort_set(int32_t value) { return mibhost_manager_set_port(&mibhost_agent_conf::manager_port, value); }
// The community is kept raw (as the agent's file holds it); the MIB sees its escaped form.
const char* confWanMgmManagerCommunity_get(void) {
  thread_local std::string copy;
  std::string raw = mibhost_manager_conf().community;
  std::string escaped;
  // With a&b held, the MIB reads aJg==b: an ampersand grows to four characters and the others pass
  // unchanged.
  for (char c : raw) escaped += c == '&' ? std::string("Jg==") : std::string(1, c);
  return text_copy(copy, escaped);
}
int confWanMgmManagerCommunity_set(const char* text, size_t length) {
  return mibhost_manager_set_text(&mibhost_agent_conf::community, text, length);
}
int32_t confWanMgmAgentPort_get(void) { return mibhost_manager_conf().agent_port; }
int confWanMgmAgentPort_set(int32_t value) { return mibhost_manager_set_port(&mibhost_agent_conf::agent_port, value); }
// Applying is an action with no state to read back, so the answer is 0 whatever was set.
int32_t confWanMgmApplyChanges_get(void) { return 0; }
int confWanMgmApplyChanges_set(int32_t value) { return mibhost_manager_apply_changes(value); }

#define DATA_STATION_ENTRY(kind, name, zvp) name,
// Filled by position: the struct's members come from the same list, so their order matches by
// construction. Function addresses are constants, so the table is ready before any dynamic
// initialiser runs. The header's extern declaration gives this const object its external linkage.
const mibhost_data_station data_station = {
    MIBHOST_STATION_ACCESSORS(DATA_STATION_ENTRY)};

}  // extern "C"
