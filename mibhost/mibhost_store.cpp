/*
 * Keeps the cache of MIB values: one slot per value identifier, sized from the mibhost_values
 * table on first use and never resized. mibhost_store_apply checks the row, parses the received
 * text or file by the value's kind and overwrites the slot, while the getters return copies.
 * lock_access guards the contents of all slots and is held only for the copy itself, not while
 * parsing, reading files or logging. Row checks for version and LAN values depend on counts kept
 * in the same cache, so a count has to be applied before the rows it admits.
 */
#include "mibhost_store.h"

#include "mibhost_check.h"
#include "mibhost_log.h"
#include "vos_base64.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::atomic<int> initHandlers{0};
// Set to 1 by mibhost_store_apply once a value flagged MV_WLAN_TYPE has come in; nothing here sets
// it back.
std::atomic<int> initConfiguration{0};
// Set to 1 in the same way by a value flagged MV_STATS_LIST.
std::atomic<int> gFirstSynchDataRequestDone{0};
std::atomic<int> initModule{0};
// Called with the identifier of a row count each time one is applied, even if the count did not
// change; null means no call.
void (*mibhost_store_on_row_count)(mibhost_value_id id) = nullptr;

namespace {

const uint8_t kLocalhost[] = {127, 0, 0, 1};
const uint8_t kNetmask[] = {255, 255, 255, 0};
// These entries replace the whole vector of the priority table, while row checks go by the table's
// rows, so there must be at least one entry per row.
const int32_t kPriorityDefaults[] = {1, 2, 3};

// The values whose start differs from their kind's zero.
struct bytes_default {
  mibhost_value_id id;
  const uint8_t* bytes;
};
const bytes_default kBytesDefaults[] = {
    {MVAL_confWanEthDefaultIp, kLocalhost},
    {MVAL_confWanEthDefaultNetmask, kNetmask},
    {MVAL_confWanEthDefaultGateway, kLocalhost},
};

// A kind listed neither here nor in is_text gets byte storage in slots(), so a new numeric or text
// kind must be added to one of the two.
bool is_number(mibhost_kind k) {
  return k == MK_U32 || k == MK_I32 || k == MK_CUR_U || k == MK_CUR_S || k == MK_BYTE || k == MK_ALARM ||
         k == MK_PERIOD || k == MK_COUNT_VERSIONS || k == MK_COUNT_LAN;
}
bool is_text(mibhost_kind k) { return k == MK_TEXT || k == MK_AMP || k == MK_B64 || k == MK_OPCODE; }

// The storage of one value: fixed from load on, so appliers and getters never allocate.
struct slot {
  std::vector<int32_t> numbers;
  std::vector<char> texts;       // rows x (capacity + 1)
  std::vector<uint8_t> bytes;    // rows x width (addresses, identifiers, blobs)
  std::vector<uint32_t> lengths; // identifiers and blobs
  // Bytes per row in the bytes vector; stays 0 for numbers and texts.
  size_t width = 0;
};

// Not recursive: code holding it must not call a getter. The sizes of the vectors never change
// after load, so they may be tested without it.
std::mutex lock_access;

// The first call builds all slots, and the static initialisation makes that happen once even if
// several threads arrive together. The vector is never deleted, so it stays usable while the
// process exits.
std::vector<slot>& slots() {
  static std::vector<slot>* all = [] {
    auto* s = new std::vector<slot>(MVAL_COUNT);
    for (int i = 0; i < MVAL_COUNT; ++i) {
      const mibhost_value& d = mibhost_values[i];
      slot& v = (*s)[i];
      int rows = d.rows;
      if (is_number(d.kind)) {
        v.numbers.assign(rows, d.number_default);
      } else if (is_text(d.kind)) {
        v.texts.assign(rows * (d.capacity + 1), '\0');
      } else {
        v.width = d.kind == MK_ADDR ? MIBHOST_ADDR_LEN : d.kind == MK_UID ? MIBHOST_ID_LEN : MIBHOST_BLOB_MAX;
        v.bytes.assign(rows * v.width, 0);
        // An identifier or blob has length 0 until something is received and reads as empty. An
        // address is given its full length at once, so its default can be read from the start.
        v.lengths.assign(rows, 0);
        if (d.kind == MK_ADDR) v.lengths.assign(rows, MIBHOST_ADDR_LEN);
      }
    }
    for (const bytes_default& b : kBytesDefaults) memcpy((*s)[b.id].bytes.data(), b.bytes, MIBHOST_ADDR_LEN);
    (*s)[MVAL_confWanInterfacesPriorityTable].numbers.assign(std::begin(kPriorityDefaults), std::end(kPriorityDefaults));
    return s;
  }();
  return *all;
}

// Rows are 1-based and each cell has one byte for the terminator: with a capacity of 16, row 3
// starts at 2 * 17 = 34. The caller has checked the row and holds the lock.
char* text_at(slot& s, const mibhost_value& d, int row) { return &s.texts[(row - 1) * (d.capacity + 1)]; }

void store_text(slot& s, const mibhost_value& d, int row, const char* text, size_t length) {
  char* to = text_at(s, d, row);
  // A text over the capacity is cut, not refused: with a capacity of 8, ten characters are stored
  // as the first eight and a terminator.
  size_t n = length < d.capacity ? length : d.capacity;
  memset(to, 0, d.capacity + 1);
  memcpy(to, text, n);
}

// Rounds a period up to the next of 4, 6, 10, 12, 15, 16 and 17, with two exceptions: anything
// below 4 gives 6, not 4, and anything above 17 gives 17. So 3 and 5 give 6, 7 gives 10, 13 gives
// 15 and 40 gives 17. A number above INT32_MAX turns negative in the cast and gives 6.
int32_t period_step(uint32_t received) {
  int32_t v = static_cast<int32_t>(received);
  if (v <= 4) return v == 4 ? 4 : 6;
  if (v <= 6) return 6;
  if (v <= 10) return 10;
  if (v <= 12) return 12;
  if (v <= 15) return 15;
  if (v <= 17) return v;
  return 17;
}

// The highest row accepted now, which may be lower than the table's rows: with versionsNumber at
// 2, version row 3 is refused. It reads counts through mibhost_store_number, which takes the lock,
// so it must be called without it.
int32_t row_limit(const mibhost_value& d) {
  if (d.flags & MV_LAN_INT) return mibhost_store_number(MVAL_lanModulesNumber);
  if (d.flags & MV_VERSION_ROW) {
    int32_t n = mibhost_store_number(MVAL_versionsNumber);
    return n < d.rows ? n : d.rows;
  }
  return d.rows;
}

// Values whose out-of-range rows are dropped without a log line. The comparison covers the 20
// characters of the prefix, so it matches every name that begins with it.
bool quiet_rows(const mibhost_value& d) {
  return d.feature == ZVP_FEATURE_spectrum || strncmp(d.zvp, "confWanOperatorTable", 20) == 0;
}

// How the log lines name a row value received for a row out of range.
const char* bad_row_text(const mibhost_value& d) {
  if (d.feature == ZVP_FEATURE_lanModules) return "lanRadiosId received bad index";
  if (d.flags & MV_VERSION_ROW) return "versionsTableDescr bad index";
  if (d.id == MVAL_statsSlot) return "statistics received bad index";
  return "wanInterfacesPriorityTable received bad index";
}

// How the log lines name the content of a value file.
const char* file_label(const mibhost_value& d) {
  if (d.id == MVAL_commandOutput) return "command output";
  if (d.id == MVAL_confLanConfigRadio) return "config radio";
  if (d.id == MVAL_confVpnConfig) return "config vpn";
  return "statistics";
}

void apply_file(const mibhost_value& d, slot& s, int row, const char* file) {
  std::string content;
  // The file is read before the lock is taken, so slow disk access does not hold up the getters.
  // If it fails, the slot keeps its former content.
  if (!mibhost_store_take_file(file, content)) {
    MIBHOST_LOG(LOG_WARNING, "Error reading %s file %s\n", file_label(d), file);
    return;
  }
  if (content.size() > MIBHOST_BLOB_SERVED_MAX) {
    // Beyond this no answer holding the value fits one datagram: the agent could only stay silent.
    MIBHOST_LOG(LOG_WARNING, "%s file %s of %zu bytes cut to the %zu an answer can carry\n", d.zvp, file,
                content.size(), MIBHOST_BLOB_SERVED_MAX);
    content.resize(MIBHOST_BLOB_SERVED_MAX);
  }
  {
    std::lock_guard<std::mutex> lock(lock_access);
    uint8_t* to = &s.bytes[(row - 1) * s.width];
    memset(to, 0, s.width);
    memcpy(to, content.data(), content.size());
    s.lengths[row - 1] = static_cast<uint32_t>(content.size());
  }
  // Room for six groups of two hex digits and a space, plus the terminator. Each snprintf
  // overwrites the terminator of the one before, so content 41 42 gives "41 42 ".
  char head[3 * 6 + 1] = "";
  for (size_t i = 0; i < 6 && i < content.size(); ++i) {
    snprintf(head + 3 * i, sizeof head - 3 * i, "%02X ", static_cast<unsigned char>(content[i]));
  }
  MIBHOST_LOG(LOG_DEBUG, "read %s file %s of len %zu succeeded %s\n", file_label(d), file, content.size(), head);
}

}  // namespace

// Applies one received value. A refused row returns early and changes nothing, neither the slot
// nor the flags set at the end. echo matters only to MK_PERIOD.
void mibhost_store_apply(mibhost_value_id id, int row, const char* text, const char* file, bool echo) {
  const mibhost_value& d = mibhost_value_of(id);
  slot& s = slots()[id];
  const char* name = d.zvp;
  bool secret = d.flags & MV_SECRET;
  if (d.rows > 1) {
    int32_t limit = row_limit(d);
    if (row < 1 || row > limit) {
      if (!quiet_rows(d)) MIBHOST_LOG(LOG_DEBUG, "%s %d\n", bad_row_text(d), row);
      return;
    }
  } else {
    // The row received for a single-row value is ignored, so 0, used for scalars, also lands on
    // the first entry.
    row = 1;
  }
  int32_t* number = s.numbers.empty() ? nullptr : &s.numbers[row - 1];
  switch (d.kind) {
    case MK_U32:
    case MK_I32:
    case MK_BYTE:
    case MK_ALARM:
    case MK_PERIOD: {
      int32_t v;
      if (d.kind == MK_U32) {
        // Unsigned values keep their 32 bits in an int32_t: 4294967295 is stored, logged and
        // returned as -1, and the reader has to cast it back. Text without a leading number gives
        // 0.
        v = static_cast<int32_t>(static_cast<uint32_t>(strtoul(text, nullptr, 10)));
      } else if (d.kind == MK_PERIOD) {
        uint32_t u = static_cast<uint32_t>(strtoul(text, nullptr, 10));
        // An echoed period is stored exactly as received; one that is not an echo is first brought
        // to a step, so 7 is kept as 7 in the first case and as 10 in the second.
        v = echo ? static_cast<int32_t>(u) : period_step(u);
      } else {
        v = d.kind == MK_ALARM ? strToMibAlarmState(text) : static_cast<int32_t>(strtol(text, nullptr, 10));
        // Only the low byte is kept: 300 becomes 44 and -1 becomes 255.
        if (d.kind == MK_BYTE) v &= 0xFF;
      }
      {
        std::lock_guard<std::mutex> lock(lock_access);
        *number = v;
      }
      MIBHOST_LOG(LOG_DEBUG, "%s received: %" PRId32 "\n", name, v);
      break;
    }
    case MK_CUR_U:
    case MK_CUR_S: {
      int32_t v = d.kind == MK_CUR_U ? static_cast<int32_t>(static_cast<uint32_t>(strtoul(text, nullptr, 10)))
                                           : static_cast<int32_t>(strtol(text, nullptr, 10));
      bool changed;
      {
        std::lock_guard<std::mutex> lock(lock_access);
        // Comparison and store share one lock, so the answer belongs to the value being replaced.
        // An unchanged value is not logged again.
        changed = *number != v;
        *number = v;
      }
      if (changed) MIBHOST_LOG(LOG_DEBUG, "%s received: %" PRId32 "\n", name, v);
      break;
    }
    case MK_COUNT_VERSIONS:
    case MK_COUNT_LAN: {
      int32_t v = static_cast<int32_t>(strtol(text, nullptr, 10));
      if (d.kind == MK_COUNT_LAN) {
        MIBHOST_LOG(LOG_DEBUG, "lanModulesNumber is %" PRId32 ", but fixed to %d\n", v, MIBHOST_LAN_ROWS);
        // The received number is only logged; the stored count comes from the constant whatever
        // was sent.
        v = MIBHOST_LAN_ROWS & 0xFF;
      } else {
        MIBHOST_LOG(LOG_DEBUG, "versionsNumber received: %" PRId32 "\n", v);
        // The count is brought into 0 to MIBHOST_VERSION_ROWS before it is stored, as row_limit
        // relies on it: -3 becomes 0, which refuses every version row.
        if (v > MIBHOST_VERSION_ROWS) {
          MIBHOST_LOG(LOG_DEBUG, "versionsNumber index %" PRId32 " over limit %d\n", v, MIBHOST_VERSION_ROWS);
          v = MIBHOST_VERSION_ROWS;
        }
        if (v < 0) v = 0;
      }
      {
        std::lock_guard<std::mutex> lock(lock_access);
        *number = v;
      }
      // The lock is released by now, so the callback may read the new count through the getters
      // without a deadlock.
      if (mibhost_store_on_row_count) mibhost_store_on_row_count(id);
      break;
    }
    case MK_TEXT:
    case MK_OPCODE: {
      size_t length = strlen(text);
      {
        std::lock_guard<std::mutex> lock(lock_access);
        store_text(s, d, row, text, length);
      }
      if (secret) {
        MIBHOST_LOG(LOG_DEBUG, "%s received (row %d)\n", name, row);
      } else {
        MIBHOST_LOG(LOG_DEBUG, "%s received: %.*s\n", name, static_cast<int>(d.capacity), text);
      }
      break;
    }
    case MK_AMP: {
      char area[MIBHOST_AMP_TEXT_MAX + 1] = "";
      // The text is copied because decoding changes it in place; "Jg==" turns back into "&", the
      // reverse of the escape in mibhost_set_text. Anything beyond MIBHOST_AMP_TEXT_MAX characters
      // is cut before decoding.
      snprintf(area, sizeof area, "%s", text);
      snmp_url_ampersand_decode(area, sizeof area);
      {
        std::lock_guard<std::mutex> lock(lock_access);
        store_text(s, d, row, area, strlen(area));
      }
      MIBHOST_LOG(LOG_DEBUG, "%s received: %s\n", name, area);
      break;
    }
    case MK_B64: {
      uint8_t area[MIBHOST_B64_AREA];
      // Goes in as the size of the area and comes back as the number of decoded bytes.
      uint32_t length = sizeof area;
      if (base64decode(text, static_cast<uint32_t>(strlen(text)), area, &length) != 0) {
        MIBHOST_LOG(LOG_WARNING, "failed to decode received %s\n",
                    id == MVAL_confWanWlanSsid ? "ssid" : name);
        break;
      }
      {
        std::lock_guard<std::mutex> lock(lock_access);
        // The decoded bytes have no terminator, so the search for a zero byte stops at length. A
        // zero byte among them ends the stored text.
        store_text(s, d, row, reinterpret_cast<const char*>(area), strnlen(reinterpret_cast<const char*>(area), length));
      }
      if (secret) {
        MIBHOST_LOG(LOG_DEBUG, "%s received\n", name);
      } else {
        MIBHOST_LOG(LOG_DEBUG, "%s received: %.*s\n", name, static_cast<int>(length), reinterpret_cast<const char*>(area));
      }
      break;
    }
    case MK_ADDR: {
      // Parts that cannot be read stay 0, so "10.1" is stored as 10.1.0.0. Each part is reduced to
      // its low byte, and the log line masks it the same way.
      int part[4] = {0, 0, 0, 0};
      sscanf(text, "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]);
      {
        std::lock_guard<std::mutex> lock(lock_access);
        for (int i = 0; i < 4; ++i) s.bytes[i] = static_cast<uint8_t>(part[i]);
      }
      MIBHOST_LOG(LOG_DEBUG, "%s received: %d.%d.%d.%d\n", name, part[0] & 0xFF, part[1] & 0xFF, part[2] & 0xFF, part[3] & 0xFF);
      break;
    }
    case MK_UID: {
      {
        std::lock_guard<std::mutex> lock(lock_access);
        memset(s.bytes.data(), 0, MIBHOST_ID_LEN);
        memcpy(s.bytes.data(), text, strnlen(text, MIBHOST_ID_LEN));
        // A shorter identifier is padded with zero bytes and still counts as full length, so its
        // readers get the padding too.
        s.lengths[0] = MIBHOST_ID_LEN;
      }
      MIBHOST_LOG(LOG_DEBUG, "%s received: %.16s\n", name, text);
      break;
    }
    case MK_FILE:
      apply_file(d, s, row, file);
      break;
  }
  // Also reached when a decode or file read above failed: these flags tell that the value arrived,
  // not that it was stored.
  if (d.flags & MV_WLAN_TYPE) initConfiguration = 1;
  if (d.flags & MV_STATS_LIST) gFirstSynchDataRequestDone = 1;
}

// Reads one row of a value under the lock; fallback when the row or the kind does not fit.
template <typename T, typename Read>
T read_row(mibhost_value_id id, int row, bool (*has)(const slot&), T fallback, Read read) {
  // Tested first because the identifier indexes both the description table and the slots.
  if (id < 0 || id >= MVAL_COUNT) return fallback;
  const mibhost_value& d = mibhost_value_of(id);
  slot& s = slots()[id];
  // The row is checked against the table's fixed rows, not the current count, so a row above a
  // lowered count still returns what it last held.
  if (row < 1 || row > d.rows || !has(s)) return fallback;
  std::lock_guard<std::mutex> lock(lock_access);
  return read(d, s);
}

// These tests tell the storage type by which vector is filled, so asking a text value for a number
// gives the fallback instead of an access outside the vector.
static bool has_numbers(const slot& s) { return !s.numbers.empty(); }
static bool has_texts(const slot& s) { return !s.texts.empty(); }
static bool has_bytes(const slot& s) { return !s.bytes.empty(); }

// A wrong identifier, row or kind gives 0, which the caller cannot tell from a stored 0.
int32_t mibhost_store_number(mibhost_value_id id, int row) {
  return read_row<int32_t>(id, row, has_numbers, 0, [row](const mibhost_value&, slot& s) { return s.numbers[row - 1]; });
}

std::string mibhost_store_text(mibhost_value_id id, int row) {
  return read_row<std::string>(id, row, has_texts, std::string(),
                               [row](const mibhost_value& d, slot& s) { return std::string(text_at(s, d, row)); });
}

// The string is built with an explicit length, so zero bytes inside an address, identifier or blob
// survive; use size(), not strlen, on the result.
std::string mibhost_store_bytes(mibhost_value_id id, int row) {
  return read_row<std::string>(id, row, has_bytes, std::string(), [row](const mibhost_value&, slot& s) {
    uint32_t length = s.lengths[row - 1];
    return std::string(reinterpret_cast<const char*>(&s.bytes[(row - 1) * s.width]), length);
  });
}

// Clears all rows. The zero lengths are what make later reads return an empty string.
void mibhost_store_clear_blob(mibhost_value_id id) {
  slot& s = slots()[id];
  std::lock_guard<std::mutex> lock(lock_access);
  std::fill(s.bytes.begin(), s.bytes.end(), 0);
  std::fill(s.lengths.begin(), s.lengths.end(), 0);
}

// Stores into the first row only and cuts content longer than the row. The identifier is not
// checked and must name a value with byte storage.
void mibhost_store_keep_blob(mibhost_value_id id, const uint8_t* bytes, size_t length) {
  slot& s = slots()[id];
  if (length > s.width) length = s.width;
  std::lock_guard<std::mutex> lock(lock_access);
  std::fill(s.bytes.begin(), s.bytes.begin() + s.width, 0);
  memcpy(s.bytes.data(), bytes, length);
  s.lengths[0] = static_cast<uint32_t>(length);
}

// Reads a file from the exchange directory and removes it. The path must be the directory, a slash
// and one plain name; a subdirectory is refused. A regular file is removed even if it was too
// large or the read fell short, so a second try will not find it. After false, content may be
// partly filled and must not be used.
bool mibhost_store_take_file(const char* path, std::string& content) {
  const size_t dir_length = strlen(MIBHOST_EXCHANGE_DIR);
  const char* name = path + dir_length + 1;
  if (path == nullptr || strncmp(path, MIBHOST_EXCHANGE_DIR, dir_length) != 0 || path[dir_length] != '/' ||
      name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    MIBHOST_LOG(LOG_WARNING, "file %s is not directly in %s: refused\n", path ? path : "", MIBHOST_EXCHANGE_DIR);
    return false;
  }
  // Opening, checking and deleting all go through this one descriptor, so they act on the same
  // directory even if its path is renamed meanwhile.
  int dir = open(MIBHOST_EXCHANGE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    MIBHOST_LOG(LOG_WARNING, "Can't open %s: %s\n", MIBHOST_EXCHANGE_DIR, strerror(errno));
    return false;
  }
  bool ok = false;
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting on a
  // FIFO without a writer, which the file type test then refuses.
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Starts zeroed so that, if the open or fstat fails, S_ISREG is false below and nothing is
  // deleted.
  struct stat st {};
  if (fd < 0) {
    MIBHOST_LOG(LOG_WARNING, "Can't open %s: %s\n", path, strerror(errno));
  } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    MIBHOST_LOG(LOG_WARNING, "%s is not a regular file: refused\n", path);
  } else if (static_cast<uint64_t>(st.st_size) > MIBHOST_BLOB_MAX) {
    MIBHOST_LOG(LOG_WARNING, "%s holds %lld bytes, over %zu: refused\n", path, static_cast<long long>(st.st_size),
                MIBHOST_BLOB_MAX);
  } else {
    // The size is the one seen by fstat: bytes appended later are not read, and a file that shrank
    // ends the loop early and fails. An empty file succeeds with empty content.
    content.assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = read(fd, &content[done], content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ok = done == content.size();
    if (!ok) MIBHOST_LOG(LOG_WARNING, "read of %s ended after %zu of %zu bytes\n", path, done, content.size());
  }
  // Only the regular file that was opened here is removed, and only while the name still is it.
  struct stat now {};
  if (fd >= 0 && S_ISREG(st.st_mode) && fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    // A failed delete is only logged; the content already read still counts.
    if (unlinkat(dir, name, 0) != 0) MIBHOST_LOG(LOG_WARNING, "cannot delete %s: %s\n", path, strerror(errno));
  }
  if (fd >= 0) close(fd);
  close(dir);
  return ok;
}
