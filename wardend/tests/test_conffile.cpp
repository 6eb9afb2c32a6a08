// The radio configuration exchange: the name of radiod's configuration file, the installation of
// a received file and the stop of radiod (a stand-in process named radiod in the test's PID
// namespace), and the file sent back; the received files that are not taken. Runs inside
// `inns --pid --etc`: what it installs under /etc lands in the namespace's private overlay. The
// VPN's bearer: the interface of the route to the server the VPN configuration names (the
// test's loopback is its only route).
#include <gtest/gtest.h>

#include "gwtest/inns.h"
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app_apply_tasks.h"
#include "app_log_capture.h"
#include "app_conffile.h"
#include "app_zlib.h"
#include "wardend_test_util.h"

extern char** environ;

namespace {
struct Sent {
  std::string payload, file;
};
std::vector<Sent> sent;
}  // namespace

int app_snmp_send_msg(const char* payload, const char* file, int) {
  sent.push_back({payload, file ? file : ""});
  return 1;
}

namespace {

class ConfFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GW_ASSERT_PRIVATE_ETC();
    mkdir("/tmp/radiod", 0755);
  }
  void SetUp() override {
    GW_ASSERT_PRIVATE_ETC();
    sent.clear();
  }
};

TEST_F(ConfFile, ConfigurationFileName) {
  struct {
    const char* defaults;
    int result;
    const char* name;
  } rows[] = {{"CONFIGURATION_FILE=/tmp/radiod/radiod.json\n", 0, "/tmp/radiod/radiod.json"},
              {"# radiod\nCONFIGURATION_FILE = \"/tmp/radiod/quoted.json\"\n", 0, "/tmp/radiod/quoted.json"},
              {"CONFIGURATION_FILE=/tmp/a.json /tmp/b.json\n", 0, "/tmp/a.json"},
              {"CONFIGURATION_FILE=\n", -1, ""},
              {"OTHER=/tmp/x.json\n", -1, ""},
              {nullptr, -1, ""}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.defaults ? r.defaults : "no file");
    unlink(APP_CONFFILE_RADIOD_DEFAULTS);
    if (r.defaults) write_file(APP_CONFFILE_RADIOD_DEFAULTS, r.defaults);
    char name[64] = "";
    EXPECT_EQ(_get_lora_config(name, sizeof name), r.result);
    if (r.result == 0) {
      EXPECT_STREQ(name, r.name);
    }
  }
  char small[4];
  write_file(APP_CONFFILE_RADIOD_DEFAULTS, "CONFIGURATION_FILE=/tmp/radiod/radiod.json\n");
  EXPECT_EQ(_get_lora_config(small, sizeof small), 0);
  EXPECT_STREQ(small, "/tm");
  EXPECT_EQ(_get_lora_config(nullptr, 10), -1);
  EXPECT_EQ(_get_lora_config(small, 0), -1);
}

TEST_F(ConfFile, ReceivedRadioConfigurationIsInstalledAndRadiodStopped) {
  write_file(APP_CONFFILE_RADIOD_DEFAULTS, "CONFIGURATION_FILE=\"/tmp/radiod/radiod.json\"\n");
  write_file("/tmp/radiod/radiod.json", "{\"old\": true}\n");
  // The stand-in radiod: a program named radiod that waits to be stopped.
  ASSERT_EQ(system("cp /bin/sleep /tmp/radiod/radiod"), 0);
  pid_t radiod = -1;
  const char* argv[] = {"radiod", "600", nullptr};
  ASSERT_EQ(posix_spawn(&radiod, "/tmp/radiod/radiod", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  write_file(APP_CONFFILE_RADIOD_PID, std::to_string(radiod) + "\n");

  const std::string fresh = "{\"SX1301_conf\": {\"lorawan_public\": true}}\n";
  write_file("/tmp/received.json", fresh);
  char gz[64] = "/tmp/received.json";
  ASSERT_EQ(app_zlib_compress(gz), 0);
  // Links planted at the names of the copy sent back: replaced, never written through.
  write_file("/tmp/victim", "victim");
  for (const char* name : {"/tmp/lora_conf.json", "/tmp/lora_conf.json.tp", "/tmp/lora_conf.json.gz"})
    ASSERT_EQ(symlink("/tmp/victim", name), 0) << name;
  ASSERT_EQ(app_apply_radio_config(gz), 1);
  EXPECT_EQ(read_file("/tmp/victim"), "victim");

  EXPECT_EQ(read_file("/tmp/radiod/radiod.json"), fresh);
  struct stat st;
  ASSERT_EQ(stat("/tmp/radiod/radiod.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(file_exists("/tmp/radiod/radiod.json.tp"));
  int status = 0;
  ASSERT_EQ(waitpid(radiod, &status, 0), radiod);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "radiod stopped by SIGTERM";
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "<snmp feature=\"configuration\" get_confLanConfigRadio=\"\"/>");
  EXPECT_EQ(sent[0].file, "/tmp/lora_conf.json.gz");
  char back[64] = "/tmp/lora_conf.json.gz";
  ASSERT_EQ(app_zlib_uncompress(back), 0);
  EXPECT_EQ(read_file(back), fresh);
}

// A configuration may hold keys (radiod-brevan's AES key, a VPN's): an installed file keeps the
// mode of the one it replaces, and a new one is its owner's alone.
TEST_F(ConfFile, InstalledFilesKeepTheirModeAndNewOnesArePrivate) {
  write_file("/tmp/received.json", "{}\n");
  for (mode_t before : {0600u, 0640u, 0644u, 0u}) {
    SCOPED_TRACE(before);
    unlink("/tmp/radiod/keys.json");
    if (before) {
      write_file("/tmp/radiod/keys.json", "{\"old\": true}\n");
      ASSERT_EQ(chmod("/tmp/radiod/keys.json", before), 0);
    }
    ASSERT_EQ(app_conffile_install("/tmp/received.json", "/tmp/radiod/keys.json"), 1);
    struct stat st;
    ASSERT_EQ(stat("/tmp/radiod/keys.json", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, before ? before : 0600u);
  }
}

TEST_F(ConfFile, RefusedOrIgnoredFiles) {
  write_file(APP_CONFFILE_RADIOD_DEFAULTS, "CONFIGURATION_FILE=/tmp/radiod/radiod.conf\n");
  write_file("/tmp/plain.json", "{}");
  EXPECT_EQ(app_apply_radio_config("/tmp/plain.json"), -1) << "a file without .gz is refused";
  write_file("/tmp/other.json", "{}");
  char gz[64] = "/tmp/other.json";
  ASSERT_EQ(app_zlib_compress(gz), 0);
  EXPECT_EQ(app_apply_radio_config(gz), 1) << "a configuration name without .json installs nothing";
  EXPECT_FALSE(file_exists("/tmp/radiod/radiod.conf"));
  EXPECT_TRUE(sent.empty());
  unlink(APP_CONFFILE_RADIOD_DEFAULTS);
  EXPECT_EQ(app_get_radio_config(), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].file, "") << "no configuration: the empty answer without a file";
}

// The received file is named by the peer: what is not a configuration file is not taken, and
// nothing of it is written.
TEST_F(ConfFile, ReceivedFilesOnlyRegularAndBounded) {
  AppLogCapture log;
  const std::string large(APP_CONFFILE_MAX + 1, '#');
  write_file("/tmp/large.conf", large);
  write_file("/tmp/zeros", std::string(APP_CONFFILE_MAX + 1, '\0'));
  char bomb[64] = "/tmp/zeros";
  ASSERT_EQ(app_zlib_compress(bomb), 0);   // a few kilobytes that unpack to more than the bound
  write_file("/tmp/real.conf", "remote 10.0.0.1\n");
  unlink("/tmp/link.conf");
  ASSERT_EQ(symlink("/tmp/real.conf", "/tmp/link.conf"), 0);
  struct Case {
    const char* file;
    const char* logged;
  } cases[] = {
      {"/dev/zero", "/dev/zero: not a regular file"},
      {"/tmp", "/tmp: not a regular file"},
      {"/tmp/large.conf", "/tmp/large.conf: larger than"},
      {"/tmp/zeros.gz", "Uncompressed data larger than allowed"},
      {"/tmp/link.conf", "/tmp/link.conf: "},
      {"/tmp/missing.conf", "/tmp/missing.conf: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_apply_vpn_config(c.file), -1) << c.file;
    EXPECT_TRUE(log.contains(c.logged)) << c.file;
    EXPECT_FALSE(file_exists(APP_CONFFILE_VPN)) << c.file;
    EXPECT_FALSE(file_exists(std::string(APP_CONFFILE_VPN) + ".tp")) << c.file;
  }
  EXPECT_TRUE(sent.empty());
  // A radio configuration the same way.
  write_file(APP_CONFFILE_RADIOD_DEFAULTS, "CONFIGURATION_FILE=/tmp/radiod/radiod.json\n");
  write_file("/tmp/radiod/radiod.json", "{\"old\": true}\n");
  EXPECT_EQ(app_apply_radio_config(bomb), -1);
  EXPECT_EQ(read_file("/tmp/radiod/radiod.json"), "{\"old\": true}\n");
  unlink(APP_CONFFILE_RADIOD_DEFAULTS);
  // The file a configuration is, installed under /etc (the private overlay).
  EXPECT_EQ(app_apply_vpn_config("/tmp/real.conf"), 1);
  EXPECT_EQ(read_file(APP_CONFFILE_VPN), "remote 10.0.0.1\n");
  unlink(APP_CONFFILE_VPN);
}

TEST(VpnBearer, InterfaceOfTheRouteToTheConfiguredServer) {
  TempDir dir;
  struct Case {
    const char* conf;   // null: no file
    const char* bearer;   // null: none
  } cases[] = {
      {"client\nremote 127.0.0.1 1194\nremote 10.0.0.9\n", "lo"},
      {"remote \t 127.0.0.2\n", "lo"},
      {"# remote 127.0.0.1\nclient\n", nullptr},
      {"remote 192.0.2.1 1194\n", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("wardend.conf");
    unlink(path.c_str());
    if (c.conf) write_file(path, c.conf);
    char* bearer = app_vpn_bearer_interface(path.c_str());
    EXPECT_STREQ(bearer, c.bearer) << (c.conf ? c.conf : "no file");
    free(bearer);
  }
}

}  // namespace
