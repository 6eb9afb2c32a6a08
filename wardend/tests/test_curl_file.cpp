// Downloads and uploads against testing/http_server.py on loopback: complete transfers, HTTP
// errors, a slow drip, a stall ended by the inactivity bound, an abort, the size cap, refused
// schemes (also after a redirect), user information kept out of the log, two transfers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "curl_file.h"
#include "gwtest/http_server.h"
#include "app_log_capture.h"
#include "wardend_test_util.h"

namespace {

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

class CurlFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::string big = random_bytes(300 * 1024, 1);
  std::string small = random_bytes(4096, 2);
  std::unique_ptr<gwtest::HttpServer> server;
  AppLogCapture log;
  void SetUp() override {
    mkdir(dir.file("root").c_str(), 0755);
    mkdir(dir.file("capture").c_str(), 0755);
    write_file(dir.file("root/big.bin"), big);
    write_file(dir.file("root/small.bin"), small);
    server = std::make_unique<gwtest::HttpServer>(dir.file("root"), dir.file("capture"));
    ASSERT_TRUE(server->running());
  }
};

TEST_F(CurlFile, Downloads) {
  struct Case {
    std::string path;   // on the server; a full URL when it has a scheme
    long low_speed_time;
    int64_t max_size;
    int done;
    int result;
    const std::string* content;   // expected file, null: no file left
  } cases[] = {
      {"/files/big.bin", 600, CURL_FILE_MAX_SIZE, 1, 0, &big},
      {"/files/big.bin?name=x", 600, CURL_FILE_MAX_SIZE, 1, 0, &big},
      {"/drip/small.bin?chunk=512&gap=0.05", 5, CURL_FILE_MAX_SIZE, 1, 0, &small},
      {"/status/404", 600, CURL_FILE_MAX_SIZE, -1, 22, nullptr},
      {"/status/500", 600, CURL_FILE_MAX_SIZE, -1, 22, nullptr},
      {"/files/missing.bin", 600, CURL_FILE_MAX_SIZE, -1, 22, nullptr},
      {"/stall/big.bin", 1, CURL_FILE_MAX_SIZE, -1, 28, nullptr},
      {"/files/big.bin", 600, 1000, -1, 63, nullptr},
      {"file://localhost/etc/hostname", 600, CURL_FILE_MAX_SIZE, -1, 1, nullptr},
      {"/redirect/file:///etc/hostname", 600, CURL_FILE_MAX_SIZE, -1, 1, nullptr},
      {"/redirect/" + server->url("/files/small.bin"), 600, CURL_FILE_MAX_SIZE, 1, 0, &small},
  };
  for (const Case& c : cases) {
    std::string url = c.path.find("://") != std::string::npos && c.path[0] != '/' ? c.path : server->url(c.path);
    std::string out = dir.file("out.bin");
    curl_file_options_t o;
    o.low_speed_time = c.low_speed_time;
    o.max_size = c.max_size;
    curl_file_result_t r = curl_get_file(url.c_str(), out.c_str(), &o);
    EXPECT_EQ(r.done, c.done) << url;
    EXPECT_EQ(r.result, c.result) << url;
    if (c.content) {
      EXPECT_TRUE(read_file(out) == *c.content) << url;
    } else {
      EXPECT_FALSE(file_exists(out)) << url;
    }
  }
  EXPECT_TRUE(log.contains("Progress ("));
  EXPECT_TRUE(log.contains("downloaded and written successfully"));
}

TEST_F(CurlFile, AbortDuringTransferLeavesNoFile) {
  std::atomic<int> calls{0};
  curl_file_options_t o;
  o.abort_test = [](void* a) { return ++*static_cast<std::atomic<int>*>(a) >= 3 ? -1 : 0; };
  o.abort_argument = &calls;
  std::string out = dir.file("aborted.bin");
  curl_file_result_t r = curl_get_file(server->url("/stall/big.bin").c_str(), out.c_str(), &o);
  EXPECT_EQ(r.done, -1);
  EXPECT_EQ(r.result, 42);   // aborted by callback
  EXPECT_FALSE(file_exists(out));
}

TEST_F(CurlFile, NoDestinationThroughALink) {
  std::string out = dir.file("link.bin");
  ASSERT_EQ(symlink(dir.file("target").c_str(), out.c_str()), 0);
  curl_file_result_t r = curl_get_file(server->url("/files/small.bin").c_str(), out.c_str(), nullptr);
  EXPECT_EQ(r.done, -1);
  EXPECT_FALSE(file_exists(dir.file("target")));
}

TEST_F(CurlFile, UserInformationNeverLogged) {
  std::string url = "http://bob:pa55word@127.0.0.1:" + std::to_string(server->port()) + "/status/404";
  curl_get_file(url.c_str(), dir.file("x").c_str(), nullptr);
  curl_post_file(dir.file("root/small.bin").c_str(), url.c_str(), nullptr);
  EXPECT_TRUE(log.contains("***@127.0.0.1"));
  EXPECT_FALSE(log.contains("pa55word"));
}

TEST_F(CurlFile, Uploads) {
  struct Case {
    std::string file;
    std::string path;
    int done;
    int result;
  } cases[] = {
      {dir.file("root/big.bin"), "/upload/big.bin", 1, 0},
      {dir.file("root/big.bin"), "/status/500", -1, 22},
      {dir.file("root/nothing"), "/upload/nothing", -1, CURL_FILE_SETUP_ERROR},
  };
  for (const Case& c : cases) {
    curl_file_result_t r = curl_post_file(c.file.c_str(), server->url(c.path).c_str(), nullptr);
    EXPECT_EQ(r.done, c.done) << c.path;
    EXPECT_EQ(r.result, c.result) << c.path;
  }
  EXPECT_TRUE(read_file(dir.file("capture/big.bin")) == big);
  EXPECT_EQ(read_file(dir.file("capture/big.bin.body")).find("100-continue"), std::string::npos);
  curl_file_result_t r = curl_post_file(nullptr, "http://h/", nullptr);
  EXPECT_EQ(r.result, CURL_FILE_SETUP_ERROR);
}

TEST_F(CurlFile, TwoTransfersAtOnceBothComplete) {
  curl_file_result_t a{}, b{};
  std::thread slow([&] {
    a = curl_get_file(server->url("/drip/small.bin?chunk=256&gap=0.02").c_str(), dir.file("a").c_str(), nullptr);
  });
  std::thread fast([&] { b = curl_get_file(server->url("/files/big.bin").c_str(), dir.file("b").c_str(), nullptr); });
  slow.join();
  fast.join();
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(b.result, 0);
  EXPECT_TRUE(read_file(dir.file("a")) == small);
  EXPECT_TRUE(read_file(dir.file("b")) == big);
}

}  // namespace
