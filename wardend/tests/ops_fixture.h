// The set-up the tests of the update, the file exchange and the remote command share, inside
// testing/inns --user-dir --stubs: a variable store with the variables of those groups, the
// recorders of fake_program, testing/http_server.py serving root/ and capturing into capture/,
// wardend's log on standard error, and the calls of the stub system tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_program.h"
#include "gwtest/http_server.h"
#include "gwtest/inns_stubs.h"
#include "app_log_capture.h"
#include "vos_var.h"
#include "wardend_test_util.h"

class OpsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<gwtest::HttpServer> server;
  AppLogCapture log;

  void SetUp() override {
    const char* stubs = getenv("GW_INNS_STUB_DIR");
    ASSERT_NE(stubs, nullptr) << "runs inside testing/inns --user-dir --stubs";
    stub_dir = stubs;
    ASSERT_EQ(access("/user", W_OK), 0);
    for (const char* path : {"/user/.updates", "/user/.update", "/user/data", "/user/download.temp"})
      std::filesystem::remove_all(path);
    mkdir("/user/.updates", 0755);
    mkdir(dir.file("root").c_str(), 0755);
    mkdir(dir.file("capture").c_str(), 0755);
    server = std::make_unique<gwtest::HttpServer>(dir.file("root"), dir.file("capture"));
    ASSERT_TRUE(server->running());
    ASSERT_EQ(vos_var_init(dir.file("wardend").c_str()), 1);
    for (const char* group : {"update", "filexchange", "command"}) {
      vos_var_set_u32((std::string(group) + ".status").c_str(), 1);
      vos_var_set_u32((std::string(group) + ".command").c_str(), 0);
      for (const char* text : {".failcause", ".transid"})
        vos_var_set_val((std::string(group) + text).c_str(), "");
    }
    for (const char* text : {"update.source", "update.installdate", "filexchange.source", "filexchange.dest",
                             "command.output"})
      vos_var_set_val(text, "");
    vos_var_set_u32("filexchange.direction", 0);
    fake::clear();
  }
  void TearDown() override {
    vos_var_close();
    gwtest::clear_stub_calls();
    for (const char* f : {"opkg.status", "opkg.out", "trelimd.status"}) unlink((stub_dir + "/" + f).c_str());
  }

  std::string stub_dir;
  bool served(const std::string& request) const {
    return read_file(dir.file("capture/requests.log")).find(request) != std::string::npos;
  }
  uint32_t u32(const char* name) const {
    uint32_t v = 0;
    vos_var_get_u32(name, &v);
    return v;
  }
  std::string text(const char* name) const {
    char t[VOS_VAR_VAL_ROOM] = "";
    vos_var_get_val(name, t);
    return t;
  }
};
