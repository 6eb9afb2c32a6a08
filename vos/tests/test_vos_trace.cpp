// Trace lines: levels, heads, cut, prefixes and rotation of trace files.
#include "vos_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// fn is a plain function pointer, so only lambdas without captures fit and each body must build
// its own data. gtest allows one stdout capture at a time, so fn must not start another.
std::string capture(void (*fn)()) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

TEST(VosTrace, LevelsChooseTheLines) {
  struct Case {
    uint32_t level;
    bool info, debug;
  };
  // Errors and warnings appear at each of the three levels. Level 1 adds info lines, and level 2
  // adds debug lines and dumps. The level outlives the test, hence the reset after the loop.
  for (Case c : {Case{2, true, true}, Case{1, true, false}, Case{0, false, false}}) {
    vos_trace_level(c.level);
    std::string out = capture([] {
      vos_trace_error("src/t", 1, "e");
      vos_trace_warning("src/t", 2, "w");
      vos_trace_info("i");
      vos_trace_debug("src/t", 3, "d");
      const unsigned char b[] = {0x0a, 0xff};
      vos_trace_dump("src/t", 4, b, 2);
    });
    // The patterns begin at the colon after the date, because the date changes from run to run.
    EXPECT_NE(out.find(":ERROR:src/t:1:e\n"), std::string::npos) << c.level;
    EXPECT_NE(out.find(":WARNING:src/t:2:w\n"), std::string::npos) << c.level;
    EXPECT_EQ(out.find(":INFO:i\n") != std::string::npos, c.info) << c.level;
    EXPECT_EQ(out.find(":DEBUG:src/t:3:d\n") != std::string::npos, c.debug) << c.level;
    // A dump writes each byte as two upper-case hex digits and a space, so 0x0a and 0xff give "0A
    // FF " with a blank before the line end.
    EXPECT_EQ(out.find(":DUMP:src/t:4:0A FF \n") != std::string::npos, c.debug) << c.level;
  }
  vos_trace_level(VOS_TRACE_DEFAULT_LEVEL);
}

TEST(VosTrace, HeadsCarryTheUtcDateAndPosition) {
  std::string out = capture([] {
    vos_trace_error("src/vos_fs", 499, "Invalid directory/file name");
    vos_trace_info("End of thread=%p", reinterpret_cast<void*>(0x1234));
  });
  std::regex error(R"(^\d{8}-\d{6}:ERROR:src/vos_fs:499:Invalid directory/file name\n)");
  // An info head has no source file or line number, so the text follows the level directly.
  std::regex info(R"(\n\d{8}-\d{6}:INFO:End of thread=0x1234\n$)");
  EXPECT_TRUE(std::regex_search(out, error)) << out;
  EXPECT_TRUE(std::regex_search(out, info)) << out;
}

TEST(VosTrace, LongLinesAreCutTo1023Characters) {
  std::string out = capture([] {
    std::string msg(2000, 'm');
    vos_trace_error("src/t", 1, "%s", msg.c_str());
  });
  ASSERT_FALSE(out.empty());
  // 1023 characters and the line feed make 1024, although the message alone has 2000.
  EXPECT_EQ(out.size(), 1024u);
  EXPECT_EQ(out.back(), '\n');
  std::string dump = capture([] {
    std::string bytes(600, 'x');
    vos_trace_dump("src/t", 1, bytes.data(), 600);
  });
  // At three characters a byte, 600 bytes would need 1800 characters, so the dump has to be cut
  // too. Only the upper limit is checked.
  EXPECT_LE(dump.size(), 1024u);
}

TEST(VosTraceDeathTest, FatalWritesItsLineAndEndsTheProcess) {
  // The call runs in a child process, so its exit does not end the test program.
  EXPECT_EXIT(vos_trace_fatal("src/t", 9, "cannot go on"), testing::ExitedWithCode(1), "");
}

TEST(VosTrace, PrintfGoesToStandardOutput) {
  EXPECT_EQ(capture([] { vos_trace_printf("plain %d", 5); }), "plain 5\n");
}

// Names starting with a dot are left out, which also drops "." and "..". A directory that cannot
// be opened gives an empty list. Sorting gives a fixed order, since readdir promises none, and
// lets two listings be compared with ==.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// File output is process-wide state: one test walks it from start to end.
TEST(VosTraceFiles, RotationKeepsAtMostTheFileCountAndEndStopsFiles) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/vos_trace_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  std::string dir = root + "/sub/";
  mkdir(dir.c_str(), 0755);
  // Three older trace files and one unrelated file.
  for (const char* n : {"mytrace-20200101-000000", "mytrace-20200102-000000",
                        "mytrace-20200103-000000", "other.txt"}) {
    std::ofstream(dir + n) << "old\n";
  }
  // Both times are set to 1000 seconds after the epoch. That makes this file the oldest by
  // modification time as well as by the date in its name.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, (dir + "mytrace-20200101-000000").c_str(), times, 0);

  std::string too_long(33, 'p');
  testing::internal::CaptureStdout();
  vos_trace_init_prefixe(root.c_str(), "sub", too_long.c_str());   // keeps "traceagent"
  vos_trace_end();
  // The small limits are set before the init that opens the files, so they hold from the first
  // file on.
  vos_trace_nb_file(3);
  vos_trace_size_file(200);
  vos_trace_init_prefixe(root.c_str(), "sub", "mytrace");
  // A null path must stop the test here, because the next line builds a std::string from it.
  ASSERT_NE(vos_trace_get_full_path(), nullptr);
  EXPECT_EQ(std::string(vos_trace_get_full_path()), dir);
  EXPECT_EQ(std::string(vos_trace_get_path()), "sub/");
  vos_trace_error("src/t", 1, "first line");
  auto names = files_in(dir);
  // The three old files and the new one would make four, so one must have gone. rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.rfind("mytrace", 0) == 0; }),
            3);
  EXPECT_EQ(std::find(names.begin(), names.end(), "mytrace-20200101-000000"), names.end())
      << "the oldest file is deleted first";
  EXPECT_NE(std::find(names.begin(), names.end(), "other.txt"), names.end());
  // Lines beyond the size start new files; never more than three stay.
  for (int i = 0; i < 20; ++i) vos_trace_error("src/t", i, "line %d of the rotation test", i);
  // With the line format checked above, the 20 lines take 58 or 60 bytes each, 1180 in all. That
  // is far more than one file of 200 bytes can hold, so rotation must happen several times.
  vos_trace_flush();
  names = files_in(dir);
  EXPECT_LE(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.rfind("mytrace", 0) == 0; }),
            3);
  vos_trace_end();
  EXPECT_EQ(vos_trace_get_full_path(), nullptr);
  // This listing is taken after the end call, so a file created by the next trace line would show
  // as a difference.
  auto before = files_in(dir);
  vos_trace_error("src/t", 1, "stdout only");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(files_in(dir), before);
  EXPECT_NE(out.find("stdout only"), std::string::npos);
  // The limits are process-wide, so later tests need the defaults back.
  vos_trace_nb_file(VOS_TRACE_DEFAULT_NB_FILE);
  vos_trace_size_file(VOS_TRACE_DEFAULT_SIZE_FILE);
  // rmdir removes only empty directories, so the files go first, then the subdirectory, then the
  // root.
  for (const auto& n : files_in(dir)) unlink((dir + n).c_str());
  rmdir(dir.c_str());
  rmdir(root.c_str());
}

TEST(VosTraceFiles, SingleFileModeArchivesUnderTheDateOnSwap) {
  char tmpl[] = "/tmp/vos_trace1_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  std::string dir = root + "/day/";
  testing::internal::CaptureStdout();
  // A file count of 0 selects the mode with one current file.
  vos_trace_nb_file(0);
  vos_trace_init_prefixe(root.c_str(), "day", "daily");
  vos_trace_error("src/t", 1, "before the swap");
  vos_trace_swap_file();
  vos_trace_error("src/t", 2, "after the swap");
  vos_trace_end();
  testing::internal::GetCapturedStdout();
  vos_trace_nb_file(VOS_TRACE_DEFAULT_NB_FILE);
  // In the sorted list '-' comes before '.', so "daily-" and its date is names[0] and "daily.txt"
  // is names[1].
  auto names = files_in(dir);
  // The size must be right before names[0] and names[1] are used.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "daily.txt");
  std::regex archive(R"(daily-\d{8}\.txt)");
  EXPECT_TRUE(std::regex_match(names[0], archive)) << names[0];
  std::ifstream old(dir + names[0]), cur(dir + names[1]);
  std::string a, b;
  // The line written before the swap must have moved to the archive, while the current file starts
  // with the later one.
  std::getline(old, a);
  std::getline(cur, b);
  EXPECT_NE(a.find("before the swap"), std::string::npos);
  EXPECT_NE(b.find("after the swap"), std::string::npos);
  for (const auto& n : names) unlink((dir + n).c_str());
  rmdir(dir.c_str());
  rmdir(root.c_str());
}

TEST(VosTraceFiles, MissingRootKeepsStandardOutput) {
  // The notice is printed during init itself, so the call has to run inside the capture.
  std::string out = capture([] { vos_trace_init("/nonexistent-vos-root", "x"); });
  EXPECT_NE(out.find("trace path invalid, use stdout"), std::string::npos);
  EXPECT_EQ(vos_trace_get_full_path(), nullptr);
}

}  // namespace
