/*
 * Serves the SNMP tables from one description list, k_tables, which one net-snmp handler
 * interprets for GET and SET. The table iterator walks the rows as plain numbers from 1 up to the
 * current count and hands the number back to the handler as its context. A GET reads through the
 * getters of data_station. A SET is checked whole in its first phase and sent to wardend in the
 * ACTION phase, either value by value or, for spectra, gathered by row and sent as a record. The
 * registrations and row counts lie in arrays parallel to k_tables, so a table's position there is
 * its key.
 */
#include "mibhost_table.h"

#include "mibhost_cache.h"
#include "mibhost_check.h"
#include "mibhost_digest.h"
#include "mibhost_log.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Decides the syntax and length of a GET's answer in get_value. In check it also picks the type
// wanted of a number without a range: Unsigned32 for CK_UNS, INTEGER otherwise.
enum column_kind {
  CK_INDEX,   // the row's index, in the index syntax
  CK_INT,     // INTEGER
  CK_UNS,     // Unsigned32
  CK_TEXT,    // OCTET STRING with its terminating zero byte
  CK_BARE,    // OCTET STRING of the text alone
  CK_HIDDEN,  // written, never read back: a zero-length OCTET STRING
  CK_SLOT,    // Opaque: a statistics slot
};

// How the table's ACTION phase forwards what phase 1 accepted.
enum set_form { SF_NONE, SF_EACH, SF_SPECTRUM };

using row_number_get = int32_t (*mibhost_data_station::*)(int);
using row_text_get = const char* (*mibhost_data_station::*)(int);
using slot_get = void (*mibhost_data_station::*)(int, uint8_t**, uint16_t*);
using row_number_set = int (*mibhost_data_station::*)(int, int32_t);
using row_text_set = int (*mibhost_data_station::*)(int, const char*, size_t);
using char_check = int (*)(const char*, int);

// Room for the 7 arcs of kEnterprise and up to 6 arcs of a table's own. The longest in use,
// operatorTable with 5, comes to 12.
constexpr size_t kOidMax = 13;
constexpr oid kEnterprise[] = {1, 3, 6, 1, 4, 1, 58213};
constexpr size_t kEnterpriseLen = sizeof kEnterprise / sizeof kEnterprise[0];
// With the terminating zero byte that CK_TEXT adds on a GET, a text of this length takes 255
// bytes.
constexpr size_t kTextSetMax = 254;

// One column, described by the pointers that are set: at most one getter, matching the kind, and
// at most one setter. Both setters null makes it read-only. The fields max_length, check and
// escaped apply to text setters, low and high to number setters with ranged set.
struct column {
  unsigned number;
  column_kind kind;
  row_number_get get_number;
  row_text_get get_text;
  slot_get get_slot;
  // SET (none: not writable)
  row_number_set set_number;
  row_text_set set_text;
  size_t max_length;
  char_check check;
  bool ranged;
  int32_t low, high;
  bool escaped;  // travels with each "&" as "Jg==": its escaped form must fit the send area
};

// One table. The arcs in sub follow kEnterprise, and lowest and highest bound the columns that
// net-snmp lets through. start_rows is the row count of a table without a gate, and the upper
// limit for one whose count comes from the cache.
struct table {
  const char* name;
  const char* token;
  oid sub[kOidMax - kEnterpriseLen];
  size_t sub_len;
  u_char index_type;
  unsigned lowest, highest;
  int start_rows;
  // Without this flag the getters receive the row counted from 0, that is the index less 1.
  bool lan_getters;   // getters take the index itself
  mibhost_value_id gate;   // rows above this cached number answer no value (MVAL_NONE: none)
  set_form form;
  std::vector<column> columns;
};

// The base of the other builders: everything is null or 0, so a column has just what its builder
// adds.
column index_col(unsigned number) { return column{number, CK_INDEX, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, false, 0, 0, false}; }
column number_col(unsigned number, column_kind kind, row_number_get get) {
  column c = index_col(number);
  c.kind = kind;
  c.get_number = get;
  return c;
}
column text_col(unsigned number, column_kind kind, row_text_get get) {
  column c = index_col(number);
  c.kind = kind;
  c.get_text = get;
  return c;
}
// The type of the setter selects between the two overloads. Without a range, any value of the
// right type is accepted.
column writes(column c, row_number_set set, bool ranged = false, int32_t low = 0, int32_t high = 0) {
  c.set_number = set;
  c.ranged = ranged;
  c.low = low;
  c.high = high;
  return c;
}
// The check function gets the text with its length and returns 0 to accept it.
column writes(column c, row_text_set set, size_t max_length, char_check check, bool escaped = false) {
  c.set_text = set;
  c.max_length = max_length;
  c.check = check;
  c.escaped = escaped;
  return c;
}

#define DS(member) &mibhost_data_station::member

// Every table, in registration order; the test table last (registered only on request).
const table k_tables[] = {
    {"spectrumsTable", "vnx_spectrums", {13, 1}, 2, ASN_UNSIGNED, 1, 8, MIBHOST_SPECTRUM_ROWS, false, MVAL_NONE, SF_SPECTRUM,
     {index_col(1),
      writes(number_col(2, CK_UNS, DS(spectrumsTableDuration_get)), DS(spectrumsTableDuration_set)),
      writes(text_col(3, CK_TEXT, DS(spectrumsTableDestinationFilename_get)), DS(spectrumsTableDestinationFilename_set),
             kTextSetMax, are_url_characters_valid, true),
      writes(text_col(4, CK_TEXT, DS(spectrumsTableModemId_get)), DS(spectrumsTableModemId_set), kTextSetMax,
             is_alphanum_string_valid),
      writes(text_col(5, CK_TEXT, DS(spectrumsTableTransactionId_get)), DS(spectrumsTableTransactionId_set), kTextSetMax,
             is_alphanum_extra_string_valid),
      writes(number_col(6, CK_INT, DS(spectrumsTableCommand_get)), DS(spectrumsTableCommand_set), true, 1, 2),
      number_col(7, CK_INT, DS(spectrumsTableStatus_get)),
      text_col(8, CK_TEXT, DS(spectrumsTableFailCause_get))}},
    {"versionsTable", "vnx_versions", {50, 1, 3}, 3, ASN_INTEGER, 2, 2, MIBHOST_VERSION_ROWS, false, MVAL_versionsNumber, SF_NONE,
     {text_col(2, CK_TEXT, DS(versionsTableDescr_get))}},
    {"lanRadiosTable", "vnx_lanModules", {50, 13, 2}, 3, ASN_INTEGER, 2, 16, MIBHOST_LAN_ROWS, true, MVAL_lanModulesNumber, SF_NONE,
     {text_col(2, CK_TEXT, DS(lanModulesTableId_get)), number_col(3, CK_INT, DS(lanModulesTableType_get)),
      number_col(4, CK_INT, DS(lanModulesTableLocation_get)), text_col(5, CK_TEXT, DS(lanModulesTableHwVersion_get)),
      text_col(6, CK_TEXT, DS(lanModulesTableFrontRfHwVersion_get)), text_col(7, CK_TEXT, DS(lanModulesTableSwVersion_get)),
      number_col(8, CK_INT, DS(lanModulesTableAntennaNumber_get)),
      number_col(9, CK_INT, DS(lanModulesTableRfFrontInputPathNumber_get)),
      number_col(10, CK_INT, DS(lanModulesTableCentralFrequency_get)),
      number_col(11, CK_INT, DS(lanModulesTableRfPathNumber_get)), number_col(12, CK_INT, DS(lanModulesTablePathWidth_get)),
      number_col(13, CK_INT, DS(lanModulesTableMinTxFrequency_get)),
      number_col(14, CK_INT, DS(lanModulesTableMaxTxFrequency_get)),
      number_col(15, CK_INT, DS(lanModulesTableMinRxFrequency_get)),
      number_col(16, CK_INT, DS(lanModulesTableMaxRxFrequency_get))}},
    {"wanInterfacesPriorityTable", "vnx_wanInterfacesPriority", {50, 14, 6, 1}, 4, ASN_INTEGER, 1, 2,
     MIBHOST_PRIORITY_ROWS, false, MVAL_NONE, SF_EACH,
     {index_col(1), writes(number_col(2, CK_INT, DS(confWanInterfacesPriorityTable_get)), DS(confWanInterfacesPriorityTable_set))}},
    {"operatorTable", "vnx_wanOperatorTable", {50, 14, 6, 2, 5}, 5, ASN_INTEGER, 1, 6, MIBHOST_OPERATOR_ROWS, false, MVAL_NONE,
     SF_EACH,
     {index_col(1),
      writes(text_col(2, CK_BARE, DS(confWanOperatorTableMCC_get)), DS(confWanOperatorTableMCC_set), 3, is_alphanum_string_valid),
      writes(text_col(3, CK_BARE, DS(confWanOperatorTableMNC_get)), DS(confWanOperatorTableMNC_set), 3, is_alphanum_string_valid),
      writes(text_col(4, CK_BARE, DS(confWanOperatorTableAPN_get)), DS(confWanOperatorTableAPN_set), 64, are_printable_characters),
      writes(text_col(5, CK_BARE, DS(confWanOperatorTableLogin_get)), DS(confWanOperatorTableLogin_set), 64,
             are_printable_characters),
      writes(text_col(6, CK_HIDDEN, nullptr), DS(confWanOperatorTablePassword_set), 64, are_printable_characters)}},
    {"statisticsTable", "vnx_statisticsTable", {50, 15, 2}, 3, ASN_INTEGER, 2, 2, MIBHOST_STATS_SLOTS, false, MVAL_NONE, SF_NONE,
     {[] {
       // None of the builders takes a slot getter, so this column is put together in place.
       column c = index_col(2);
       c.kind = CK_SLOT;
       c.get_slot = DS(statsTableSlot_get);
       return c;
     }()}},
    {"testPerfTable", "vnx_testPerf", {2000}, 1, ASN_INTEGER, 2, 2, 1000, false, MVAL_NONE, SF_NONE, {text_col(2, CK_TEXT, nullptr)}},
};
constexpr size_t kTables = sizeof k_tables / sizeof k_tables[0];
// Relies on the test table being the last entry. A table added after it would take over this
// position, and the test table would then be registered along with the ordinary ones.
constexpr size_t kTestPerf = kTables - 1;

// Module state, per table: its registration while registered, and its current row count.
netsnmp_handler_registration* g_registration[kTables];
// For a table without a gate this is the count that is served. For a gated one it is the count
// last traced, as rows_now reads the cache instead.
int g_rows[kTables];

// The test table's texts, prepared once.
char g_perf_descr[1000][MIBHOST_SEND_TEXT_MAX + 1];
// Takes the row from 0 and builds its text on first use, an empty first byte meaning not yet
// built: row 0 gives "Descr 1", row 999 "Descr 1000". The text stays in the static array, so the
// pointer remains valid.
const char* perf_descr(int row) {
  if (row < 0 || row >= 1000) return nullptr;
  if (g_perf_descr[row][0] == '\0') snprintf(g_perf_descr[row], sizeof g_perf_descr[row], "Descr %d", row + 1);
  return g_perf_descr[row];
}

// Values of a spectrum record waiting to be sent, per row: a SET carries some of them and the
// five messages always go out together.
struct spectrum_pending {
  // The values stay here after a record is sent. A SET that carries just the command therefore
  // goes out with the duration, destination, modem and transaction of earlier SETs, or with 0 and
  // empty texts when there were none.
  uint32_t duration = 0;
  std::string destination, modem, transaction;
  int32_t command = 0;
};
spectrum_pending g_spectrum[MIBHOST_SPECTRUM_ROWS];

// Works by the distance from the start of k_tables, so t must be a reference to an element of that
// array; a copy of a table would give a meaningless position.
size_t table_of(const table& t) { return static_cast<size_t>(&t - k_tables); }

const column* column_of(const table& t, unsigned number) {
  for (const column& c : t.columns) {
    if (c.number == number) return &c;
  }
  return nullptr;
}

// ---- Rows: the indexes 1..count ------------------------------------------------------------

// The rows a table has now. A table that follows a count reads it from the cache each time, the
// same number its getters check their rows against: rows that followed the count only once a
// job had run on this thread would lag behind the getters, and vanish for good should the job
// never run.
int rows_now(const table& t) {
  size_t i = table_of(t);
  // An unregistered table has no rows, whatever g_rows or the cache says.
  if (g_registration[i] == nullptr) return 0;
  if (t.gate == MVAL_NONE) return g_rows[i];
  // The low byte of the cached count is used and then cut to start_rows: a count of 3 gives 3
  // rows, 260 gives 4 if the table has room for them.
  int n = mibhost_store_number(t.gate) & 0xFF;
  return n > t.start_rows ? t.start_rows : n;
}

// Positions the iterator on a row, or ends the walk with null. The row number itself is stored in
// the two context pointers, so nothing is allocated and nothing needs freeing. Rows start at 1,
// which leaves a null context free to mean that no row was found.
netsnmp_variable_list* put_row(void** loop, void** data, netsnmp_variable_list* index, netsnmp_iterator_info* info,
                               intptr_t row) {
  const table& t = *static_cast<const table*>(info->myvoid);
  // The count is read anew at each step, so a walk ends early when the count drops below the row
  // it would visit next.
  if (row > rows_now(t)) return nullptr;
  *loop = reinterpret_cast<void*>(row);
  *data = reinterpret_cast<void*>(row);
  // Four bytes are enough here: net-snmp recognises the length of an int and widens the value to
  // its own long, by the type that the index already has.
  uint32_t value = static_cast<uint32_t>(row);
  snmp_set_var_value(index, &value, sizeof value);
  return index;
}

netsnmp_variable_list* first_row(void** loop, void** data, netsnmp_variable_list* index, netsnmp_iterator_info* info) {
  return put_row(loop, data, index, info, 1);
}

// The loop context still holds the row given last, so adding 1 to it is all the state the walk
// needs.
netsnmp_variable_list* next_row(void** loop, void** data, netsnmp_variable_list* index, netsnmp_iterator_info* info) {
  return put_row(loop, data, index, info, reinterpret_cast<intptr_t>(*loop) + 1);
}

// ---- GET -----------------------------------------------------------------------------------

int get_value(const table& t, const column* c, int row, netsnmp_variable_list* vb) {
  if (c == nullptr) {
    snmp_log(LOG_ERR, "unknown column in %s_get_value\n", t.name);
    return SNMP_ERR_GENERR;
  }
  // The gate is read again because the receive thread may have lowered the count since the
  // iterator chose this row. The varbind is then left without a value and no error is raised.
  if (t.gate != MVAL_NONE && row > mibhost_store_number(t.gate)) return SNMP_ERR_NOERROR;
  // The whole index: the test table's rows go to 1000, beyond any byte.
  int arg = t.lan_getters ? row : row - 1;
  switch (c->kind) {
    case CK_INDEX: {
      int32_t v = row;
      snmp_set_var_typed_value(vb, t.index_type, reinterpret_cast<const u_char*>(&v), sizeof v);
      break;
    }
    case CK_INT:
    case CK_UNS: {
      // A number travels as the same 32 bits for both kinds. The type passed with it tells
      // net-snmp whether to widen it as signed or unsigned, so a duration above 2147483647 keeps
      // its value.
      int32_t v = (data_station.*c->get_number)(arg);
      snmp_set_var_typed_value(vb, c->kind == CK_INT ? ASN_INTEGER : ASN_UNSIGNED, reinterpret_cast<const u_char*>(&v),
                               sizeof v);
      break;
    }
    case CK_TEXT:
    case CK_BARE: {
      // The test table's column is the one of these kinds without a getter, and takes its text
      // from perf_descr. A null text leaves the varbind without a value.
      const char* text = c->get_text ? (data_station.*c->get_text)(arg) : perf_descr(arg);
      if (text == nullptr) break;
      DEBUGMSGTL((t.token, " %s index: %d, %s\n", t.name, row, text));
      // The text "abc" goes out as 4 bytes for CK_TEXT and as 3 for CK_BARE; an empty one as 1
      // byte or none.
      snmp_set_var_typed_value(vb, ASN_OCTET_STR, reinterpret_cast<const u_char*>(text),
                               strlen(text) + (c->kind == CK_TEXT ? 1 : 0));
      break;
    }
    // Needs its own case: the column has no getter, and in the text case above a null getter leads
    // to the test table's texts.
    case CK_HIDDEN:
      snmp_set_var_typed_value(vb, ASN_OCTET_STR, reinterpret_cast<const u_char*>(""), 0);
      break;
    case CK_SLOT: {
      uint8_t* data = nullptr;
      uint16_t length = 0;
      (data_station.*c->get_slot)(row - 1, &data, &length);
      DEBUGMSGTL((t.token, " %s index: %d, blob size %d\n", t.name, row, length));
      // A slot without data is answered as an Opaque of length 0, whatever length the getter left
      // behind.
      snmp_set_var_typed_value(vb, ASN_OPAQUE, data, data ? length : 0);
      break;
    }
  }
  return SNMP_ERR_NOERROR;
}

// ---- SET -----------------------------------------------------------------------------------

int check(const table& t, const column* c, netsnmp_variable_list* vb) {
  if (c == nullptr || (c->set_number == nullptr && c->set_text == nullptr)) {
    snmp_log(LOG_ERR, "unknown column in %s_set_reserve1\n", t.name);
    return SNMP_ERR_GENERR;
  }
  if (c->set_number) {
    // The range check also demands an INTEGER, so the column's kind plays no part here. The
    // spectrum command accepts 1 and 2.
    if (c->ranged) return netsnmp_check_vb_int_range(vb, c->low, c->high);
    return netsnmp_check_vb_type(vb, c->kind == CK_UNS ? ASN_UNSIGNED : ASN_INTEGER);
  }
  int status = netsnmp_check_vb_type_and_max_size(vb, ASN_OCTET_STR, c->max_length);
  if (status != SNMP_ERR_NOERROR) return status;
  // An octet string in a varbind need not end in a zero byte, so its length goes along with the
  // pointer from here on.
  const char* text = reinterpret_cast<const char*>(vb->val.string);
  // The setter sends whole or not at all: a text whose escaped form overflows would be dropped.
  if (c->escaped && mibhost_escaped_length(text, vb->val_len) > MIBHOST_SEND_TEXT_MAX) return SNMP_ERR_WRONGLENGTH;
  if (c->check(text, static_cast<int>(vb->val_len)) != 0) {
    DEBUGMSGTL((t.token, "column %u contains invalid characters\n", c->number));
    return SNMP_ERR_WRONGVALUE;
  }
  return SNMP_ERR_NOERROR;
}

// The setter's result: below 1 when nothing reached wardend.
int send_each(const column& c, int row, netsnmp_variable_list* vb) {
  int r = (row - 1) & 255;
  if (c.set_number) return (data_station.*c.set_number)(r, static_cast<int32_t>(*vb->val.integer));
  return (data_station.*c.set_text)(r, reinterpret_cast<const char*>(vb->val.string), vb->val_len);
}

void keep_spectrum(const column& c, int row, netsnmp_variable_list* vb) {
  spectrum_pending& p = g_spectrum[(row - 1) % MIBHOST_SPECTRUM_ROWS];
  // Built before the switch for numbers as well. For those the pointer leads to an integer, and
  // the length of 0 keeps its bytes from being taken as text.
  std::string text(reinterpret_cast<const char*>(vb->val.string), vb->type == ASN_OCTET_STR ? vb->val_len : 0);
  switch (c.number) {
    case 2: p.duration = static_cast<uint32_t>(*vb->val.integer); break;
    case 3: p.destination = text; break;
    case 4: p.modem = text; break;
    case 5: p.transaction = text; break;
    case 6: p.command = static_cast<int32_t>(*vb->val.integer & 0xFFFF); break;
    default: break;
  }
}

// The five messages of one record, in the order wardend expects them; false when one of them
// did not go out (the ones after it are not sent: wardend would start a record from a part).
bool send_spectrum(int row) {
  int r = (row - 1) & 255;
  const spectrum_pending& p = g_spectrum[(row - 1) % MIBHOST_SPECTRUM_ROWS];
  // The chain stops at the first setter that returns less than 1. The command is last, so it goes
  // out only after the four values it works on have been sent.
  return data_station.spectrumsTableTransactionId_set(r, p.transaction.c_str(), p.transaction.size()) >= 1 &&
         data_station.spectrumsTableDuration_set(r, static_cast<int32_t>(p.duration)) >= 1 &&
         data_station.spectrumsTableDestinationFilename_set(r, p.destination.c_str(), p.destination.size()) >= 1 &&
         data_station.spectrumsTableModemId_set(r, p.modem.c_str(), p.modem.size()) >= 1 &&
         data_station.spectrumsTableCommand_set(r, p.command & 0xFF) >= 1;
}

// The number that put_row stored as the context, or 0 when the iterator found no such row.
int request_row(netsnmp_request_info* q) {
  return static_cast<int>(reinterpret_cast<intptr_t>(netsnmp_extract_iterator_context(q)));
}

// A varbind whose value did not reach wardend fails the SET (commitFailed): the manager must not
// hear success for a value nobody received.
void action(const table& t, netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  std::vector<int> rows;
  for (netsnmp_request_info* q = requests; q; q = q->next) {
    if (q->processed) continue;
    // The result is used without a null test: in the first phase a request without table
    // information ends in an error, and a SET with an error does not get as far as ACTION.
    netsnmp_table_request_info* info = netsnmp_extract_table_info(q);
    int row = request_row(q);
    const column* c = column_of(t, info->colnum);
    if (c == nullptr || row < 1) continue;
    if (t.form == SF_EACH) {
      // A failed varbind does not stop the loop; the remaining ones are still sent.
      if (send_each(*c, row, q->requestvb) < 1) {
        DEBUGMSGTL((t.token, "%s column %u row %d not sent\n", t.name, c->number, row));
        netsnmp_set_request_error(reqinfo, q, SNMP_ERR_COMMITFAILED);
      }
    } else if (t.form == SF_SPECTRUM) {
      // Sending waits until the whole request has been read, so that a record goes out once with
      // all its new values. A SET of the duration and the command of row 3 leaves a single 3 in
      // rows.
      keep_spectrum(*c, row, q->requestvb);
      bool seen = false;
      for (int r : rows) seen = seen || r == row;
      if (!seen) rows.push_back(row);
    }
  }
  for (int row : rows) {
    if (send_spectrum(row)) continue;
    DEBUGMSGTL((t.token, "%s row %d not sent\n", t.name, row));
    // The record went out or failed as a whole, so every varbind of the row gets the error, not
    // just the one whose message was refused. Other rows are still tried.
    for (netsnmp_request_info* q = requests; q; q = q->next) {
      if (!q->processed && request_row(q) == row) netsnmp_set_request_error(reqinfo, q, SNMP_ERR_COMMITFAILED);
    }
  }
}

// The one handler behind all the tables; myvoid, set in register_table, tells which table it
// serves. GETNEXT has no case because the iterator helper passes it on as a GET of the row it
// found.
int handle_table(netsnmp_mib_handler* handler, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
                 netsnmp_request_info* requests) {
  const table& t = *static_cast<const table*>(handler->myvoid);
  switch (reqinfo->mode) {
    case MODE_GET:
    case MODE_SET_RESERVE1:
      for (netsnmp_request_info* q = requests; q; q = q->next) {
        if (q->processed) continue;
        netsnmp_table_request_info* info = netsnmp_extract_table_info(q);
        int row = static_cast<int>(reinterpret_cast<intptr_t>(netsnmp_extract_iterator_context(q)));
        const column* c = info ? column_of(t, info->colnum) : nullptr;
        if (reqinfo->mode == MODE_GET) {
          if (row < 1) {
            // A missing row is answered differently by mode: noSuchInstance for a GET, noCreation
            // for a SET, since a SET cannot add rows here.
            netsnmp_set_request_error(reqinfo, q, SNMP_NOSUCHINSTANCE);
            continue;
          }
          int status = get_value(t, c, row, q->requestvb);
          if (status != SNMP_ERR_NOERROR) netsnmp_set_request_error(reqinfo, q, status);
        } else if (row < 1) {
          netsnmp_set_request_error(reqinfo, q, SNMP_ERR_NOCREATION);
        } else {
          // Every varbind passes through this phase before ACTION begins, so one bad value keeps
          // the entire SET from being sent.
          int status = check(t, c, q->requestvb);
          if (status != SNMP_ERR_NOERROR) netsnmp_set_request_error(reqinfo, q, status);
        }
      }
      return SNMP_ERR_NOERROR;
    case MODE_SET_ACTION:
      action(t, reqinfo, requests);
      return SNMP_ERR_NOERROR;
    // The phases before these reserve nothing, so there is nothing to commit, free or undo. They
    // still need their own cases, as the default would answer with an error.
    case MODE_SET_RESERVE2:
    case MODE_SET_COMMIT:
    case MODE_SET_FREE:
    case MODE_SET_UNDO:
      return SNMP_ERR_NOERROR;
    default:
      snmp_log(LOG_ERR, "unknown mode (%d) in %s\n", reqinfo->mode, t.name);
      return SNMP_ERR_GENERR;
  }
}

void register_table(size_t i) {
  const table& t = k_tables[i];
  if (g_registration[i] != nullptr) {
    snmp_log(LOG_ERR, "initialize_table_%s_handler called again\n", t.name);
    return;
  }
  oid name[kOidMax];
  memcpy(name, kEnterprise, sizeof kEnterprise);
  // The table's arcs go directly behind the 7 of kEnterprise: for spectrumsTable 13 and 1 follow,
  // a name of 9 arcs.
  memcpy(name + kEnterpriseLen, t.sub, t.sub_len * sizeof(oid));
  // A table without a form for sending is registered as read-only, and net-snmp then refuses a SET
  // before it reaches handle_table.
  bool writable = t.form != SF_NONE;
  netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
      t.name, handle_table, name, kEnterpriseLen + t.sub_len, writable ? HANDLER_CAN_RWRITE : HANDLER_CAN_RONLY);
  netsnmp_table_registration_info* table_info = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
  netsnmp_iterator_info* iinfo = SNMP_MALLOC_TYPEDEF(netsnmp_iterator_info);
  // All three allocations are made first and tested together, so whichever succeeded must be
  // released here. SNMP_FREE accepts a null pointer; the registration has a release function of
  // its own and is tested first.
  if (reg == nullptr || table_info == nullptr || iinfo == nullptr) {
    snmp_log(LOG_ERR, "malloc failed in initialize_table_%s_handler\n", t.name);
    if (reg) netsnmp_handler_registration_free(reg);
    SNMP_FREE(table_info);
    SNMP_FREE(iinfo);
    return;
  }
  // The table is passed on twice: here for handle_table, and in iinfo for put_row. The cast just
  // fits the void pointer; both read it back as const.
  reg->handler->myvoid = const_cast<table*>(&t);
  netsnmp_table_helper_add_indexes(table_info, t.index_type, 0);
  table_info->min_column = t.lowest;
  table_info->max_column = t.highest;
  iinfo->get_first_data_point = first_row;
  iinfo->get_next_data_point = next_row;
  iinfo->table_reginfo = table_info;
  iinfo->myvoid = const_cast<table*>(&t);
  // Promises rows in ascending index order, which lets the iterator stop at the first match
  // instead of visiting all rows. put_row keeps the promise by counting upwards, and any change to
  // the walk must do so too.
  iinfo->flags = NETSNMP_ITERATOR_FLAG_SORTED;
  g_rows[i] = t.start_rows;
  DEBUGMSGTL((t.token, "Registering table %s as a table iterator\n", t.name));
  if (netsnmp_register_table_iterator2(reg, iinfo) != MIB_REGISTERED_OK) {
    // The failed registration has released reg and iinfo.
    MIBHOST_LOG(LOG_ERR, "cannot register %s\n", t.name);
    return;
  }
  // Set last, because rows_now and release_table take a non-null entry as the sign of a registered
  // table. After a failure it stays null, so the registration can be tried again.
  g_registration[i] = reg;
}

void release_table(size_t i) {
  if (g_registration[i] == nullptr) return;
  DEBUGMSGTL((k_tables[i].token, "Remove all rows (%d) of %s\n", g_rows[i], k_tables[i].name));
  // Unregistering also releases the registration, so the stored pointer is cleared at once. That
  // makes a second release harmless and lets the table be registered anew.
  netsnmp_unregister_handler(g_registration[i]);
  g_registration[i] = nullptr;
  g_rows[i] = 0;
}

}  // namespace

// A table that fails to register is logged and the others are still tried.
void mibhost_table_register() {
  for (size_t i = 0; i < kTestPerf; ++i) register_table(i);
}

void mibhost_table_release() {
  // Runs over the test table as well; release_table passes over tables that are not registered.
  for (size_t i = 0; i < kTables; ++i) release_table(i);
}

void init_vnx_testPerfTable(void) { register_table(kTestPerf); }
void deinit_vnx_testPerfTable(void) { release_table(kTestPerf); }

// Serves the trace alone: walks take the count from the cache, so rows appear and vanish without
// this call. With 5 noted and a new count of 3 it logs a removal and notes 3 for the next
// comparison; an equal count logs nothing.
void mibhost_table_fit(mibhost_value_id count) {
  for (size_t i = 0; i < kTables; ++i) {
    const table& t = k_tables[i];
    if (t.gate == MVAL_NONE || t.gate != count || g_registration[i] == nullptr) continue;
    int n = rows_now(t);
    if (n != g_rows[i]) {
      DEBUGMSGTL((t.token, "%s entries to correspond to new number %d\n", n < g_rows[i] ? "Remove" : "Add", n));
      g_rows[i] = n;
    }
  }
}
