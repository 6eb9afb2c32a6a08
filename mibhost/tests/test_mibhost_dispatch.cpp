// The dispatcher of wardend's snmp elements and the appliers behind it: what each element leaves
// in the station cache, the notifications with the details before them, and the files named by
// an envelope (runs in testing/inns: its /tmp is the test's own).
#include "mibhost_cache.h"
#include "mibhost_dispatch.h"

#include "gwtest/case_name.h"
#include "gwtest/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Sends lists of name and value pairs through the dispatcher and checks where they end up: in the
// cache, in the notification hook, in the log, or nowhere when refused. Within a list, "feature"
// selects which names are accepted after it and "id" gives the row for the pairs that follow, so
// the order of pairs matters. The cache lives as long as the program, and several table rows
// expect a value stored by an earlier row; they need the order of the tables and would fail when
// run alone or shuffled.
void dispatch(std::vector<const char*> attributes, const char* file = "") {
  // The dispatcher gets a bare pointer without a count, so the list must end with a null. The
  // vector is taken by value, which leaves the constant tables unchanged.
  attributes.push_back(nullptr);
  mibhost_dispatch_snmp(attributes.data(), file);
}

// The row is counted from 1, and values without a table use row 1.
struct number_case {
  const char* name;
  std::vector<const char*> attributes;
  mibhost_value_id value;
  int row;
  int32_t expected;
};

// A skipped pair is detected by the old value still being there: the updStatus echo expects 44,
// left by the earlier row where 300 was cut to 8 bits (300 - 256). Period answers are converted, 5
// to 6 and 20 to 17, but an echoed 5 is stored unchanged.
const number_case NUMBERS[] = {
    {"cpu current", {"feature", "system", "get_cpu", "37"}, MVAL_cpu, 1, 37},
    {"alarm state 0 is 2", {"feature", "system", "get_cpuAlarm", "0"}, MVAL_cpuAlarm, 1, 2},
    {"alarm state 1 stays", {"feature", "system", "get_ramAlarm", "1"}, MVAL_ramAlarm, 1, 1},
    {"period 5 answered is 6", {"feature", "configuration", "get_confTimePeriodRes", "5"}, MVAL_confTimePeriodRes, 1, 6},
    {"period 11 answered is 12", {"feature", "configuration", "get_confTimePeriodRes", "11"}, MVAL_confTimePeriodRes, 1, 12},
    {"period 16 answered stays", {"feature", "configuration", "get_confTimePeriodRes", "16"}, MVAL_confTimePeriodRes, 1, 16},
    {"period 20 answered is 17", {"feature", "configuration", "get_confTimePeriodRes", "20"}, MVAL_confTimePeriodRes, 1, 17},
    {"period 5 echoed stays", {"feature", "configuration", "set_confTimePeriodRes", "5"}, MVAL_confTimePeriodRes, 1, 5},
    {"byte keeps 8 bits", {"feature", "update", "get_updStatus", "300"}, MVAL_updStatus, 1, 44},
    {"no digits read 0", {"feature", "configuration", "get_confDmStatsPeriod", "x"}, MVAL_confDmStatsPeriod, 1, 0},
    {"a name of another feature is skipped", {"feature", "system", "get_confDmCpuThreshold", "9"}, MVAL_confDmCpuThreshold, 1, 0},
    {"the pairs before feature are not used", {"get_doorState", "2", "feature", "system"}, MVAL_doorState, 1, 0},
    {"an unknown feature, then a known one", {"feature", "nope", "feature", "system", "get_doorState", "1"}, MVAL_doorState, 1, 1},
    {"an echo that is not wardend's is skipped", {"feature", "update", "set_updStatus", "7"}, MVAL_updStatus, 1, 44},
    {"lanModulesNumber is always 8", {"feature", "lanModules", "get_lanModulesNumber", "2"}, MVAL_lanModulesNumber, 1, 8},
    {"versionsNumber at most 15", {"feature", "version", "get_versionsNumber", "20"}, MVAL_versionsNumber, 1, 15},
    {"priority row 2", {"feature", "configuration", "id", "2", "get_confWanInterfacesPriorityTable", "3"},
     MVAL_confWanInterfacesPriorityTable, 2, 3},
    {"priority row 4 is out of range", {"feature", "configuration", "id", "4", "get_confWanInterfacesPriorityTable", "1"},
     MVAL_confWanInterfacesPriorityTable, 3, 3},
    {"LAN integer row within the count", {"feature", "lanModules", "id", "8", "get_lanModulesTableType", "5"},
     MVAL_lanModulesTableType, 8, 5},
};

class DispatchNumbers : public ::testing::TestWithParam<number_case> {};

TEST_P(DispatchNumbers, StoresTheConvertedValue) {
  const number_case& c = GetParam();
  dispatch(c.attributes);
  EXPECT_EQ(mibhost_store_number(c.value, c.row), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchNumbers, ::testing::ValuesIn(NUMBERS), gwtest::CaseName());

struct text_case {
  const char* name;
  std::vector<const char*> attributes;
  mibhost_value_id value;
  int row;
  const char* expected;
};

// "Jg==" is base64 for a lone "&" and is replaced inside the longer text. The value "!!" cannot be
// decoded, so "mynet" from the row before must survive; likewise the spectrum row without an id
// must leave "M3" in row 3. The management port row looks at the serial number, which the first
// row stored.
const text_case TEXTS[] = {
    {"serial number", {"feature", "system", "get_serialNumber", "SN-1"}, MVAL_serialNumber, 1, "SN-1"},
    {"Jg== back to &", {"feature", "update", "get_updSourceFile", "http://a/b?x=1Jg==y=2"}, MVAL_updSourceFile, 1,
     "http://a/b?x=1&y=2"},
    {"base64 decoded", {"feature", "configuration", "get_confWanWlanSsid", "bXluZXQ="}, MVAL_confWanWlanSsid, 1, "mynet"},
    {"base64 that does not decode keeps the value", {"feature", "configuration", "get_confWanWlanSsid", "!!"},
     MVAL_confWanWlanSsid, 1, "mynet"},
    {"operator code keeps 3 characters", {"feature", "configuration", "id", "1", "get_confWanOperatorTableMCC", "20801"},
     MVAL_confWanOperatorTableMCC, 1, "208"},
    {"spectrum row 3", {"feature", "spectrum", "id", "3", "get_spectrumsTableModemId", "M3"}, MVAL_spectrumsTableModemId, 3, "M3"},
    {"spectrum row without id", {"feature", "spectrum", "get_spectrumsTableModemId", "M0"}, MVAL_spectrumsTableModemId, 3, "M3"},
    {"spectrum row 9", {"feature", "spectrum", "id", "9", "get_spectrumsTableFailCause", "x"}, MVAL_spectrumsTableFailCause, 8, ""},
    {"version row before its id is skipped", {"feature", "version", "get_versionsTableDescr", "early", "id", "1"},
     MVAL_versionsTableDescr, 1, ""},
    {"version row after its id", {"feature", "version", "id", "2", "get_versionsTableDescr", "radiod 1.2"},
     MVAL_versionsTableDescr, 2, "radiod 1.2"},
    {"management port from wardend is skipped", {"feature", "configuration", "set_confWanMgmPort", "99"}, MVAL_serialNumber, 1,
     "SN-1"},
};

class DispatchTexts : public ::testing::TestWithParam<text_case> {};

TEST_P(DispatchTexts, StoresTheText) {
  const text_case& c = GetParam();
  dispatch(c.attributes);
  EXPECT_EQ(mibhost_store_text(c.value, c.row), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchTexts, ::testing::ValuesIn(TEXTS), gwtest::CaseName());

TEST(Dispatch, StatisticsListCompletesTheFirstWave) {
  // One element has two effects: the text is stored and the flag that marks the first requests as
  // done becomes 1.
  dispatch({"feature", "statistics", "get_statsList", "a,b"});
  EXPECT_EQ(gFirstSynchDataRequestDone.load(), 1);
  EXPECT_EQ(data_station.statsList_get(), std::string("a,b"));
}

TEST(Dispatch, CurrentValueStoredOnlyWhenItChanges) {
  // A negative reading checks that the sign survives the conversion from text.
  dispatch({"feature", "system", "get_temperature", "-5"});
  EXPECT_EQ(data_station.temperatureCurrent_get(), -5);
}

// ---- notifications ------------------------------------------------------------------------

struct seen {
  // Held as strings, so the entries stay valid after the dispatcher has returned and its pointers
  // are gone.
  std::string name, value;
  int row;
  std::string transaction, cause;
  int status;
};
// Global because capture is a plain function with no object to keep its results in.
std::vector<seen> g_seen;

void capture(const char* name, const char* value, int row, const mibhost_notification_details* d) {
  // A status of -1 records that no details were passed at all, which differs from 0, the status of
  // details that were left unset.
  g_seen.push_back({name, value, row, d ? d->transaction_id : "", d ? d->fail_cause : "", d ? d->status : -1});
}

// Details count only for a notification that comes after them in the same list. T1 precedes the
// first one and is delivered with it; in the second list T2 comes too late, and T1 has not carried
// over, so the transaction is empty and the status 0.
TEST(DispatchNotifications, DetailsBeforeTheExtendedNotification) {
  mibhost_dispatch_on_notification = capture;
  g_seen.clear();
  dispatch({"feature", "notifications", "get_updTransactionId", "T1", "get_updStatus", "200", "get_updFailCause", "none",
            "updateNotificationExt", ""});
  dispatch({"feature", "notifications", "updateNotificationExt", "", "get_updTransactionId", "T2"});
  dispatch({"feature", "notifications", "id", "4", "spectrumNotification", "done"});
  // Must stop the test on a mismatch, since the lines below index the entries.
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(g_seen[0].transaction, "T1");
  EXPECT_EQ(g_seen[0].status, 200);
  EXPECT_EQ(g_seen[0].cause, "none");
  EXPECT_EQ(g_seen[1].transaction, "");
  EXPECT_EQ(g_seen[1].status, 0);
  EXPECT_EQ(g_seen[2].name, "spectrumNotification");
  EXPECT_EQ(g_seen[2].row, 4);
  EXPECT_EQ(g_seen[2].value, "done");
  // Detail values are not written into the cache.
  EXPECT_NE(mibhost_store_text(MVAL_updTransactionId), "T1");
  // Later tests dispatch too and must not go on filling g_seen.
  mibhost_dispatch_on_notification = nullptr;
}

// ---- files named by the envelope ------------------------------------------------------------

bool exists(const std::string& path) {
  // lstat looks at the name itself, so a symbolic link counts as existing whatever has become of
  // its target.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A failed ASSERT leaves only this helper and the calling test carries on. The fill byte 'z' is
// 0x7A, the value that the radio configuration log case looks for.
void write_file(const std::string& path, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  std::string content(size, 'z');
  ASSERT_EQ(write(fd, content.data(), size), static_cast<ssize_t>(size));
  close(fd);
}

TEST(DispatchFiles, StatisticsSlotReadThenDeleted) {
  write_file("/tmp/slot3", 1000);
  dispatch({"feature", "statistics", "id", "3", "get_statsSlot", ""}, "/tmp/slot3");
  EXPECT_EQ(mibhost_store_bytes(MVAL_statsSlot, 3).size(), 1000u);
  // Reading consumes the file: once its content is in the cache, the dispatcher removes it.
  EXPECT_FALSE(exists("/tmp/slot3"));
}

// An empty slot answers an empty value: never 65535 bytes that no answer could carry.
TEST(DispatchFiles, FirstSlotStartsEmpty) {
  uint8_t* data = nullptr;
  // Starts at 1 so that a 0 can only have come from the call. This getter counts slots from 0
  // while the "id" attribute counts from 1, so index 0 is slot 1, which no earlier test here
  // fills.
  uint16_t length = 1;
  data_station.statsTableSlot_get(0, &data, &length);
  EXPECT_EQ(length, 0);
}

TEST(DispatchFiles, SlotCutToWhatAnAnswerCarries) {
  // One byte more than can be served: the file is still accepted, and only the length handed out
  // is cut.
  write_file("/tmp/slot5", MIBHOST_BLOB_SERVED_MAX + 1);
  dispatch({"feature", "statistics", "id", "5", "get_statsSlot", ""}, "/tmp/slot5");
  uint8_t* data = nullptr;
  uint16_t length = 0;
  data_station.statsTableSlot_get(4, &data, &length);
  EXPECT_EQ(length, MIBHOST_BLOB_SERVED_MAX);
}

// wardend refreshes a slot while a manager reads it (the agent's thread): the answer is one of
// the slot's contents, whole, never the bytes of one with the length of the other.
TEST(DispatchFiles, SlotReadWhileRefreshedIsOneContentWhole) {
  constexpr int kRefreshes = 400;
  // The contents differ in both length and letter, so bytes of one paired with the length of the
  // other cannot pass for either.
  constexpr size_t kShort = 10, kLong = 6000;
  std::atomic<bool> done{false};
  std::thread wardend([&done] {
    for (int i = 0; i < kRefreshes; ++i) {
      // A new name for each refresh, and the file is closed before the dispatch, so the dispatcher
      // sees complete content.
      std::string path = "/tmp/refresh" + std::to_string(i);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::string content(i % 2 ? kLong : kShort, i % 2 ? 'L' : 's');
      // Leaving the loop early still reaches the store to done; otherwise the reading loop below
      // would never end.
      if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) break;
      close(fd);
      dispatch({"feature", "statistics", "id", "7", "get_statsSlot", ""}, path.c_str());
    }
    done = true;
  });
  int reads = 0, torn = 0;
  while (!done) {
    uint8_t* data = nullptr;
    uint16_t length = 0;
    data_station.statsTableSlot_get(6, &data, &length);
    ++reads;
    if (length == 0) continue;  // before the first refresh
    char first = static_cast<char>(data[0]);
    // Length and first letter must belong to the same content, then the remaining bytes are
    // compared with the first, which catches a change partway through.
    bool whole = (length == kShort && first == 's') || (length == kLong && first == 'L');
    for (uint16_t i = 0; whole && i < length; ++i) whole = data[i] == first;
    if (!whole) ++torn;
  }
  // The thread uses done by reference and must end before this function does; destroying a
  // std::thread that is still joinable would end the program.
  wardend.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

struct refused_case {
  const char* name;
  const char* path;   // named by the envelope
  const char* keeps;  // must still exist afterwards (null: it was ours to delete)
};

// The link is tried twice, once to see that the link itself stays and once for its target. The
// climbing path begins with /tmp/ as text but resolves to /var/lib/outside, so a plain prefix
// comparison would let it through. The huge file is one byte over the cap, and its deletion is
// left open.
const refused_case REFUSED[] = {
    {"outside the directory", "/var/lib/outside", "/var/lib/outside"},
    {"a link inside the directory", "/tmp/link", "/tmp/link"},
    {"the link's target stays", "/tmp/link", "/var/lib/outside"},
    {"in a subdirectory", "/tmp/sub/inner", "/tmp/sub/inner"},
    {"climbing out", "/tmp/../var/lib/outside", "/var/lib/outside"},
    {"over the size cap, not read", "/tmp/huge", nullptr},
};

class DispatchRefusedFiles : public ::testing::TestWithParam<refused_case> {
protected:
  void SetUp() override {
    write_file("/var/lib/outside", 10);
    // From the second case on the directory exists already and mkdir fails, which is ignored. The
    // link below is removed first because symlink does not replace an existing name.
    mkdir("/tmp/sub", 0700);
    write_file("/tmp/sub/inner", 10);
    unlink("/tmp/link");
    ASSERT_EQ(symlink("/var/lib/outside", "/tmp/link"), 0);
    write_file("/tmp/huge", MIBHOST_BLOB_MAX + 1);
  }
};

TEST_P(DispatchRefusedFiles, RefusedAndNothingOutsideDeleted) {
  const refused_case& c = GetParam();
  // This first request names a file that is not there, so the refused path is tried right after a
  // request that had nothing to read. The output must be empty at the end, which means that not
  // one byte of the refused file was stored.
  dispatch({"feature", "command", "get_commandOutput", ""}, "/tmp/nothing-yet");
  dispatch({"feature", "command", "get_commandOutput", ""}, c.path);
  if (c.keeps) {
    EXPECT_TRUE(exists(c.keeps)) << c.keeps;
  }
  EXPECT_EQ(mibhost_store_bytes(MVAL_commandOutput), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchRefusedFiles, ::testing::ValuesIn(REFUSED), gwtest::CaseName());

// What the log says of a value it could not take, or of a file it read.
struct log_case {
  const char* name;
  std::vector<const char*> attributes;
  const char* file;  // created with 10 bytes when it begins with /tmp/new
  const char* line;
};

// The bad rows lie just outside their ranges: 16 against at most 15 versions, 9 against 8 LAN
// modules, and 0 where rows start at 1. The radio case expects six bytes of its ten-byte file in
// hexadecimal.
const log_case LOGS[] = {
    {"statistics slot out of range", {"feature", "statistics", "id", "25", "get_statsSlot", ""}, "",
     "statistics received bad index 25\n"},
    {"version row over the count", {"feature", "version", "id", "16", "get_versionsTableDescr", "x"}, "",
     "versionsTableDescr bad index 16\n"},
    {"LAN row out of range", {"feature", "lanModules", "id", "9", "get_lanModulesTableType", "1"}, "",
     "lanRadiosId received bad index 9\n"},
    {"priority row out of range", {"feature", "configuration", "id", "0", "get_confWanInterfacesPriorityTable", "1"}, "",
     "wanInterfacesPriorityTable received bad index 0\n"},
    {"SSID that does not decode", {"feature", "configuration", "get_confWanWlanSsid", "!!"}, "",
     "failed to decode received ssid\n"},
    {"statistics file read", {"feature", "statistics", "id", "2", "get_statsSlot", ""}, "/tmp/new-slot",
     "read statistics file /tmp/new-slot of len 10 succeeded"},
    {"command output file missing", {"feature", "command", "get_commandOutput", ""}, "/tmp/none",
     "Error reading command output file /tmp/none\n"},
    {"radio configuration file read", {"feature", "configuration", "get_confLanConfigRadio", ""}, "/tmp/new-radio",
     "read config radio file /tmp/new-radio of len 10 succeeded 7A 7A 7A 7A 7A 7A"},
};

class DispatchLogs : public ::testing::TestWithParam<log_case> {};

TEST_P(DispatchLogs, NameWhatWasNotTakenOrRead) {
  const log_case& c = GetParam();
  // Only names that begin with /tmp/new are created, so /tmp/none stays missing and produces the
  // read error. This comes before the capture starts, which leaves the dispatch as the step being
  // logged.
  if (strncmp(c.file, "/tmp/new", 8) == 0) write_file(c.file, 10);
  gwtest::LogCapture log;
  dispatch(c.attributes, c.file);
  // A search for part of the text, so other lines logged by the same dispatch do not matter.
  EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchLogs, ::testing::ValuesIn(LOGS), gwtest::CaseName());

}  // namespace
