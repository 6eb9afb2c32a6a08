// The shared system services: UTC date forms, the unique identifier, small file readers, the
// package and process queries (on the stub opkg of testing/inns) and the remote-command runner
// with its refusals, its gzip'd output and its output file that never follows a planted link.
#include <gtest/gtest.h>

#include "gwtest/inns.h"
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "app_sys.h"
#include "fake_program.h"
#include "vos_var.h"
#include "wardend_test_util.h"

extern char** environ;

namespace {

std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "(no file)";
  std::string out;
  char buffer[4096];
  int n;
  while ((n = gzread(f, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

TEST(SysTime, UtcForms) {
  const time_t t = 1797323400;   // 2026-12-15 08:30:00 UTC
  EXPECT_EQ(utc_minute_of_day(t), 510);
  EXPECT_EQ(utc_instant(t), 2026121508u);
  char text[32];
  EXPECT_EQ(_formatLogDate(t, text, sizeof text), 14);
  EXPECT_STREQ(text, "2026-12-15T08:");
}

TEST(SysUniqueId, SixteenUpperHexDigits) {
  char id[APP_SYS_UNIQUE_ID_LENGTH + 1];
  ASSERT_EQ(app_make_unique_id(id, APP_SYS_UNIQUE_ID_LENGTH), 0);
  ASSERT_EQ(strlen(id), APP_SYS_UNIQUE_ID_LENGTH);
  for (const char* p = id; *p; ++p) EXPECT_TRUE(isxdigit(*p) && !islower(*p)) << id;
}

TEST(SysFiles, Readers) {
  TempDir dir;
  write_file(dir.file("lines"), "first 1\nsecond 22\nthird\n");
  write_file(dir.file("count"), "  42 rest\n");
  char line[64];
  EXPECT_EQ(read_nth_line(dir.file("lines").c_str(), 2, line, sizeof line), 0);
  EXPECT_STREQ(line, "second 22\n");
  EXPECT_EQ(read_nth_line(dir.file("lines").c_str(), 4, line, sizeof line), -1);
  EXPECT_EQ(read_nth_line(dir.file("none").c_str(), 1, line, sizeof line), 0);
  EXPECT_EQ(read_count_file(dir.file("count").c_str()), 42);
  EXPECT_EQ(read_count_file(dir.file("lines").c_str()), 0);
  int end = -1;
  char* found = grep_regex_in_file(dir.file("lines").c_str(), "nd [0-9]*", &end);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "second 22\n");
  EXPECT_EQ(end, 9);
  free(found);
  EXPECT_EQ(grep_regex_in_file(dir.file("lines").c_str(), "fourth", &end), nullptr);
  EXPECT_EQ(grep_regex_in_file(dir.file("lines").c_str(), "a\\{", &end), nullptr);
  EXPECT_GT(get_uptime(), 0u);
}

TEST(SysPackages, OpkgListing) {
  const char* stubs = getenv("GW_INNS_STUB_DIR");
  ASSERT_NE(stubs, nullptr) << "runs inside testing/inns --stubs";
  write_file(std::string(stubs) + "/opkg.out", "base-files - 1.0\nwardend - 2.1\nzlib - 1.2\n");
  EXPECT_EQ(opkg_count_installed(), 3);
  char line[64];
  EXPECT_EQ(opkg_installed_line(2, line, sizeof line), 0);
  EXPECT_STREQ(line, "wardend - 2.1");
  EXPECT_EQ(opkg_installed_line(4, line, sizeof line), -1);
  // A listing whose last line has no line feed keeps that line whole.
  write_file(std::string(stubs) + "/opkg.out", "base-files - 1.0\nzlib - 1.2");
  EXPECT_EQ(opkg_installed_line(2, line, sizeof line), 0);
  EXPECT_STREQ(line, "zlib - 1.2");
}

TEST(SysLogins, FailedSshLoginsOfAnHour) {
  // The test's own /var/log (its mount namespace is private to testing/inns).
  GW_ASSERT_INSIDE_INNS();
  ASSERT_EQ(mount("tmpfs", "/var/log", "tmpfs", 0, "mode=755"), 0);
  write_file("/var/log/auth.log",
             "2026-12-15T08:01:02 gw sshd[1]: Failed password for root from 10.0.0.1\n"
             "2026-12-15T08:05:00 gw sshd[2]: Invalid user x from 10.0.0.2\n"      // other case
             "2026-12-15T08:59:59 gw sshd[3]: invalid user admin from 10.0.0.3\n"
             "2026-12-15T09:00:00 gw sshd[4]: Failed password for root from 10.0.0.1\n"
             "2026-12-15T08:30:00 gw sshd[5]: Accepted publickey for root\n");
  write_file("/var/log/auth.log.1", "2026-12-15T08:10:00 gw sshd[6]: Failed password for pi\n");
  EXPECT_EQ(count_failed_ssh_logins(1797321600), 3);   // 2026-12-15 08:00 UTC
  EXPECT_EQ(count_failed_ssh_logins(1797325200), 1);   // 09:00
  umount("/var/log");
}

TEST(SysProcesses, PidofFirst) {
  const char* argv[] = {"sleep", "60", nullptr};
  pid_t child;
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  EXPECT_EQ(pidof_first("sleep"), child);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(pidof_first("sleep"), -1);
  EXPECT_EQ(pidof_first("a;b"), -1);
}

class ShellExec : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    ASSERT_EQ(vos_var_init(dir.file("wardend").c_str()), 1);
    vos_var_set_val("command.failcause", "");
    vos_var_set_val("command.output", "");
    vos_var_set_val("command.transid", "T1");
    fake::clear();
  }
  void TearDown() override { vos_var_close(); }
  std::string failcause() {
    char text[VOS_VAR_VAL_ROOM] = "";
    vos_var_get_val("command.failcause", text);
    return text;
  }
};

TEST_F(ShellExec, Cases) {
  struct Case {
    const char* command;
    int result;
    const char* failcause;
    const char* output;   // null: no output answered
  } cases[] = {
      {"echo hello; echo oops >&2", 0, "", "hello\noops\n"},
      {"echo one; exit 1", 1, "execution failure (exit status 1)", nullptr},
      {"echo two; exit 2", 1, "execution failure (exit status 2)", nullptr},
      {"exit 255", 1, "execution failure (exit status 255)", nullptr},
      {"no-such-program-of-the-gateway", 1, "execution failure (exit status 127)", nullptr},
      {"kill -TERM $$", 1, "execution failure (signal 15)", nullptr},
      {"kill -KILL $$", 1, "execution failure (signal 9)", nullptr},
      {"false || true", 0, "", ""},
      {"tail -f /var/log/messages", 1, "not allowed", nullptr},
      {"more /etc/passwd", 1, "not allowed", nullptr},
      {"navi x", 1, "not allowed", nullptr},   // "vi " ends a longer word
      {"echo 'tail -F x'", 0, "", "tail -F x\n"},
  };
  for (const Case& c : cases) {
    fake::clear();
    vos_var_set_val("command.failcause", "");
    EXPECT_EQ(shell_exec(c.command), c.result) << c.command;
    EXPECT_EQ(failcause(), c.failcause) << c.command;
    std::string attached;
    for (const fake::Sent& s : fake::sent())
      if (s.payload.find("get_commandOutput") != std::string::npos) attached = s.file;
    if (c.output) {
      EXPECT_EQ(attached, "/tmp/commandOutput-T1.txt.gz") << c.command;
      EXPECT_EQ(gunzip(attached), c.output) << c.command;
    } else {
      EXPECT_EQ(attached, "") << c.command;
      EXPECT_EQ(fake::last_answer("get_commandFailCause"), c.failcause) << c.command;
    }
  }
}

TEST_F(ShellExec, OutputFileNamedAfterTransactionWithoutSlashes) {
  vos_var_set_val("command.transid", "a/b");
  EXPECT_EQ(shell_exec("echo x"), 0);
  EXPECT_EQ(gunzip("/tmp/commandOutput-a_b.txt.gz"), "x\n");
}

TEST_F(ShellExec, PlantedLinkNotFollowed) {
  std::string victim = dir.file("victim");
  write_file(victim, "precious\n");
  unlink("/tmp/commandOutput-T1.txt");
  ASSERT_EQ(symlink(victim.c_str(), "/tmp/commandOutput-T1.txt"), 0);
  EXPECT_EQ(shell_exec("echo written"), 0);
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(gunzip("/tmp/commandOutput-T1.txt.gz"), "written\n");
}

}  // namespace
