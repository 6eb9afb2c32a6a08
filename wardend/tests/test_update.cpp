// The firmware update from the manager's commands to the reboot, against the loopback HTTP
// server and the stub installer, reboot and opkg of testing/inns.
#include <dirent.h>
#include <sys/mount.h>

#include <filesystem>
#include <thread>

#include "gwtest/inns.h"

#include "app_notify.h"
#include "app_snmp_task.h"
#include "app_update.h"
#include "ops_fixture.h"

namespace {

class Update : public OpsTest {
 protected:
  void start(const std::string& url) {
    vos_var_set_val("update.source", url.c_str());
    app_snmp_update_command(1);
  }
  bool ended() { return fake::wait_until([] { return !app_snmp_update_running(); }); }
  // Every entry of the update folder, hidden ones too.
  std::vector<std::string> update_dir() {
    std::vector<std::string> names;
    DIR* d = opendir(APP_UPDATE_DIR);
    while (dirent* e = d ? readdir(d) : nullptr)
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  // A gzip'd tar archive in the server's folder of the files named, with their contents.
  void archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string src = dir.file("src-" + name);
    std::filesystem::remove_all(src);
    std::string names;
    for (const auto& f : files) {
      std::filesystem::create_directories(std::filesystem::path(src + "/" + f.first).parent_path());
      write_file(src + "/" + f.first, f.second);
      names += " " + f.first;
    }
    ASSERT_EQ(system(("tar czf " + dir.file("root/" + name) + " -C " + src + names).c_str()), 0);
  }
};

TEST_F(Update, ArchiveRunsTheInstallerOnceThenRebootsAfterItEnds) {
  mkdir(dir.file("fw").c_str(), 0755);
  write_file(dir.file("fw/install.sh"), "#!/bin/sh\n");
  ASSERT_EQ(system(("tar czf " + dir.file("root/fw.tar.gz") + " -C " + dir.file("fw") + " install.sh").c_str()), 0);
  // An installer that runs until the test lets it end, ahead of inns's stub on PATH.
  mkdir(dir.file("bin").c_str(), 0755);
  write_file(dir.file("bin/trelimd"), "#!/bin/sh\necho \"trelimd-started $*\" >> \"$GW_INNS_STUB_CALLS\"\n"
                                      "while [ ! -e " + dir.file("go") + " ]; do sleep 0.05; done\n"
                                      "echo \"trelimd $*\" >> \"$GW_INNS_STUB_CALLS\"\n");
  chmod(dir.file("bin/trelimd").c_str(), 0755);
  std::string path = getenv("PATH");
  setenv("PATH", (dir.file("bin") + ":" + path).c_str(), 1);
  start(server->url("/files/fw.tar.gz?name=fw.tar.gz"));
  ASSERT_TRUE(fake::wait_until([] { return gwtest::stub_called("trelimd-started -u"); }));
  EXPECT_FALSE(gwtest::stub_called("reboot"));   // not while the installer runs
  write_file(dir.file("go"), "");
  ASSERT_TRUE(ended());
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(gwtest::stub_calls(), (std::vector<std::string>{"trelimd-started -u", "trelimd -u", "reboot"}));
  EXPECT_EQ(u32("update.status"), APP_UPDATE_INSTALLING);
  EXPECT_EQ(fake::count_notifications(APP_NOTIFY_UPDATE), 3);   // started, downloaded, installing
  EXPECT_EQ(fake::close_context_calls(), 1);
  EXPECT_EQ(update_dir(), std::vector<std::string>{"install.sh"});   // extracted, archive removed
  EXPECT_TRUE(log.contains("Progress ("));
}

TEST_F(Update, Failures) {
  write_file(dir.file("root/bad.ipk"), "not a package");
  write_file(dir.file("root/bad.tgz"), "not an archive");
  struct Case {
    const char* path;
    int opkg_status;
    const char* failcause;
  } cases[] = {
      {"/status/404?name=a.ipk", 0, "HTTP response code said error (22)"},
      {"/status/500?name=a.ipk", 0, "HTTP response code said error (22)"},
      {"/files/bad.ipk?name=bad.ipk", 1, "file /user/.updates/bad.ipk not valid or could not be checked (only tar, tgz or ipk are authorized)"},
      {"/files/bad.tgz?name=bad.tgz", 0, "file /user/.updates/bad.tgz not valid or could not be checked (only tar, tgz or ipk are authorized)"},
      {"/files/../x", 0, "file (no file name) not valid or could not be checked (only tar, tgz or ipk are authorized)"},
  };
  for (const Case& c : cases) {
    fake::clear();
    gwtest::set_stub_status("opkg", c.opkg_status);
    start(server->url(c.path));
    ASSERT_TRUE(ended()) << c.path;
    EXPECT_EQ(u32("update.status"), APP_UPDATE_FAILED) << c.path;
    EXPECT_EQ(text("update.failcause"), c.failcause) << c.path;
    EXPECT_EQ(fake::last_answer("get_updStatus"), "8") << c.path;
    EXPECT_TRUE(update_dir().empty()) << c.path;
  }
  EXPECT_EQ(gwtest::stub_calls(), (std::vector<std::string>{"opkg info /user/.updates/bad.ipk"}));
}

// What a failed update wrote goes with it: the archive, its folders and what it unpacked before
// it failed; an archive that would fill the update folder is not unpacked at all.
TEST_F(Update, FailedUpdatesLeaveNothingBehind) {
  GW_ASSERT_INSIDE_INNS();
  std::string random(300000, '\0');
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919) >> 3 ^ i);
  archive("cut.tgz", {{"first.bin", random}, {"second.bin", random}});
  const std::string whole = read_file(dir.file("root/cut.tgz"));
  write_file(dir.file("root/cut.tgz"), whole.substr(0, whole.size() * 2 / 3));
  archive("zeros.tgz", {{"zeros.bin", std::string(8 << 20, '\0')}});
  archive("sub.tgz", {{"install.sh", "#!/bin/sh\n"}});
  write_file(dir.file("root/sub.tgz.bad"), "not an archive");
  // A small update folder: the archive of zeros unpacks to more than it has free.
  ASSERT_EQ(mount("tmpfs", APP_UPDATE_DIR, "tmpfs", 0, "size=4m"), 0);
  struct Case {
    const char* path;
  } cases[] = {
      {"/files/cut.tgz?name=cut.tgz"},
      {"/files/zeros.tgz?name=zeros.tgz"},
      {"/files/sub.tgz.bad?name=a/b/fw.tgz"},
  };
  for (const Case& c : cases) {
    fake::clear();
    start(server->url(c.path));
    ASSERT_TRUE(ended()) << c.path;
    EXPECT_EQ(u32("update.status"), APP_UPDATE_FAILED) << c.path;
    EXPECT_EQ(update_dir(), std::vector<std::string>{}) << c.path;
  }
  EXPECT_TRUE(log.contains("/user/.updates/zeros.tgz unpacks to more than the ")) << log.text();
  EXPECT_TRUE(gwtest::stub_calls().empty());
  umount(APP_UPDATE_DIR);
}

// The distribution's update folder may be missing (a fresh user partition): it is made.
TEST_F(Update, MissingUpdateFolderIsMade) {
  ASSERT_EQ(rmdir("/user/.updates"), 0);
  write_file(dir.file("root/fw.ipk"), "package");
  start(server->url("/files/fw.ipk?name=fw.ipk"));
  ASSERT_TRUE(ended());
  EXPECT_EQ(text("update.failcause"), "");
  EXPECT_EQ(u32("update.status"), APP_UPDATE_INSTALLING);
  EXPECT_EQ(gwtest::stub_calls(), (std::vector<std::string>{"opkg info /user/.updates/fw.ipk", "trelimd -u", "reboot"}));
}

TEST_F(Update, AbortDuringTheDownloadLeavesNoFile) {
  // The file is there before the download asks for it: written after the start, a slow test
  // thread let the server answer 404 first, and the second start below began a new update.
  write_file(dir.file("root/fw.ipk"), std::string(100000, 'x'));
  start(server->url("/stall/fw.ipk?name=fw.ipk"));
  ASSERT_TRUE(fake::wait_until([&] { return served("GET /stall/fw.ipk"); }));
  app_snmp_update_command(1);   // a second start while one runs changes nothing
  app_snmp_update_command(2);
  ASSERT_TRUE(ended());
  EXPECT_EQ(fake::notifications(), (std::vector<int>{APP_NOTIFY_UPDATE, APP_NOTIFY_UPDATE_ABORTED, APP_NOTIFY_UPDATE}));
  EXPECT_EQ(u32("update.status"), APP_UPDATE_FAILED);
  EXPECT_EQ(text("update.failcause"), "Operation was aborted by an application callback (42)");
  EXPECT_TRUE(log.contains("An update is already running"));
  EXPECT_TRUE(update_dir().empty());
  EXPECT_TRUE(gwtest::stub_calls().empty());
}

TEST_F(Update, ResumeAfterRestartChecksTheDownloadedFileWithoutFetching) {
  write_file("/user/.updates/fw.ipk", "package");
  vos_var_set_val("update.source", server->url("/files/fw.ipk?name=fw.ipk").c_str());
  vos_var_set_u32("update.status", APP_UPDATE_DOWNLOADED);
  app_snmp_update_resume();
  ASSERT_TRUE(ended());
  EXPECT_FALSE(served("GET"));
  EXPECT_EQ(gwtest::stub_calls(), (std::vector<std::string>{"opkg info /user/.updates/fw.ipk", "trelimd -u", "reboot"}));
}

TEST_F(Update, ConcurrentFileExchangeBothIntact) {
  std::string fw(200000, '\0'), data(150000, '\0');
  for (size_t i = 0; i < fw.size(); ++i) fw[i] = static_cast<char>(i * 7);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  write_file(dir.file("root/fw.ipk"), fw);
  write_file(dir.file("root/data.bin"), data);
  vos_var_set_u32("filexchange.direction", 2);
  vos_var_set_val("filexchange.source", server->url("/drip/data.bin?chunk=8192&gap=0.01").c_str());
  vos_var_set_val("filexchange.dest", "/user/data/data.bin");
  start(server->url("/drip/fw.ipk?chunk=8192&gap=0.01&name=fw.ipk"));
  ASSERT_EQ(app_snmp_filexchange_command(1), 1);
  ASSERT_TRUE(ended());
  ASSERT_TRUE(fake::wait_until([] { return !app_snmp_filexchange_running(); }));
  EXPECT_EQ(u32("filexchange.status"), APP_TASK_DONE);
  EXPECT_TRUE(read_file("/user/data/data.bin") == data);
  EXPECT_TRUE(read_file("/user/.updates/fw.ipk") == fw);
  EXPECT_EQ(gwtest::stub_calls(), (std::vector<std::string>{"opkg info /user/.updates/fw.ipk", "trelimd -u", "reboot"}));
}

TEST_F(Update, OutcomeAfterTheReboot) {
  struct Case {
    const char* result;   // null: no result file
    uint32_t status;
  } cases[] = {
      {"pkg-a: OK\npkg-b: PARTIAL\n", APP_UPDATE_INSTALLED},
      {"pkg-a: OK\n", APP_UPDATE_INSTALLED},
      {"pkg-a: OK\npkg-b: FAILED\n", APP_UPDATE_FAILED},
      {nullptr, APP_UPDATE_FAILED},
  };
  for (const Case& c : cases) {
    fake::clear();
    vos_var_delete("internal.uidVersions");
    unlink(APP_UPDATE_RESULT);
    if (c.result) write_file(APP_UPDATE_RESULT, c.result);
    vos_var_set_u32("update.status", APP_UPDATE_INSTALLING);
    app_snmp_firmware_check();
    EXPECT_EQ(u32("update.status"), c.status);
    EXPECT_EQ(fake::notifications(), std::vector<int>{APP_NOTIFY_UPDATE});
    EXPECT_EQ(vos_var_exists("internal.uidVersions") == 2, c.status == APP_UPDATE_INSTALLED);
  }
  fake::clear();
  write_file(APP_UPDATE_BACKUP_RESTORED, "");
  write_file(APP_UPDATE_STOCK_RESTORED, "");
  app_snmp_firmware_check();   // status 7: only the markers
  EXPECT_EQ(fake::notifications(), (std::vector<int>{APP_NOTIFY_BACKUP_RESTORED, APP_NOTIFY_STOCK_RESTORED}));
  EXPECT_FALSE(file_exists(APP_UPDATE_BACKUP_RESTORED));
  EXPECT_FALSE(file_exists(APP_UPDATE_STOCK_RESTORED));
}

TEST(UpdateDate, Iso8601) {
  struct Case {
    const char* text;
    int result;
    time_t seconds;
  } cases[] = {
      {"2026-12-15T08:30:00Z", 0, 1797323400},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2026-12-15 08:30:00", 1, 7},
      {"2026-12-15T08:30:00Z junk", 1, 7},
      {"", 1, 7},
  };
  for (const Case& c : cases) {
    time_t t = 7;
    EXPECT_EQ(_iso8601date_to_timestamp(c.text, &t), c.result) << c.text;
    EXPECT_EQ(t, c.seconds) << c.text;
  }
}

}  // namespace
