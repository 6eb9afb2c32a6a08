// Commands with a bounded wait: clean children, argv without a shell, kill at the bound.
#include "vos_system.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Runs real child processes and checks their status, log, signal state, open descriptors and end
// at a time bound. Each test gets its own temporary directory, where children leave files that the
// test reads once the call has returned. Commands go either through a shell as one text or as an
// argv array that ends with a null pointer. Tests that change the signal state of the process put
// it back, since children and later tests would inherit it.
class VosSystem : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/vos_sys_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string dir_;
};

TEST_F(VosSystem, ReturnsTheExitStatus) {
  EXPECT_EQ(vos_util_system("exit 0"), 0);
  EXPECT_EQ(vos_util_system("exit 3"), 3);
  // $$ is the shell itself, so the child dies from the signal; that is reported as 128 + 15 = 143,
  // as shells do.
  EXPECT_EQ(vos_util_system("kill -TERM $$"), 128 + SIGTERM);
  const char* argv[] = {"true", nullptr};
  EXPECT_EQ(vos_util_system_argv(argv), 0);
  const char* missing[] = {"/nonexistent/tool", nullptr};
  int rc = vos_util_system_argv(missing);
  EXPECT_TRUE(rc == -1 || rc == 127) << rc;   // 127 where spawning falls back to fork and exec
  EXPECT_EQ(vos_util_system(nullptr), -1);
}

TEST_F(VosSystem, LogNamesTheCommand) {
  // The log goes to standard output, so the capture must start before the call.
  testing::internal::CaptureStdout();
  EXPECT_EQ(vos_util_system("exit 0"), 0);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find(":INFO:wait end of system call("), std::string::npos) << log;
  EXPECT_NE(log.find("):\"exit 0\"\n"), std::string::npos) << log;
}

TEST_F(VosSystem, ArgvValuesAreNotInterpretedByAShell) {
  std::string mark = dir_ + "/injected";
  // A shell would end echo at the semicolon and run touch; as one argv element the whole text is
  // only printed.
  std::string value = "x; touch " + mark;
  const char* argv[] = {"echo", value.c_str(), nullptr};
  EXPECT_EQ(vos_util_system_argv(argv), 0);
  EXPECT_NE(access(mark.c_str(), F_OK), 0);
}

TEST_F(VosSystem, ChildStartsWithACleanSignalStateAndNoInheritedDescriptor) {
  // A blocked mask passes through fork and exec, so without a reset the child would start with
  // these signals blocked.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGCHLD);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {}, old_int {};
  // Ignored signals stay ignored across exec, whereas handlers fall back to the default; hence
  // SIG_IGN here.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);
  int leaked = open("/dev/null", O_RDONLY);   // no close-on-exec on purpose
  ASSERT_GE(leaked, 0);
  // dup2 leaves close-on-exec off on the copy, and a fixed number is easy to look for in the
  // child's list.
  ASSERT_GE(dup2(leaked, 57), 0);
  // The command reads its own status and descriptors (exec: no shell in between).
  std::string status = dir_ + "/status", fds = dir_ + "/fds";
  EXPECT_EQ(vos_util_system(("exec grep -E '^Sig(Blk|Ign)' /proc/self/status > " + status).c_str()), 0);
  EXPECT_EQ(vos_util_system(("exec ls /proc/self/fd > " + fds).c_str()), 0);
  std::ifstream sf(status);
  std::string blk, ignored;
  // The kernel lists SigBlk before SigIgn, so the two reads follow that order.
  std::getline(sf, blk);
  std::getline(sf, ignored);
  EXPECT_EQ(blk, "SigBlk:\t0000000000000000");
  EXPECT_EQ(ignored, "SigIgn:\t0000000000000000");
  std::ifstream ff(fds);
  std::string fd;
  while (ff >> fd) EXPECT_NE(fd, "57");
  close(57);
  close(leaked);
  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(VosSystem, ChildStillRunningAtTheBoundIsKilledAndCollected) {
  std::string pidfile = dir_ + "/pid";
  // The shell and its own child (sleep) are both in the killed process group.
  std::string script = "echo $$ > " + pidfile + "; sleep 60; exit 0";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(vos_util_system_bounded(argv, 50), VOS_SYSTEM_TIMEOUT);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("abort system call:/bin/sh -c echo"), std::string::npos) << log;
  EXPECT_NE(log.find("wait end of system call("), std::string::npos) << log;
  std::ifstream f(pidfile);
  pid_t pid = 0;
  f >> pid;
  // The pid is checked first because kill with pid 0 would address the test's own process group.
  ASSERT_GT(pid, 0);
  // Signal 0 only probes. A dead child that nobody collected would still be found, so ESRCH shows
  // that it was also waited for.
  EXPECT_EQ(kill(pid, 0), -1) << "the child was collected, not left behind";
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(VosSystem, GrepReturnsTheFirstMatchingLine) {
  std::string p = dir_ + "/f";
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // search.
  std::ofstream(p) << "alpha\nbeta gamma\ngamma\n";
  // The line keeps its newline and belongs to the caller, who releases it with free() and not
  // vos_os_free.
  char* line = vos_util_grep(p.c_str(), "gamma");
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "beta gamma\n");
  free(line);
  EXPECT_EQ(vos_util_grep(p.c_str(), "delta"), nullptr);
  EXPECT_EQ(vos_util_grep((dir_ + "/none").c_str(), "a"), nullptr);
  EXPECT_EQ(vos_util_grep(nullptr, "a"), nullptr);
}

}  // namespace
