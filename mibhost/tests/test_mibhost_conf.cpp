// Reading and rewriting the agent configuration file.
#include "mibhost_conf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives the configuration reader, the address helper and the rewriter with small inputs, using a
// fresh temporary directory for the tests that need files. Such a test stores a text with put,
// calls the function, then compares the parsed fields or the whole file from get. Rewrites are
// also judged by the ".last" file, which holds the previous content after a success and must be
// absent after a refusal. TearDown knows these two names alone, so a test that creates another
// file leaves its directory behind.
class MibhostConf : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    dir_ = std::string(base ? base : "/tmp") + "/mibhost_conf.XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and path_ can be built only afterwards.
    ASSERT_NE(nullptr, mkdtemp(&dir_[0]));
    path_ = dir_ + "/snmpd.conf";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so both files go first; an unlink of one that was
    // never created fails and is ignored.
    for (const char* name : {"/snmpd.conf", "/snmpd.conf.last"}) unlink((dir_ + name).c_str());
    rmdir(dir_.c_str());
  }
  // The temporary stream closes at the end of its statement, so the content is on file before the
  // mode is set. chmod is needed because the umask limits a new file's mode and an existing file
  // keeps its old one.
  void put(const std::string& content, mode_t mode = 0640) {
    std::ofstream(path_) << content;
    chmod(path_.c_str(), mode);
  }
  static std::string get(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_, path_;
};

struct read_case {
  const char* content;
  mibhost_agent_conf expected;
};

// Absent parts fall back to public, 162 and 161. Unbracketed fd00::1 is taken whole as an address,
// its last group not being read as a port. Indented and commented directives do not count, words
// after the port are ignored, and the later of two agentAddress lines wins, giving port 2.
TEST_F(MibhostConf, Read) {
  const read_case cases[] = {
      {"agentAddress udp:161\n", {"127.0.0.1", "public", 162, 161, false}},
      {"agentAddress 1161\n", {"127.0.0.1", "public", 162, 1161, false}},
      {"agentAddress udp:localhost:1161\n", {"127.0.0.1", "public", 162, 1161, false}},
      {"informsink 10.1.2.3\n", {"10.1.2.3", "public", 162, 161, true}},
      {"informsink 10.1.2.3 s3cr&t 1162\n", {"10.1.2.3", "s3cr&t", 1162, 161, true}},
      {"informsink 10.1.2.3:1162 c\n", {"10.1.2.3", "c", 1162, 161, true}},
      {"informsink udp:10.1.2.3:1162 c\n", {"10.1.2.3", "c", 1162, 161, true}},
      {"informsink udp6:[fd00::1]:1162 c\n", {"fd00::1", "c", 1162, 161, true}},
      {"informsink fd00::1 c\n", {"fd00::1", "c", 162, 161, true}},
      {"informsink gw.example\n", {"gw.example", "public", 162, 161, true}},
      {"  informsink 10.1.2.3 x 1\n# informsink 10.9.9.9\n\n", {"127.0.0.1", "public", 162, 161, false}},
      {"informsink 10.1.2.3 c 1162 extra\nagentAddress udp:1\nagentAddress udp:2\n", {"10.1.2.3", "c", 1162, 2, true}},
  };
  for (const read_case& c : cases) {
    put(c.content);
    mibhost_agent_conf got;
    EXPECT_EQ(0, mibhost_conf_read(path_, got)) << c.content;
    EXPECT_EQ(c.expected.manager_address, got.manager_address) << c.content;
    EXPECT_EQ(c.expected.community, got.community) << c.content;
    EXPECT_EQ(c.expected.manager_port, got.manager_port) << c.content;
    EXPECT_EQ(c.expected.agent_port, got.agent_port) << c.content;
    EXPECT_EQ(c.expected.informsink, got.informsink) << c.content;
  }
  // A failed read must leave the defaults in place.
  mibhost_agent_conf untouched;
  EXPECT_EQ(-1, mibhost_conf_read(dir_ + "/missing.conf", untouched));
  EXPECT_EQ("127.0.0.1", untouched.manager_address);
}

// A port is replaced where there is one and appended where there is none: udp:localhost gains
// :2161. Colons inside brackets belong to the address, and each entry of a comma-separated list is
// treated separately.
TEST(MibhostConfAddress, OnlyThePortChanges) {
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {"udp:161", "udp:2161"},
      {"161", "2161"},
      {"udp:127.0.0.1:161", "udp:127.0.0.1:2161"},
      {"udp:localhost", "udp:localhost:2161"},
      {"udp6:[::1]:161", "udp6:[::1]:2161"},
      {"udp6:[::1]", "udp6:[::1]:2161"},
      {"udp:127.0.0.1:161,udp6:[::1]:161", "udp:127.0.0.1:2161,udp6:[::1]:2161"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, mibhost_conf_agent_address(c.value, 2161)) << c.value;
}

// Directives at the start of a line are replaced where they stand, repeated ones included; absent
// ones are appended, informsink before agentAddress. An indented informsink is copied as plain
// text, a tab after the directive becomes a space, and an unterminated last line gains its
// newline.
TEST_F(MibhostConf, Rewrite) {
  // At 402 characters, this line shows that long lines are copied whole.
  const std::string long_line = "# " + std::string(400, 'L');
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      {"rocommunity public\ninformsink 10.0.0.1 old 162\nagentAddress udp:127.0.0.1:161\n",
       "rocommunity public\ninformsink 10.2.3.4:1162 pa&ss\nagentAddress udp:127.0.0.1:2161\n"},
      {"rocommunity public\n", "rocommunity public\ninformsink 10.2.3.4:1162 pa&ss\nagentAddress udp:2161\n"},
      {"  informsink 10.0.0.1\n", "  informsink 10.0.0.1\ninformsink 10.2.3.4:1162 pa&ss\nagentAddress udp:2161\n"},
      {"informsink a\ninformsink b\nagentAddress\t161\nno newline",
       "informsink 10.2.3.4:1162 pa&ss\ninformsink 10.2.3.4:1162 pa&ss\nagentAddress 2161\nno newline\n"},
      {long_line + "\nagentAddress udp:161\n",
       long_line + "\nagentAddress udp:2161\ninformsink 10.2.3.4:1162 pa&ss\n"},
  };
  const mibhost_agent_conf conf{"10.2.3.4", "pa&ss", 1162, 2161, true};
  for (const auto& c : cases) {
    // The ".last" file of the previous case is still there, so the comparison below also proves
    // that it gets replaced.
    put(c.before, 0640);
    ASSERT_EQ(0, mibhost_conf_write(path_, conf)) << c.before;
    EXPECT_EQ(c.after, get(path_));
    EXPECT_EQ(c.before, get(path_ + ".last"));
    struct stat st;
    ASSERT_EQ(0, stat(path_.c_str(), &st));
    // The mask drops the file type and keeps the set-id and sticky bits in the comparison.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(getuid(), st.st_uid);
    ASSERT_EQ(0, stat((path_ + ".last").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    // What was written reads back as what was applied.
    mibhost_agent_conf back;
    ASSERT_EQ(0, mibhost_conf_read(path_, back));
    EXPECT_EQ(conf.community, back.community);
    EXPECT_EQ(conf.manager_address, back.manager_address);
    EXPECT_EQ(conf.manager_port, back.manager_port);
    EXPECT_EQ(conf.agent_port, back.agent_port);
  }
}

// An address with colons is written in brackets behind udp6, which keeps its last group apart from
// the port; reading takes the brackets off again.
TEST_F(MibhostConf, Ipv6ManagerRoundTrip) {
  put("agentAddress udp6:[::1]:161\n");
  const mibhost_agent_conf conf{"fd00::7", "c", 1162, 2161, true};
  ASSERT_EQ(0, mibhost_conf_write(path_, conf));
  EXPECT_EQ("agentAddress udp6:[::1]:2161\ninformsink udp6:[fd00::7]:1162 c\n", get(path_));
  mibhost_agent_conf back;
  ASSERT_EQ(0, mibhost_conf_read(path_, back));
  EXPECT_EQ("fd00::7", back.manager_address);
  EXPECT_EQ(1162, back.manager_port);
  EXPECT_EQ(2161, back.agent_port);
}

TEST_F(MibhostConf, RefusedRewriteLeavesTheFile) {
  const std::string before = "informsink 10.0.0.1 c 162\n";
  // Each row spoils one field: a community with a space would read back as two words, and 70000
  // exceeds the largest port, 65535.
  const mibhost_agent_conf bad[] = {
      {"10.2.3.4", "two words", 162, 161},
      {"", "c", 162, 161},
      {"10.2.3.4", "c", 0, 161},
      {"10.2.3.4", "c", 162, 70000},
      {std::string(256, 'a'), "c", 162, 161},
  };
  for (const mibhost_agent_conf& conf : bad) {
    put(before);
    EXPECT_EQ(-1, mibhost_conf_write(path_, conf));
    EXPECT_EQ(before, get(path_));
    // With no ".last" file either, a refusal is shown to come before the old content is set aside.
    EXPECT_NE(0, access((path_ + ".last").c_str(), F_OK));
  }
  EXPECT_EQ(-1, mibhost_conf_write(dir_ + "/missing.conf", mibhost_agent_conf{}));
}

}  // namespace
