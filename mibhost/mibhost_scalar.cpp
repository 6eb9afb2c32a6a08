/*
 * Answers SNMP GET and SET for the station's scalar objects from one constant table, where a row
 * names the object, its OID, its wire type, its checks and the data_station members that read and
 * write it. Small builder functions compose the rows, so an object differs from its neighbours by
 * data and not by code. mibhost_scalar_register gives each row its own registration, with
 * handle_scalar as the shared handler and the row as its private pointer. A GET calls the row's
 * getter and encodes the result by kind. A SET is checked in RESERVE1 and handed to the setter in
 * ACTION, so whatever can be refused without side effects belongs in the first phase.
 */
#include "mibhost_scalar.h"

#include "mibhost.h"
#include "mibhost_cache.h"
#include "mibhost_check.h"
#include "mibhost_log.h"
#include "mibhost_value.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

// What an object is on the wire and what its SET checks are.
enum scalar_kind {
  SK_INT,        // INTEGER
  SK_UNS,        // Unsigned32
  SK_CONST,      // Unsigned32, a fixed number
  SK_TEXT,       // OCTET STRING with its terminating zero byte
  SK_ADDR,       // IpAddress
  SK_BLOB,       // Opaque, read-only
  SK_UID,        // Opaque, empty unless longer than 4 bytes
  SK_DIGEST,     // Opaque, 16 bytes or empty
  SK_FILE,       // Opaque; a SET of any syntax is the file's content
  SK_WHITELIST,  // one zero byte; a SET of anything succeeds and does nothing
};

// How a text travels, which decides how long it may be to travel whole.
enum text_form { TF_PLAIN, TF_ESCAPED, TF_BASE64 };

// RG_SIGNED compares the value as it is, RG_UNSIGNED after conversion to 32 unsigned bits, and
// RG_BITS looks the value up as a bit number in a mask, for sets with gaps. RG_NONE lets any value
// through to the setter.
enum range_kind { RG_NONE, RG_SIGNED, RG_UNSIGNED, RG_BITS };

using number_get = int32_t (*mibhost_data_station::*)(void);
using text_get = const char* (*mibhost_data_station::*)(void);
using addr_get = const uint8_t* (*mibhost_data_station::*)(void);
using blob_get = void (*mibhost_data_station::*)(uint8_t**, uint16_t*);
using uid_get = void (*mibhost_data_station::*)(uint8_t**, uint8_t*);
using number_set = int (*mibhost_data_station::*)(int32_t);
using text_set = int (*mibhost_data_station::*)(const char*, size_t);
using bytes_set = int (*mibhost_data_station::*)(const uint8_t*, size_t);
using char_check = int (*)(const char*, int);

// Full OID length without the instance: 7 enterprise arcs plus at most 5 of the object. The
// longest rows, such as dhcp at 50.14.6.3.1, use all 12, so a deeper object needs this raised
// first.
constexpr size_t kOidMax = 12;
constexpr oid kEnterprise[] = {1, 3, 6, 1, 4, 1, 58213};
constexpr size_t kEnterpriseLen = sizeof kEnterprise / sizeof kEnterprise[0];
// Default upper bound, in bytes, of a text SET. The check for the row's text form can refuse a
// shorter text as well.
constexpr size_t kTextSetMax = 254;
constexpr size_t kDigestLen = 16;
// A uid of 4 bytes is answered as empty, one of 5 bytes is answered whole.
constexpr size_t kUidEmptyMax = 4;

// One row of the table. Members that the kind does not use stay null or zero, and the handler
// picks members by kind without testing them, so a row's kind and its filled members must agree.
// The builders below keep them matched.
struct scalar {
  const char* name;
  // Debug token of the traces. Registration also compares it with the previous row's to see where
  // a new module begins.
  const char* token;
  oid sub[kOidMax - kEnterpriseLen];
  size_t sub_len;
  scalar_kind kind;
  // Decides the access mode at registration and is tested again in handle_scalar before any SET
  // phase runs.
  bool writable;
  // GET: one of these, by kind.
  number_get get_number;
  text_get get_text;
  addr_get get_addr;
  blob_get get_blob;
  uid_get get_uid;
  // Fills the buffer it is given and returns 0 on success; any other result makes the GET answer
  // an empty Opaque.
  int (*digest)(uint8_t*, size_t);
  uint32_t constant;
  // SET.
  number_set set_number;
  // For SK_TEXT exactly one of set_text and set_bytes is used, chosen by form: TF_BASE64 takes
  // set_bytes, the other two take set_text.
  text_set set_text;
  bytes_set set_bytes;
  // The value is cut to its low 8 bits before the setter is called.
  bool takes_byte;
  range_kind range;
  int64_t low, high;  // RG_SIGNED/RG_UNSIGNED: bounds; RG_BITS: low is the mask of allowed values
  bool range_first;   // the range is checked in RESERVE1 (wrongValue), not only in ACTION (badValue)
  // Gets the text and its length, and returns 0 when the text is acceptable. A writable SK_TEXT
  // row must have one, since RESERVE1 calls it without a null test.
  char_check check;
  size_t min_length, max_length;
  text_form form;
  bool secret;          // GET answers no value of it and no trace names it
  bool hidden_empty;    // the secret's GET: zero bytes (else one zero byte)
  const char* handler;  // the name in the unknown-mode line, when not handle_<name>
};

// ---- Builders of the table's rows ------------------------------------------------------------

struct at {
  // Wraps the arcs so that a row can write them as at{{1, 2, 1, 1}}. The list refers to a
  // temporary array, which is why base copies the arcs into the row instead of keeping the list.
  std::initializer_list<oid> sub;
};

// Starts a row that is read-only, unranged and TF_PLAIN, with every accessor null, because scalar
// s{} zeroes it all. sub_len then counts the arcs as they are copied: cpuCurrent with {1, 2, 1, 1}
// ends at 4. A caller may pass at most 5 arcs, the room that sub has.
scalar base(const char* name, const char* token, at where, scalar_kind kind) {
  scalar s{};
  s.name = name;
  s.token = token;
  for (oid o : where.sub) s.sub[s.sub_len++] = o;
  s.kind = kind;
  s.max_length = kTextSetMax;
  return s;
}

// An object of a kind, with one of its members (getter, setter, constant) set.
template <class F>
scalar with(scalar s, F scalar::*member, F value) {
  // F is deduced from the member pointer and from the value, and both must give the same type.
  // That is why the installDate row writes size_t{19}: a plain 19 would deduce int and not
  // compile.
  s.*member = value;
  return s;
}
scalar writable(scalar s) {
  s.writable = true;
  return s;
}

scalar ro_int(const char* name, const char* token, at where, number_get get) {
  return with(base(name, token, where, SK_INT), &scalar::get_number, get);
}
scalar ro_uns(const char* name, const char* token, at where, number_get get) {
  return with(base(name, token, where, SK_UNS), &scalar::get_number, get);
}
// Both bounds are inclusive. For RG_BITS the mask goes in low and high stays unused.
scalar ranged(scalar s, range_kind range, int64_t low, int64_t high) {
  s.range = range;
  s.low = low;
  s.high = high;
  return s;
}
// Without a range argument the row is RG_NONE, and a SET passes its 32-bit value to the setter
// unchecked, as for cpuAlarmHysteresis.
scalar rw_int(const char* name, const char* token, at where, number_get get, number_set set,
              range_kind range = RG_NONE, int64_t low = 0, int64_t high = 0) {
  return ranged(writable(with(ro_int(name, token, where, get), &scalar::set_number, set)), range, low, high);
}
scalar rw_uns(const char* name, const char* token, at where, number_get get, number_set set,
              range_kind range = RG_NONE, int64_t low = 0, int64_t high = 0) {
  return ranged(writable(with(ro_uns(name, token, where, get), &scalar::set_number, set)), range, low, high);
}
// A UDP port of the agent's own configuration: out of range, it would be taken now and leave the
// agent unable to start with it after applyChanges, so the SET is refused at once.
scalar rw_port(const char* name, const char* token, at where, number_get get, number_set set) {
  // With range_first, 0 or 70000 is refused with wrongValue in RESERVE1, before the setter of any
  // varbind in the same request has run.
  return with(rw_int(name, token, where, get, set, RG_SIGNED, 1, 65535), &scalar::range_first, true);
}
// A 1-or-2 command whose setter keeps a byte.
scalar rw_byte12(const char* name, const char* token, at where, number_get get, number_set set) {
  // The range is tested on the full value before the cut to a byte, so 257 is refused rather than
  // becoming 1.
  return with(rw_int(name, token, where, get, set, RG_SIGNED, 1, 2), &scalar::takes_byte, true);
}
scalar ro_text(const char* name, const char* token, at where, text_get get) {
  return with(base(name, token, where, SK_TEXT), &scalar::get_text, get);
}
// Marks the row writable along with giving it its check, so a text cannot become writable through
// this path without one.
scalar checked(scalar s, char_check check, text_form form) {
  s.check = check;
  s.form = form;
  return writable(s);
}
scalar rw_text(const char* name, const char* token, at where, text_get get, text_set set, char_check check,
               text_form form) {
  return checked(with(ro_text(name, token, where, get), &scalar::set_text, set), check, form);
}
// The setter receives raw bytes and a length. The form makes RESERVE1 test the length the content
// will have once encoded, while the character check still sees the text as the manager sent it.
scalar rw_b64(const char* name, const char* token, at where, text_get get, bytes_set set, char_check check) {
  return checked(with(ro_text(name, token, where, get), &scalar::set_bytes, set), check, TF_BASE64);
}
// Takes effect in the SK_TEXT branches only: GET answers a fixed value and the SET trace gives the
// length alone. With empty false the answer is one zero byte, the same as for an empty readable
// text; with true it has no bytes at all.
scalar secret(scalar s, bool empty) {
  s.secret = true;
  s.hidden_empty = empty;
  return s;
}
// Changes only the name logged for an unexpected mode; the object is still registered under its
// own name.
scalar named(scalar s, const char* handler) { return with(s, &scalar::handler, handler); }
// No check function is set: RESERVE1 tests the type and length of an address by kind.
scalar rw_addr(const char* name, const char* token, at where, addr_get get, bytes_set set) {
  return writable(with(with(base(name, token, where, SK_ADDR), &scalar::get_addr, get), &scalar::set_bytes, set));
}
scalar ro_blob(const char* name, const char* token, at where, blob_get get) {
  return with(base(name, token, where, SK_BLOB), &scalar::get_blob, get);
}
// Reads go through the same path as SK_BLOB. What sets the kind apart is the SET, which accepts
// any syntax up to a maximum size.
scalar rw_file(const char* name, const char* token, at where, blob_get get, bytes_set set) {
  return writable(with(with(base(name, token, where, SK_FILE), &scalar::get_blob, get), &scalar::set_bytes, set));
}
scalar ro_uid(const char* name, const char* token, at where, uid_get get) {
  return with(base(name, token, where, SK_UID), &scalar::get_uid, get);
}
// The function computes the value at each GET, into a buffer of 16 bytes owned by the caller.
scalar ro_digest(const char* name, const char* token, at where, int (*digest)(uint8_t*, size_t)) {
  return with(base(name, token, where, SK_DIGEST), &scalar::digest, digest);
}
scalar ro_const(const char* name, const char* token, at where, uint32_t value) {
  return with(base(name, token, where, SK_CONST), &scalar::constant, value);
}

// Forms a pointer to member, so a row names an accessor without an object; the handler applies it
// to data_station at the time of the request.
#define DS(member) &mibhost_data_station::member

// Debug tokens shared by the rows of one module. Rows with the same token should stay next to each
// other in the table, or registration traces the module's start more than once.
constexpr const char* kEvents = "vnx_scalar_events";
constexpr const char* kMgmt = "vnx_management";
constexpr const char* kUpdate = "vnx_update";
constexpr const char* kCopy = "vnx_fileTransfer";
constexpr const char* kCommand = "vnx_specificcommand";
constexpr const char* kVersions = "vnx_versions";
constexpr const char* kWan = "vnx_wanModule";
constexpr const char* kConf = "vnx_configuration";
// periodResolution: 4, 6, 10, 12, 15, 16, 17. addressType: InetAddressType 0..4 and 16 (dns).
constexpr int64_t kPeriodSteps = 0x39450;
// Bit n stands for value n: 0x1001F has bits 0 to 4 and bit 16 set, so 16 is accepted and 5 is
// refused. A mask can describe values up to 31, the limit in_range applies.
constexpr int64_t kAddressTypes = 0x1001F;

// Every scalar object, in registration order: the MIB modules one after the other.
const scalar k_objects[] = {
    // Alarm scalars.
    ro_uns("cpuCurrent", kEvents, at{{1, 2, 1, 1}}, DS(cpuCurrent_get)),
    ro_int("cpuAlarmState", kEvents, at{{1, 2, 1, 2}}, DS(cpuAlarmState_get)),
    rw_uns("cpuAlarmThreshold", kEvents, at{{1, 2, 1, 3}}, DS(confDmCpuAlarmThreshold_get), DS(confDmCpuAlarmThreshold_set)),
    rw_int("cpuAlarmHysteresis", kEvents, at{{1, 2, 1, 4}}, DS(confDmCpuAlarmHysteresis_get), DS(confDmCpuAlarmHysteresis_set)),
    ro_uns("diskSystemVolumeCurrent", kEvents, at{{1, 2, 2, 1}}, DS(diskSystemVolumeCurrent_get)),
    ro_int("diskSystemAlarmState", kEvents, at{{1, 2, 2, 2}}, DS(diskSystemAlarmState_get)),
    rw_uns("diskSystemAlarmThreshold", kEvents, at{{1, 2, 2, 3}}, DS(confDmDiskSystemAlarmThreshold_get),
           DS(confDmDiskSystemAlarmThreshold_set)),
    rw_int("diskSystemAlarmHysteresis", kEvents, at{{1, 2, 2, 4}}, DS(confDmDiskSystemAlarmHysteresis_get),
           DS(confDmDiskSystemAlarmHysteresis_set)),
    ro_uns("diskUserVolumeCurrent", kEvents, at{{1, 2, 3, 1}}, DS(diskUserVolumeCurrent_get)),
    ro_int("diskUserAlarmState", kEvents, at{{1, 2, 3, 2}}, DS(diskUserAlarmState_get)),
    rw_uns("diskUserAlarmThreshold", kEvents, at{{1, 2, 3, 3}}, DS(confDmDiskUserAlarmThreshold_get),
           DS(confDmDiskUserAlarmThreshold_set)),
    rw_int("diskUserAlarmHysteresis", kEvents, at{{1, 2, 3, 4}}, DS(confDmDiskUserAlarmHysteresis_get),
           DS(confDmDiskUserAlarmHysteresis_set)),
    ro_int("doorStateCurrent", kEvents, at{{1, 2, 4, 1}}, DS(doorStateCurrent_get)),
    rw_int("doorThreshold", kEvents, at{{1, 2, 4, 2}}, DS(confDmDoorThreshold_get), DS(confDmDoorThreshold_set),
           RG_UNSIGNED, 0, 80000),
    ro_int("gpsStatusCurrent", kEvents, at{{1, 2, 5, 1}}, DS(gpsStatusCurrent_get)),
    rw_int("gpsThreshold", kEvents, at{{1, 2, 5, 2}}, DS(confDmGpsAlarmThreshold_get), DS(confDmGpsAlarmThreshold_set),
           RG_UNSIGNED, 0, 3600),
    ro_uns("ramCurrent", kEvents, at{{1, 2, 6, 1}}, DS(ramCurrent_get)),
    ro_int("ramAlarmState", kEvents, at{{1, 2, 6, 2}}, DS(ramAlarmState_get)),
    rw_uns("ramAlarmThreshold", kEvents, at{{1, 2, 6, 3}}, DS(confDmRamAlarmThreshold_get), DS(confDmRamAlarmThreshold_set)),
    rw_int("ramAlarmHysteresis", kEvents, at{{1, 2, 6, 4}}, DS(confDmRamAlarmHysteresis_get), DS(confDmRamAlarmHysteresis_set)),
    named(ro_int("rssiCurrent", kEvents, at{{1, 2, 7, 1}}, DS(gsmRssiCurrent_get)), "handle_gsmRssiCurrent"),
    ro_int("rssiAlarmState", kEvents, at{{1, 2, 7, 2}}, DS(gsmRssiAlarmState_get)),
    rw_int("rssiAlarmThreshold", kEvents, at{{1, 2, 7, 3}}, DS(confDmRssiAlarmThreshold_get), DS(confDmRssiAlarmThreshold_set)),
    rw_int("rssiAlarmHysteresis", kEvents, at{{1, 2, 7, 4}}, DS(confDmRssiAlarmHysteresis_get),
           DS(confDmRssiAlarmHysteresis_set)),
    ro_int("temperatureCurrent", kEvents, at{{1, 2, 8, 1}}, DS(temperatureCurrent_get)),
    ro_int("temperatureAlarmState", kEvents, at{{1, 2, 8, 2}}, DS(temperatureAlarmState_get)),
    rw_int("temperatureAlarmThreshold", kEvents, at{{1, 2, 8, 3}}, DS(confDmTemperatureAlarmThreshold_get),
           DS(confDmTemperatureAlarmThreshold_set)),
    rw_int("temperatureAlarmHysteresis", kEvents, at{{1, 2, 8, 4}}, DS(confDmTemperatureAlarmHysteresis_get),
           DS(confDmTemperatureAlarmHysteresis_set)),
    // Station identity.
    ro_const("interfaceVersion", "vnx_interfaceVersion", at{{2}}, 4),
    ro_text("serialNumber", "vnx_serialNumber", at{{3}}, DS(serialNumber_get)),
    ro_int("wanCurrentInterface", "vnx_wanCurrentInterface", at{{4}}, DS(wanCurrentInterface_get)),
    ro_text("deviceType", "vnx_deviceType", at{{5}}, DS(deviceType_get)),
    // Management station: stored here, in force after applyChanges.
    rw_int("addressType", kMgmt, at{{10, 1}}, DS(confWanMgmAddressType_get), DS(confWanMgmAddressType_set), RG_BITS,
           kAddressTypes),
    rw_text("address", kMgmt, at{{10, 2}}, DS(confWanMgmAddress_get), DS(confWanMgmAddress_set), are_url_characters_valid,
            TF_PLAIN),
    named(rw_port("managerPort", kMgmt, at{{10, 3}}, DS(confWanMgmManagerPort_get), DS(confWanMgmManagerPort_set)),
          "handle_port"),
    named(secret(rw_text("managerCommunity", kMgmt, at{{10, 4}}, DS(confWanMgmManagerCommunity_get),
                         DS(confWanMgmManagerCommunity_set), are_url_characters_valid, TF_PLAIN),
                 false),
          "handle_community"),
    rw_port("agentPort", kMgmt, at{{10, 5}}, DS(confWanMgmAgentPort_get), DS(confWanMgmAgentPort_set)),
    rw_int("applyChanges", kMgmt, at{{10, 6}}, DS(confWanMgmApplyChanges_get), DS(confWanMgmApplyChanges_set), RG_SIGNED, 1,
           1),
    // Update.
    // The one text with a length of its own: a date and time.
    with(with(rw_text("installDate", kUpdate, at{{11, 1}}, DS(installDate_get), DS(installDate_set), is_datetime_string_valid,
                      TF_PLAIN),
              &scalar::min_length, size_t{19}),
         &scalar::max_length, size_t{24}),
    rw_text("sourceFile", kUpdate, at{{11, 2}}, DS(sourceFile_get), DS(sourceFile_set), are_url_characters_valid, TF_ESCAPED),
    rw_text("updateTransactionId", kUpdate, at{{11, 3}}, DS(updateTransactionId_get), DS(updateTransactionId_set),
            is_alphanum_extra_string_valid, TF_ESCAPED),
    rw_byte12("updateCommand", kUpdate, at{{11, 4}}, DS(updateCommand_get), DS(updateCommand_set)),
    ro_int("updateStatus", kUpdate, at{{11, 5}}, DS(updateStatus_get)),
    ro_text("updateFailCause", kUpdate, at{{11, 6}}, DS(updateFailCause_get)),
    // File transfer.
    rw_text("sourceFileTransfer", kCopy, at{{12, 1}}, DS(sourceFileTransfer_get), DS(sourceFileTransfer_set),
            are_url_characters_valid, TF_ESCAPED),
    rw_text("destinationFileTransfer", kCopy, at{{12, 2}}, DS(destinationFileTransfer_get), DS(destinationFileTransfer_set),
            are_url_characters_valid, TF_ESCAPED),
    rw_byte12("direction", kCopy, at{{12, 3}}, DS(direction_get), DS(direction_set)),
    rw_text("copyTransactionId", kCopy, at{{12, 4}}, DS(copyTransactionId_get), DS(copyTransactionId_set),
            is_alphanum_extra_string_valid, TF_ESCAPED),
    rw_byte12("copyCommand", kCopy, at{{12, 5}}, DS(copyCommand_get), DS(copyCommand_set)),
    ro_int("copyStatus", kCopy, at{{12, 6}}, DS(copyStatus_get)),
    ro_text("copyFailCause", kCopy, at{{12, 7}}, DS(copyFailCause_get)),
    // Remote command.
    rw_b64("input", kCommand, at{{14, 1}}, DS(commandInput_get), DS(commandInput_set), are_printable_characters),
    ro_blob("output", kCommand, at{{14, 2}}, DS(commandOutput_get)),
    rw_text("commandTransactionId", kCommand, at{{14, 3}}, DS(commandTransactionId_get), DS(commandTransactionId_set),
            is_alphanum_extra_string_valid, TF_ESCAPED),
    rw_byte12("command", kCommand, at{{14, 4}}, DS(command_get), DS(command_set)),
    ro_int("commandStatus", kCommand, at{{14, 5}}, DS(commandStatus_get)),
    ro_text("commandFailCause", kCommand, at{{14, 6}}, DS(commandFailCause_get)),
    // Versions.
    ro_int("versionsNumber", kVersions, at{{50, 1, 2}}, DS(versionsNumber_get)),
    ro_digest("hashVersions", kVersions, at{{50, 1, 1}}, computeHashVersions),
    ro_uid("uidVersions", kVersions, at{{50, 1, 500}}, DS(uidVersions_get)),
    // Station.
    ro_text("bootCause", "vnx_loraStation", at{{50, 2}}, DS(bootCause_get)),
    // WAN module.
    ro_int("location", kWan, at{{50, 12, 1}}, DS(wanLocation_get)),
    ro_text("gsmType", kWan, at{{50, 12, 2, 1}}, DS(wanGsmType_get)),
    ro_text("gsmDescr", kWan, at{{50, 12, 2, 2}}, DS(wanGsmDescr_get)),
    ro_text("imei", kWan, at{{50, 12, 2, 3}}, DS(wanImei_get)),
    ro_text("iccId", kWan, at{{50, 12, 2, 4}}, DS(wanIccId_get)),
    ro_text("wlanType", kWan, at{{50, 12, 3, 1}}, DS(wanWlanType_get)),
    ro_text("firmwareDescr", kWan, at{{50, 12, 3, 2}}, DS(wanfirmwareDescr_get)),
    // LAN radio modules.
    ro_int("modulesNumber", "vnx_lanModules", at{{50, 13, 1}}, DS(lanModulesNumber_get)),
    // Configuration.
    ro_digest("hashConfiguration", kConf, at{{50, 14, 1}}, computeHashConfiguration),
    rw_uns("rollbackTmoMn", kConf, at{{50, 14, 2, 1}}, DS(confDmRollbackTmoMn_get), DS(confDmRollbackTmoMn_set), RG_UNSIGNED,
           0, 1440),
    rw_uns("statsPeriod", kConf, at{{50, 14, 2, 2}}, DS(confDmStatsPeriod_get), DS(confDmStatsPeriod_set), RG_UNSIGNED, 0,
           24),
    writable(base("whitelist", kConf, at{{50, 14, 2, 3}}, SK_WHITELIST)),
    rw_file("configRadio", kConf, at{{50, 14, 3, 1}}, DS(confLanConfigRadio_get), DS(confLanConfigRadio_set)),
    rw_int("pwrThreshold", kConf, at{{50, 14, 3, 2, 1}}, DS(confLanPwrThreshold_get), DS(confLanPwrThreshold_set),
           RG_SIGNED, -255, 255),
    rw_uns("durationThreshold", kConf, at{{50, 14, 3, 2, 2}}, DS(confLanDurationThreshold_get),
           DS(confLanDurationThreshold_set), RG_UNSIGNED, 0, 86400),
    rw_int("sourceAux", kConf, at{{50, 14, 4, 1}}, DS(confTimeSourceAux_get), DS(confTimeSourceAux_set), RG_SIGNED, 1, 2),
    rw_int("periodResolution", kConf, at{{50, 14, 4, 2, 1}}, DS(confTimePeriodResolution_get),
           DS(confTimePeriodResolution_set), RG_BITS, kPeriodSteps),
    rw_text("ntp1", kConf, at{{50, 14, 4, 2, 2}}, DS(confTimeNtp1_get), DS(confTimeNtp1_set), are_url_characters_valid,
            TF_ESCAPED),
    rw_text("ntp2", kConf, at{{50, 14, 4, 2, 3}}, DS(confTimeNtp2_get), DS(confTimeNtp2_set), are_url_characters_valid,
            TF_ESCAPED),
    rw_int("ptpMaster", kConf, at{{50, 14, 4, 3}}, DS(confTimePtpMaster_get), DS(confTimePtpMaster_set), RG_SIGNED, 1, 2),
    rw_file("configVpn", kConf, at{{50, 14, 5, 1}}, DS(confVpnConfigVpn_get), DS(confVpnConfigVpn_set)),
    rw_int("dhcp", kConf, at{{50, 14, 6, 3, 1}}, DS(confWanEthDhcp_get), DS(confWanEthDhcp_set), RG_SIGNED, 1, 2),
    rw_addr("defaultIp", kConf, at{{50, 14, 6, 3, 2}}, DS(confWanEthDefaultIp_get), DS(confWanEthDefaultIp_set)),
    rw_addr("defaultNetmask", kConf, at{{50, 14, 6, 3, 3}}, DS(confWanEthDefaultNetmask_get),
            DS(confWanEthDefaultNetmask_set)),
    rw_addr("defaultGateway", kConf, at{{50, 14, 6, 3, 4}}, DS(confWanEthDefaultGateway_get),
            DS(confWanEthDefaultGateway_set)),
    rw_text("dns1", kConf, at{{50, 14, 6, 3, 5}}, DS(confWanEthDns1_get), DS(confWanEthDns1_set), are_url_characters_valid,
            TF_ESCAPED),
    rw_text("dns2", kConf, at{{50, 14, 6, 3, 6}}, DS(confWanEthDns2_get), DS(confWanEthDns2_set), are_url_characters_valid,
            TF_ESCAPED),
    rw_b64("ssid", kConf, at{{50, 14, 6, 4, 1}}, DS(confWanWlanSsid_get), DS(confWanWlanSsid_set), are_printable_characters),
    rw_int("mode", kConf, at{{50, 14, 6, 4, 2}}, DS(confWanWlanMode_get), DS(confWanWlanMode_set), RG_SIGNED, 1, 2),
    secret(rw_b64("passwordWlan", kConf, at{{50, 14, 6, 4, 3}}, nullptr, DS(confWanWlanpassword_set), are_printable_characters),
           true),
    ro_uid("uidConfiguration", kConf, at{{50, 14, 500}}, DS(uidConfiguration_get)),
    // Statistics list.
    ro_text("statisticsList", "vnx_statistics_scalars", at{{50, 15, 1}}, DS(statsList_get)),
};
constexpr size_t kObjects = sizeof k_objects / sizeof k_objects[0];
// Catches a row lost or added by accident. Adding an object on purpose means changing this number
// too.
static_assert(kObjects == 93, "one row per scalar object of the MIB");

// ---- The handler ---------------------------------------------------------------------------

void answer(netsnmp_variable_list* vb, u_char type, const void* value, size_t length) {
  // The library copies the value into the varbind, so callers may pass the address of a local
  // variable or of a buffer they reuse.
  snmp_set_var_typed_value(vb, type, static_cast<const u_char*>(value), length);
}

// The terminating zero is part of the answer: "abc" goes out as 4 bytes, and a null or empty text
// as a single zero byte, never as a string of length 0.
void answer_text(netsnmp_variable_list* vb, const char* text) {
  if (text == nullptr) text = "";
  answer(vb, ASN_OCTET_STR, text, strlen(text) + 1);
}

// Traces at most the first four bytes. They are copied into a zeroed array first, so a null or
// short value is not read past its end: a value of 2 bytes shows as those two followed by 0x00
// 0x00.
void trace_bytes(const scalar& s, const uint8_t* data, size_t length) {
  uint8_t head[4] = {0, 0, 0, 0};
  if (data != nullptr) memcpy(head, data, length < 4 ? length : 4);
  DEBUGMSGTL((s.token, "Snmp Get request, %s size %zu, begin with 0x%02X 0x%02X 0x%02X 0x%02X \n", s.name, length, head[0],
              head[1], head[2], head[3]));
}

// Fills the varbind from the row's getter. No branch reports an error: a value that is absent or
// could not be computed goes out as an empty one of the object's own type.
void get(const scalar& s, netsnmp_variable_list* vb) {
  switch (s.kind) {
    case SK_INT:
    case SK_UNS: {
      int32_t v = (data_station.*s.get_number)();
      DEBUGMSGTL((s.token, "Snmp Get request, %s: %d\n", s.name, v));
      // The same 32 bits are sent either way, and only the type tells how they read: a getter
      // result of -1 stays -1 as INTEGER but becomes 4294967295 as Unsigned32.
      answer(vb, s.kind == SK_INT ? ASN_INTEGER : ASN_UNSIGNED, &v, sizeof v);
      break;
    }
    case SK_CONST:
      answer(vb, ASN_UNSIGNED, &s.constant, sizeof s.constant);
      break;
    case SK_TEXT:
      // Must come before the getter is used: passwordWlan has a null get_text, and calling through
      // it would be undefined behaviour.
      if (s.secret) {
        // Written, never read back: the answer holds nothing of the stored value.
        DEBUGMSGTL((s.token, "Snmp Get request, %s: not readable\n", s.name));
        answer(vb, ASN_OCTET_STR, "", s.hidden_empty ? 0 : 1);
        break;
      }
      {
        const char* text = (data_station.*s.get_text)();
        DEBUGMSGTL((s.token, "Snmp Get request, %s: %s\n", s.name, text ? text : ""));
        answer_text(vb, text);
      }
      break;
    case SK_WHITELIST:
      // The empty literal still holds its terminating zero, and that is the one byte sent.
      answer(vb, ASN_OCTET_STR, "", 1);
      break;
    case SK_ADDR: {
      // The getter must return four readable bytes; they are sent in the order in which they are
      // stored.
      const uint8_t* a = (data_station.*s.get_addr)();
      DEBUGMSGTL((s.token, "Snmp Get request, %s: %d.%d.%d.%d\n", s.name, a[0], a[1], a[2], a[3]));
      answer(vb, ASN_IPADDRESS, a, 4);
      break;
    }
    case SK_BLOB:
    case SK_FILE: {
      // Preset because the getter reports through its two arguments. If the pointer is still null
      // afterwards, the answer is given length 0 whatever the length says.
      uint8_t* data = nullptr;
      uint16_t length = 0;
      (data_station.*s.get_blob)(&data, &length);
      trace_bytes(s, data, length);
      answer(vb, ASN_OPAQUE, data, data ? length : 0);
      break;
    }
    case SK_UID: {
      uint8_t* data = nullptr;
      // Uid getters report their length in 8 bits, unlike the 16 of the blob getters, hence a
      // branch of its own.
      uint8_t length = 0;
      (data_station.*s.get_uid)(&data, &length);
      if (data == nullptr || length <= kUidEmptyMax) {
        DEBUGMSGTL((s.token, "Snmp Get request, %s empty\n", s.name));
        length = 0;
      }
      answer(vb, ASN_OPAQUE, data, length);
      break;
    }
    case SK_DIGEST: {
      uint8_t digest[kDigestLen] = {};
      // Anything but 0 turns the answer into an empty Opaque, so a manager does not receive a
      // partly filled or all-zero buffer as if it were a digest.
      bool ok = s.digest(digest, sizeof digest) == 0;
      DEBUGMSGTL((s.token, "Snmp Get request, hash value %02X %02X %02X .. %02X\n", digest[0], digest[1], digest[2],
                  digest[kDigestLen - 1]));
      answer(vb, ASN_OPAQUE, digest, ok ? sizeof digest : 0);
      break;
    }
  }
}

// The longest text that still travels whole once escaped or encoded.
int text_length_status(const scalar& s, const char* text, size_t length) {
  // The row's own bounds come first and hold for every form. For installDate they are 19 and 24,
  // both included, so 18 or 25 bytes give wrongLength.
  if (length < s.min_length || length > s.max_length) return SNMP_ERR_WRONGLENGTH;
  // The text itself is passed, since how much it grows by escaping depends on its characters; for
  // base64 the length is enough.
  if (s.form == TF_ESCAPED) return mibhost_check_escaped_text(ASN_OCTET_STR, text, length, MIBHOST_SEND_TEXT_MAX + 1);
  if (s.form == TF_BASE64) return mibhost_check_base64_input(ASN_OCTET_STR, length, MIBHOST_SEND_TEXT_MAX);
  return SNMP_ERR_NOERROR;
}

bool in_range(const scalar& s, int32_t v);

// First SET phase, reached by writable rows only. It inspects the varbind and changes nothing, so
// a refusal here leaves the station as it was, even when the request carries several objects.
int reserve1(const scalar& s, netsnmp_variable_list* vb) {
  switch (s.kind) {
    case SK_INT:
    case SK_UNS: {
      // The type is settled before the value is read: val is a union, and its integer member means
      // something only for an integer syntax. The range test is skipped when the type is wrong.
      int status = netsnmp_check_vb_type(vb, s.kind == SK_INT ? ASN_INTEGER : ASN_UNSIGNED);
      if (status == SNMP_ERR_NOERROR && s.range_first && !in_range(s, static_cast<int32_t>(*vb->val.integer))) {
        DEBUGMSGTL((s.token, "Snmp Set Request (MODE_SET_RESERVE1), %s bad value : %ld\n", s.name, *vb->val.integer));
        status = SNMP_ERR_WRONGVALUE;
      }
      return status;
    }
    case SK_TEXT: {
      DEBUGMSGTL((s.token, "Snmp Set Request (MODE_SET_RESERVE1), len: %zu\n", vb->val_len));
      int status = netsnmp_check_vb_type(vb, ASN_OCTET_STR);
      if (status != SNMP_ERR_NOERROR) return status;
      const char* text = reinterpret_cast<const char*>(vb->val.string);
      // Length before content, so the character check runs only on a text of acceptable size. The
      // length is passed on with it, because the received string need not end with a zero.
      status = text_length_status(s, text, vb->val_len);
      if (status != SNMP_ERR_NOERROR) return status;
      if (s.check(text, static_cast<int>(vb->val_len)) != 0) {
        DEBUGMSGTL((s.token, "%s contains invalid characters\n", s.name));
        return SNMP_ERR_WRONGVALUE;
      }
      return SNMP_ERR_NOERROR;
    }
    case SK_ADDR:
      DEBUGMSGTL((s.token, "Snmp Set Request (MODE_SET_RESERVE1), len: %zu\n", vb->val_len));
      // The setter formats exactly four bytes: anything else would answer success and send nothing.
      return mibhost_check_ipaddress(vb->type, vb->val_len);
    case SK_FILE:
      // Any syntax is taken as the file's bytes, but no more of them than the cache and the
      // exchanged file hold: a longer content would reach wardend cut.
      if (vb->val_len <= MIBHOST_BLOB_MAX) return SNMP_ERR_NOERROR;
      DEBUGMSGTL((s.token, "Snmp Set Request (MODE_SET_RESERVE1), %s size %zu over %zu\n", s.name, vb->val_len,
                  MIBHOST_BLOB_MAX));
      return SNMP_ERR_WRONGLENGTH;
    // Leaves SK_WHITELIST among the writable kinds, for which any syntax and length are accepted.
    default:
      return SNMP_ERR_NOERROR;
  }
}

bool in_range(const scalar& s, int32_t v) {
  // Undoes the sign of the cast to int32_t for RG_UNSIGNED. An INTEGER of -1 for doorThreshold
  // becomes 4294967295 and fails the upper bound of 80000, so negative values need no test of
  // their own.
  uint32_t u = static_cast<uint32_t>(v);
  switch (s.range) {
    case RG_NONE: return true;
    case RG_SIGNED: return v >= s.low && v <= s.high;
    case RG_UNSIGNED: return u >= s.low && u <= s.high;
    // The test against 32 comes first because shifting by the width of the type or more is
    // undefined, and a negative value is a huge number here. For periodResolution, 0x39450 shifted
    // right by 10 is 0xE5, whose lowest bit is 1, so 10 passes; shifted by 11 it is 0x72, and 11
    // is refused.
    case RG_BITS: return u < 32 && ((s.low >> u) & 1) != 0;
  }
  return false;
}

// A setter's result below 1: nothing reached wardend (or the value was not kept). The SET must
// not answer success then; the agent undoes the request's other varbinds as far as it can.
int sent(const scalar& s, int result) {
  if (result >= 1) return SNMP_ERR_NOERROR;
  DEBUGMSGTL((s.token, "Snmp Set Request (SET_ACTION), %s not sent (%d)\n", s.name, result));
  return SNMP_ERR_COMMITFAILED;
}

// Second working phase, where the setters run. It relies on RESERVE1 having checked type and
// length, and does not repeat those tests.
int action(const scalar& s, netsnmp_variable_list* vb) {
  switch (s.kind) {
    case SK_INT:
    case SK_UNS: {
      int32_t v = static_cast<int32_t>(*vb->val.integer);
      // For most ranged rows this is the first range test, and it answers badValue: 90000 for
      // doorThreshold passes RESERVE1 and stops here. The port rows have already been tested once
      // and cannot fail now. The setter is not called for a refused value.
      if (!in_range(s, v)) {
        DEBUGMSGTL((s.token, "Snmp Set Request (SET_ACTION), %s bad value : %d\n", s.name, v));
        return SNMP_ERR_BADVALUE;
      }
      DEBUGMSGTL((s.token, "Snmp Set Request (SET_ACTION), %s: %d\n", s.name, v));
      return sent(s, (data_station.*s.set_number)(s.takes_byte ? (v & 0xFF) : v));
    }
    case SK_TEXT: {
      int result;
      // form decides which setter pointer is valid: rw_b64 fills set_bytes and rw_text fills
      // set_text, leaving the other null. A row with a form that does not match its builder would
      // call through a null pointer.
      if (s.form == TF_BASE64) {
        result = (data_station.*s.set_bytes)(vb->val.string, vb->val_len);
      } else {
        result = (data_station.*s.set_text)(reinterpret_cast<const char*>(vb->val.string), vb->val_len);
      }
      // Keeps the community and the WLAN password out of the debug output. The other texts are
      // printed with an explicit length, as the received bytes need not be zero-terminated.
      if (s.secret) {
        DEBUGMSGTL((s.token, "Snmp Set Request (SET_ACTION), %s (len=%zu)\n", s.name, vb->val_len));
      } else {
        DEBUGMSGTL((s.token, "Snmp Set Request (SET_ACTION), %s: %.*s\n", s.name, static_cast<int>(vb->val_len),
                    reinterpret_cast<const char*>(vb->val.string)));
      }
      return sent(s, result);
    }
    case SK_ADDR:
      return sent(s, (data_station.*s.set_bytes)(vb->val.string, vb->val_len));
    case SK_FILE: {
      // RESERVE1 refused a longer content.
      const int result = (data_station.*s.set_bytes)(vb->val.string, vb->val_len);
      DEBUGMSGTL((s.token, "Snmp Set Request (SET_ACTION), %s size %zu\n", s.name, vb->val_len));
      return sent(s, result);
    }
    // Only traces the content; no setter exists for this kind, so there is no result to pass
    // through sent.
    case SK_WHITELIST:
      DEBUGMSGTL((s.token, "Snmp Set Request (SET_ACTION), whitelist: %.*s\n", static_cast<int>(vb->val_len),
                  reinterpret_cast<const char*>(vb->val.string)));
      return SNMP_ERR_NOERROR;
    default:
      return SNMP_ERR_NOERROR;
  }
}

// Logs the mode and answers genErr. The handler name is given whole for rows such as managerPort,
// logged as handle_port, and is otherwise built from the object's name.
int unknown_mode(const scalar& s, int mode) {
  if (s.handler) {
    snmp_log(LOG_ERR, "unknown mode (%d) in %s\n", mode, s.handler);
  } else {
    snmp_log(LOG_ERR, "unknown mode (%d) in handle_%s\n", mode, s.name);
  }
  return SNMP_ERR_GENERR;
}

// Shared by all rows: the one that applies comes from myvoid, set at registration. Errors of a SET
// are attached to the request, while the return value signals failure only for a mode the row does
// not support.
int handle_scalar(netsnmp_mib_handler* handler, netsnmp_handler_registration*, netsnmp_agent_request_info* info,
                  netsnmp_request_info* requests) {
  const scalar& s = *static_cast<const scalar*>(handler->myvoid);
  netsnmp_variable_list* vb = requests->requestvb;
  // GETNEXT needs no case of its own, since the helpers added by netsnmp_register_scalar turn it
  // into a GET of the instance.
  if (info->mode == MODE_GET) {
    get(s, vb);
    return SNMP_ERR_NOERROR;
  }
  if (!s.writable) return unknown_mode(s, info->mode);
  switch (info->mode) {
    case MODE_SET_RESERVE1: {
      int status = reserve1(s, vb);
      // For these three kinds the status is recorded even when it is SNMP_ERR_NOERROR, which
      // leaves the request without an error.
      if (status != SNMP_ERR_NOERROR || s.kind == SK_TEXT || s.kind == SK_ADDR || s.kind == SK_FILE) {
        netsnmp_set_request_error(info, requests, status);
      }
      return SNMP_ERR_NOERROR;
    }
    case MODE_SET_ACTION: {
      int status = action(s, vb);
      if (status != SNMP_ERR_NOERROR) netsnmp_set_request_error(info, requests, status);
      return SNMP_ERR_NOERROR;
    }
    // RESERVE1 holds no resources, so RESERVE2 and FREE have nothing to take or release, and the
    // setter has already run in ACTION, so COMMIT has nothing left to do.
    case MODE_SET_RESERVE2:
    case MODE_SET_COMMIT:
    case MODE_SET_FREE:
    case MODE_SET_UNDO:
      return SNMP_ERR_NOERROR;
    default:
      return unknown_mode(s, info->mode);
  }
}

}  // namespace

// The number of rows in the table, which does not depend on how many were registered successfully.
size_t mibhost_scalar_count() { return kObjects; }

// Registers the rows in table order. A failure is logged and the loop goes on, so one object that
// cannot be registered does not take the others with it.
void mibhost_scalar_register() {
  const char* token = nullptr;
  for (const scalar& s : k_objects) {
    // Traces the start of a module once per run of rows with the same token. The text is compared,
    // not the pointer, so equal tokens need not be the same literal.
    if (token == nullptr || strcmp(token, s.token) != 0) {
      token = s.token;
      DEBUGMSGTL((token, "Initializing\n"));
    }
    oid name[kOidMax];
    // Builds the OID from the enterprise prefix and the row's arcs: cpuCurrent becomes
    // 1.3.6.1.4.1.58213.1.2.1.1, 11 arcs long. The instance 0 is not included, because
    // netsnmp_register_scalar adds it.
    memcpy(name, kEnterprise, sizeof kEnterprise);
    memcpy(name + kEnterpriseLen, s.sub, s.sub_len * sizeof(oid));
    netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
        s.name, handle_scalar, name, kEnterpriseLen + s.sub_len, s.writable ? HANDLER_CAN_RWRITE : HANDLER_CAN_RONLY);
    if (reg == nullptr) {
      MIBHOST_LOG(LOG_ERR, "cannot register %s\n", s.name);
      continue;
    }
    // Has to happen before the registration call: that puts helper handlers in front, and
    // reg->handler would then no longer be the one that runs handle_scalar. The pointer stays
    // valid because the table has static storage, and the cast only fits the library's void
    // pointer, as the handler reads the row as const.
    reg->handler->myvoid = const_cast<scalar*>(&s);
    if (netsnmp_register_scalar(reg) != MIB_REGISTERED_OK) MIBHOST_LOG(LOG_ERR, "cannot register %s\n", s.name);
  }
}
