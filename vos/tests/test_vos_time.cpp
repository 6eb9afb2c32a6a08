// UTC date arithmetic and clock setting through stub tools (the clock itself is never set).
#include "vos_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(VosTime, DateTextsToTimestamps) {
  struct Case {
    const char* text;
    uint32_t want;
  };
  // 0 is both the epoch and the answer to a malformed text, so the result alone cannot tell them
  // apart. 4294967295 is the last second that 32 unsigned bits can hold.
  const Case cases[] = {
      {"2024-03-05 07:08:09", 1709622489},
      {"2024/03/05T07:08:09", 1709622489},   // any separator
      {"1970-01-01 00:00:00", 0},
      {"2000-02-29 12:00:00", 951825600},
      {"2038-01-19 03:14:07", 2147483647},
      {"2106-02-07 06:28:15", 4294967295u},
      {"2024-13-05 07:08:09", 0},
      {"2024-03-05 07:08:0", 0},
      {"2024-03-05 24:08:09", 0},
      {"2024-03-00 07:08:09", 0},
      {"2024-03-05 07:60:09", 0},
      {"2024-03-05 07:08:x9", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(vos_util_gmt_date_to_timestamp(c.text), c.want) << c.text;
}

TEST(VosTime, UtcDoesNotDependOnTheLocalZone) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  for (const char* tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT"}) {
    setenv("TZ", tz, 1);
    // The C library takes up a changed TZ at this call.
    tzset();
    EXPECT_EQ(vos_util_gmt_date_to_timestamp("2024-07-01 12:00:00"), 1719835200u) << tz;
    char b[20];
    // The text has 19 characters, so b needs 20 bytes with the terminator.
    EXPECT_EQ(vos_util_timestamp_to_date_gmt(1719835200u, b), 19);
    EXPECT_STREQ(b, "2024-07-01 12:00:00") << tz;
  }
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // July is summer time, two hours ahead of UTC, so 14:00 local is 12:00 UTC.
  EXPECT_EQ(vos_util_date_to_timestamp("2024-07-01 14:00:00"), 1719835200u);   // CEST
  // The sign is UTC minus local time, and the value is the standard hour whatever the season.
  EXPECT_EQ(vos_util_gmt_offset(), -3600);
  // An unset TZ differs from an empty one, so the old state decides which call restores it.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(VosTime, BrokenDownDates) {
  testing::internal::CaptureStdout();
  vos_date_time_t y1999{1999, 12, 31, 23, 59, 59};
  // A year before 2000 still converts: this is the second before 2000-01-01. A year before the
  // epoch gives 0.
  EXPECT_EQ(vos_util_gmt_date_time_to_timestamp(&y1999), 946684799u);
  vos_date_time_t y1899{1899, 12, 31, 23, 59, 59};
  EXPECT_EQ(vos_util_gmt_date_time_to_timestamp(&y1899), 0u);
  EXPECT_EQ(vos_util_gmt_date_time_to_timestamp(nullptr), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Year is less than 2000"), std::string::npos);
  EXPECT_NE(out.find("Invalid date"), std::string::npos);
  char b[20];
  vos_util_timestamp_to_date_gmt(0, b);
  EXPECT_STREQ(b, "1970-01-01 00:00:00");
  EXPECT_GT(vos_util_get_timestamp(), 1700000000u);
}

// Stub date and hwclock record their arguments; PATH points at them first.
class ClockTools : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vos_clock_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* tool : {"date", "hwclock"}) {
      std::string p = dir_ + "/" + tool;
      // dir_ is written into the script now, while $* expands when it runs. Appending to one file
      // keeps the order of calls across both tools.
      std::ofstream(p) << "#!/bin/sh\necho \"" << tool << " $*\" >> \"" << dir_ << "/calls\"\n";
      chmod(p.c_str(), 0755);
    }
    path_ = getenv("PATH") ? getenv("PATH") : "";
    // The old path stays behind the stub directory, so other commands are still found.
    setenv("PATH", (dir_ + ":" + path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    // rmdir needs an empty directory; a test that ran no tool has no calls file, and that failed
    // unlink does no harm.
    for (const char* f : {"date", "hwclock", "calls"}) unlink((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }
  std::string calls() {
    std::ifstream f(dir_ + "/calls");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir_, path_;
};

TEST_F(ClockTools, SetDateRunsDateThenHwclock) {
  vos_date_time_t d{2024, 3, 5, 7, 8, 9};
  EXPECT_EQ(vos_util_set_date_time(&d), 1);
  // date reads MMDDhhmmYYYY.ss, so 2024-03-05 07:08:09 becomes 030507082024.09. The second call
  // copies the system time to the hardware clock in UTC.
  EXPECT_EQ(calls(), "date -u 030507082024.09\nhwclock -w -u\n");
  EXPECT_EQ(vos_util_set_date_time(nullptr), -1);
}

TEST_F(ClockTools, SetDateFromATimestamp) {
  // The same instant as the broken-down date above, so the recorded calls must be identical.
  EXPECT_EQ(vos_util_set_date_time_with_timestamp(1709622489), 1);
  EXPECT_EQ(calls(), "date -u 030507082024.09\nhwclock -w -u\n");
}

}  // namespace
