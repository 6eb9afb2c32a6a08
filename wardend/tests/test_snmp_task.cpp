// The file exchange and the remote command as the manager drives them: starts, results,
// refusals while busy, aborts, against the loopback HTTP server inside testing/inns.
#include <limits.h>
#include <unistd.h>

#include <filesystem>

#include "app_notify.h"
#include "app_snmp_task.h"
#include "ops_fixture.h"

namespace {

// Both transfers and commands run after their start call has returned, so the fixture adds waits
// for their end. A test checks status and notifications only after such a wait.
class Task : public OpsTest {
 protected:
  // Polls until nothing runs any more; the tests assert the result, so a transfer that hangs fails
  // the test instead of being checked half done.
  bool filex_ended() { return fake::wait_until([] { return !app_snmp_filexchange_running(); }); }
  bool command_ended() { return fake::wait_until([] { return !app_snmp_command_running(); }); }
  // Writes the parameters straight into the store, past the checks that an SNMP set goes through.
  // Direction 2 downloads source, a URL, to dest, a path; direction 1 uploads source, a path, to
  // dest, a URL.
  void filex(uint32_t direction, const std::string& source, const std::string& dest) {
    vos_var_set_u32("filexchange.direction", direction);
    vos_var_set_val("filexchange.source", source.c_str());
    vos_var_set_val("filexchange.dest", dest.c_str());
  }
};

// Each case runs a whole exchange and checks its end in three places: the stored variables, the
// answer sent and the notifications. The numbers in the failure causes are libcurl result codes:
// 22 for an HTTP error status, 1 for a protocol it was not allowed or able to use.
TEST_F(Task, FileExchange) {
  // The server hands out root/ under /files/ and puts what arrives under /upload/ into capture/.
  write_file(dir.file("root/a.bin"), std::string(70000, 'a'));
  write_file(dir.file("up.bin"), std::string(50000, 'u'));
  struct Case {
    uint32_t direction;
    std::string source;
    std::string dest;
    uint32_t status;
    const char* failcause;
  } cases[] = {
      {2, server->url("/files/a.bin"), "/user/data/a.bin", APP_TASK_DONE, ""},
      {2, server->url("/status/404"), "/user/data/b.bin", APP_TASK_FAILED, "HTTP response code said error (22)"},
      {2, "file://localhost/etc/hostname", "/user/data/c.bin", APP_TASK_FAILED, "Unsupported protocol (1)"},
      {1, dir.file("up.bin"), server->url("/upload/up.bin"), APP_TASK_DONE, ""},
      {1, dir.file("up.bin"), server->url("/status/500"), APP_TASK_FAILED, "HTTP response code said error (22)"},
      {0, "", "", APP_TASK_FAILED, "Error, no direction given !"},
  };
  for (const Case& c : cases) {
    // Drops what the previous case recorded, since the notifications are compared as a whole list.
    fake::clear();
    filex(c.direction, c.source, c.dest);
    // The start returns 1 even for direction 0 or an unsupported protocol; such errors show only
    // in the status and cause once the exchange has ended.
    ASSERT_EQ(app_snmp_filexchange_command(1), 1);
    ASSERT_TRUE(filex_ended());
    EXPECT_EQ(u32("filexchange.status"), c.status) << c.source;
    EXPECT_EQ(text("filexchange.failcause"), c.failcause) << c.source;
    EXPECT_EQ(fake::last_answer("get_copyFailCause"), c.failcause) << c.source;
    // One notification for the start and one for the end, on failure as on success.
    EXPECT_EQ(fake::notifications(), (std::vector<int>{APP_NOTIFY_FILE_TRANSFER, APP_NOTIFY_FILE_TRANSFER}));
    EXPECT_FALSE(file_exists(APP_FILEX_TEMP));
  }
  EXPECT_EQ(read_file("/user/data/a.bin"), std::string(70000, 'a'));
  // The 404 download must not leave the server's error page, or an empty file, at the destination.
  EXPECT_FALSE(file_exists("/user/data/b.bin"));
  EXPECT_EQ(read_file(dir.file("capture/up.bin")), std::string(50000, 'u'));
}

// A download writes only into the folders of exchanged files (the user partition), never over
// what wardend or the SNMP extension read themselves: wardend's state, the update folder and
// markers, the socket, the PID file, the files of /tmp (the board description, the backup of an
// update notification); also not through a link or a ".." that leads there. Every destination
// lies in a private folder of testing/inns, so that a build that took them changes nothing
// outside.
TEST_F(Task, DownloadsGoOnlyWhereExchangedFilesBelong) {
  write_file(dir.file("root/x.bin"), "downloaded");
  std::filesystem::create_directories("/user/wardend");
  std::filesystem::create_directories("/user/data");
  const char* const own[] = {"/user/wardend/var.xml", "/user/wardend/stats.ser", "/var/run/wardend.pid",
                             "/tmp/board_info.json", "/tmp/backup_upd_notif.json", "/user/.update"};
  // Known content in every protected file lets the end of the test tell an untouched file from an
  // overwritten one.
  for (const char* f : own) write_file(f, "mine");
  // Creating a link throws if the name exists, so one left by an interrupted run is removed first.
  // The removal takes the link itself, not what it points to.
  std::filesystem::remove("/tmp/to-state");
  std::filesystem::create_directory_symlink("/user/wardend", "/tmp/to-state");
  std::filesystem::remove("/user/data/to-tmp");
  std::filesystem::create_directory_symlink("/tmp", "/user/data/to-tmp");
  std::filesystem::remove("/user/data/link.bin");
  // The path of this link lies in an allowed folder while its target is protected, so a check of
  // the path's text alone would let it through.
  std::filesystem::create_symlink("/user/wardend/stats.ser", "/user/data/link.bin");
  // Near misses matter as much as plain hits: /user/.updates/fw.ipk is refused but
  // /user/.updates.bin is allowed, so folders must be compared as whole path components, not as
  // string prefixes.
  struct Case {
    std::string dest;
    bool allowed;
  } cases[] = {
      {"/user/wardend/var.xml", false},
      {"/user/wardend/stats.ser", false},
      {"/user/wardend/new.bin", false},
      {"/user/wardend", false},
      {"/user/data/../wardend/var.xml", false},
      {"/user//wardend/var.xml", false},
      {"/tmp/to-state/var.xml", false},
      {"/user/data/link.bin", false},
      {"/tmp/zvpsocketlocal", false},
      {"/var/run/wardend.pid", false},
      {"/var/lib/x.bin", false},
      {"user/data/x.bin", false},
      {"/user", false},
      {APP_FILEX_TEMP, false},
      {"/tmp/board_info.json", false},
      {"/tmp/backup_upd_notif.json", false},
      {"/tmp/exchange/new/x.bin", false},
      {"/user/data/to-tmp/board_info.json", false},
      {"/user/.updates/fw.ipk", false},
      {"/user/.updates/new/fw.ipk", false},
      {"/user/.update", false},
      {"/user/.backup_restored", false},
      {"/user/.stock_restored", false},
      {"/user/data/x.bin", true},
      {"/user/exchange/new/x.bin", true},
      {"/user/.updates.bin", true},
  };
  // Where a relative destination would land if it were taken: the private /var/lib.
  char previous[PATH_MAX];
  // The working directory belongs to the whole process, so it is kept here and put back below for
  // the tests that follow.
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir("/var/lib"), 0);
  for (const Case& c : cases) {
    fake::clear();
    filex(2, server->url("/files/x.bin"), c.dest);
    ASSERT_EQ(app_snmp_filexchange_command(1), 1);
    ASSERT_TRUE(filex_ended());
    EXPECT_EQ(u32("filexchange.status"), c.allowed ? APP_TASK_DONE : APP_TASK_FAILED) << c.dest;
    // A refused destination is reported as a failed transfer with this cause, not by the return
    // value of the start.
    EXPECT_EQ(text("filexchange.failcause"), c.allowed ? "" : "destination not allowed") << c.dest;
    // The check is also called on its own and must agree with the transfer. For allowed paths the
    // file exists by now, so an existing ordinary file may be replaced.
    EXPECT_EQ(app_filex_destination_allowed(c.dest.c_str()), c.allowed ? 1 : 0) << c.dest;
    if (c.allowed) {
      EXPECT_EQ(read_file(c.dest), "downloaded");
    }
  }
  // Catches writes by any route: /tmp/to-state/var.xml, for example, would have changed
  // /user/wardend/var.xml.
  for (const char* f : own) EXPECT_EQ(read_file(f), "mine") << f;
  // Refused paths that did not exist before must still be absent. The list names folders too, such
  // as /tmp/exchange, so the refusal has to come before missing folders are created.
  for (const char* f : {"/user/wardend/new.bin", "/var/lib/x.bin", "/var/lib/user/data/x.bin", "/tmp/exchange",
                        "/user/.updates/fw.ipk", "/user/.updates/new", "/user/.backup_restored",
                        "/user/.stock_restored"})
    EXPECT_FALSE(file_exists(f)) << f;
  ASSERT_EQ(chdir(previous), 0);
  for (const char* f : own) unlink(f);
  std::filesystem::remove("/tmp/to-state");
  std::filesystem::remove("/user/data/to-tmp");
  std::filesystem::remove_all("/user/wardend");
  std::filesystem::remove_all("/user/exchange");
  std::filesystem::remove("/user/.updates.bin");
}

// The stalled reply keeps the download running while a second start is refused and the first one
// is then aborted.
TEST_F(Task, BusyStartRefusedAbortLeavesNoTemporaryFile) {
  write_file(dir.file("root/s.bin"), std::string(10000, 's'));
  filex(2, server->url("/stall/s.bin"), "/user/data/s.bin");
  ASSERT_EQ(app_snmp_filexchange_transid_check("T1"), 1);
  ASSERT_EQ(app_snmp_filexchange_command(1), 1);
  // Once the temporary file has been seen, its absence at the end proves that the abort removed
  // it, not that it was never made.
  ASSERT_TRUE(fake::wait_until([&] { return file_exists(APP_FILEX_TEMP); }));
  EXPECT_EQ(app_snmp_filexchange_available(), 0);
  // The refused identifier is kept for the answer: the start refused next reports T2, not the
  // running T1, and both calls together produce a single message.
  EXPECT_EQ(app_snmp_filexchange_transid_check("T2"), 0);
  EXPECT_EQ(app_snmp_filexchange_command(1), 0);
  ASSERT_EQ(fake::ext_texts().size(), 1u);
  EXPECT_EQ(fake::ext_texts()[0],
            "get_copyTransactionId=\"T2\" get_copyStatus=\"5\" get_copyFailCause=\"not available\"|");
  EXPECT_EQ(app_snmp_filexchange_command(2), 1);
  ASSERT_TRUE(filex_ended());
  EXPECT_EQ(u32("filexchange.status"), APP_TASK_ABORTED);
  // Start, refused second start, abort. The abort notification takes the place of the usual one
  // for the end.
  EXPECT_EQ(fake::notifications(), (std::vector<int>{APP_NOTIFY_FILE_TRANSFER, APP_NOTIFY_FILE_TRANSFER_EXT,
                                                     APP_NOTIFY_FILE_TRANSFER_ABORTED}));
  EXPECT_FALSE(file_exists(APP_FILEX_TEMP));
  EXPECT_FALSE(file_exists("/user/data/s.bin"));
}

// The cause tells an exit status from a signal: in the fourth case $$ is the shell's own process
// number, so the shell kills itself and signal 9 is reported. A command that is not allowed still
// starts with 1 and sends both notifications.
TEST_F(Task, RemoteCommand) {
  struct Case {
    const char* input;
    uint32_t status;
    const char* failcause;
  } cases[] = {
      {"echo hello", APP_TASK_DONE, ""},
      {"exit 1", APP_TASK_FAILED, "execution failure (exit status 1)"},
      {"exit 2", APP_TASK_FAILED, "execution failure (exit status 2)"},
      {"kill -KILL $$", APP_TASK_FAILED, "execution failure (signal 9)"},
      {"tail -f /var/log/messages", APP_TASK_FAILED, "not allowed"},
  };
  vos_var_set_val("command.transid", "C1");
  for (const Case& c : cases) {
    fake::clear();
    vos_var_set_char("command.input", c.input, static_cast<uint32_t>(strlen(c.input)));
    ASSERT_EQ(app_snmp_command_command(1), 1);
    ASSERT_TRUE(command_ended());
    EXPECT_EQ(u32("command.status"), c.status) << c.input;
    EXPECT_EQ(fake::last_answer("get_commandStatus"), std::to_string(c.status)) << c.input;
    EXPECT_EQ(text("command.failcause"), c.failcause) << c.input;
    EXPECT_EQ(fake::notifications(), (std::vector<int>{APP_NOTIFY_COMMAND, APP_NOTIFY_COMMAND}));
  }
}

// The command loops for as long as the file "go" exists, so the test decides when it ends and
// needs no guess about timing.
TEST_F(Task, CommandBusyThenAbortStillReportsItsEnd) {
  write_file(dir.file("go"), "");
  std::string input = "while [ -e " + dir.file("go") + " ]; do sleep 0.05; done; echo ended";
  vos_var_set_char("command.input", input.c_str(), static_cast<uint32_t>(input.size()));
  ASSERT_EQ(app_snmp_command_command(1), 1);
  EXPECT_EQ(app_snmp_command_transid_check("C2"), 0);
  EXPECT_EQ(app_snmp_command_command(1), 0);
  // The abort is accepted but does not stop the shell: the loop ends only when the file is removed
  // below, and the status is then done, not aborted.
  EXPECT_EQ(app_snmp_command_command(2), 1);
  unlink(dir.file("go").c_str());
  ASSERT_TRUE(command_ended());
  EXPECT_EQ(u32("command.status"), APP_TASK_DONE);
  // Unlike an aborted file transfer, an aborted command sends its ordinary end notification as
  // well, after the one for the abort.
  EXPECT_EQ(fake::notifications(), (std::vector<int>{APP_NOTIFY_COMMAND, APP_NOTIFY_COMMAND_EXT,
                                                     APP_NOTIFY_COMMAND_ABORTED, APP_NOTIFY_COMMAND}));
}

}  // namespace
