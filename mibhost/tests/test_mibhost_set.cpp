// SETs through the agent's request path (net-snmp's agent library in this process, libmibhost's
// objects registered as in snmpd): what the manager hears when a value cannot reach wardend, the
// ports of the agent's own configuration, and the length of a file object's content. First
// without wardend, then with a stand-in listening at the zvp socket (runs in testing/inns: the
// socket and the exchanged files are in its private /tmp).
#include "inprocess_agent.h"
#include "mibhost_cache.h"
#include "mibhost_zvp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using inprocess_agent::below;
using inprocess_agent::bytes;
using inprocess_agent::integer;
using inprocess_agent::text;
using inprocess_agent::unsigned32;
using inprocess_agent::varbind;

inprocess_agent::agent& snmp() { return inprocess_agent::agent::instance(); }

struct set_case {
  const char* name;
  std::vector<varbind> varbinds;
  long status;   // the error status the manager gets
  long index;    // its error index (0 with noError)
};

const std::string kRadio = "{\"radio\": 1}";

// wardend is not there: every value that must travel fails the SET; values the agent keeps for
// itself (the management station) and the white list, which goes nowhere, succeed.
const set_case WITHOUT_WARDEND[] = {
    {"number", {unsigned32(below({50, 14, 2, 2, 0}), 24)}, SNMP_ERR_COMMITFAILED, 1},
    {"signed number", {integer(below({1, 2, 7, 3, 0}), -100)}, SNMP_ERR_COMMITFAILED, 1},
    {"command byte", {integer(below({12, 5, 0}), 1)}, SNMP_ERR_COMMITFAILED, 1},
    {"escaped text", {text(below({50, 14, 4, 2, 2, 0}), "pool&ntp.org")}, SNMP_ERR_COMMITFAILED, 1},
    {"base64 text", {text(below({50, 14, 6, 4, 1, 0}), "my net")}, SNMP_ERR_COMMITFAILED, 1},
    {"address", {bytes(below({50, 14, 6, 3, 2, 0}), ASN_IPADDRESS, std::string("\x0a\x00\x00\x01", 4))},
     SNMP_ERR_COMMITFAILED, 1},
    {"file", {bytes(below({50, 14, 3, 1, 0}), ASN_OPAQUE, kRadio)}, SNMP_ERR_COMMITFAILED, 1},
    {"operator row", {text(below({50, 14, 6, 2, 5, 1, 4, 1}), "apn.example")}, SNMP_ERR_COMMITFAILED, 1},
    {"priority row", {integer(below({50, 14, 6, 1, 1, 2, 2}), 3)}, SNMP_ERR_COMMITFAILED, 1},
    {"spectrum row", {unsigned32(below({13, 1, 1, 2, 3}), 60), text(below({13, 1, 1, 5, 3}), "T1")},
     SNMP_ERR_COMMITFAILED, 1},
    {"a kept value, then one that must travel",
     {integer(below({10, 3, 0}), 162), unsigned32(below({50, 14, 2, 1, 0}), 30)}, SNMP_ERR_COMMITFAILED, 2},
    {"manager port kept", {integer(below({10, 3, 0}), 162)}, SNMP_ERR_NOERROR, 0},
    {"manager address kept", {text(below({10, 2, 0}), "10.1.2.3")}, SNMP_ERR_NOERROR, 0},
    {"white list goes nowhere", {integer(below({50, 14, 2, 3, 0}), 7)}, SNMP_ERR_NOERROR, 0},
    {"range still first", {unsigned32(below({50, 14, 2, 2, 0}), 25)}, SNMP_ERR_BADVALUE, 1},
};

void expect_answer(const set_case& c) {
  SCOPED_TRACE(c.name);
  inprocess_agent::answer a = snmp().set(c.varbinds);
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.index, c.index);
}

// The tests without wardend come first (in the order of this file): the link, once up, stays.
TEST(WithoutWardend, AValueThatCannotTravelFailsTheSet) {
  for (const set_case& c : WITHOUT_WARDEND) expect_answer(c);
}

TEST(WithoutWardend, ContentThatDidNotGoOutIsNotKept) {
  inprocess_agent::answer a = snmp().set({bytes(below({50, 14, 5, 1, 0}), ASN_OPAQUE, "vpn that never left")});
  EXPECT_EQ(a.status, SNMP_ERR_COMMITFAILED);
  inprocess_agent::answer got = snmp().get(below({50, 14, 5, 1, 0}));
  ASSERT_EQ(got.varbinds.size(), 1u);
  EXPECT_EQ(got.varbinds[0].bytes, "");
  // Nor is its file left for wardend to find later.
  glob_t found{};
  EXPECT_EQ(glob("/tmp/configVpn.*", 0, nullptr, &found), GLOB_NOMATCH);
  globfree(&found);
}

// Ports of the agent's own configuration, refused in the first phase (nothing kept) when they
// cannot be ports: the agent would otherwise apply them and not start again.
const set_case PORTS[] = {
    {"manager port 0", {integer(below({10, 3, 0}), 0)}, SNMP_ERR_WRONGVALUE, 1},
    {"manager port 70000", {integer(below({10, 3, 0}), 70000)}, SNMP_ERR_WRONGVALUE, 1},
    {"manager port 65536", {integer(below({10, 3, 0}), 65536)}, SNMP_ERR_WRONGVALUE, 1},
    {"manager port -1", {integer(below({10, 3, 0}), -1)}, SNMP_ERR_WRONGVALUE, 1},
    {"manager port 1", {integer(below({10, 3, 0}), 1)}, SNMP_ERR_NOERROR, 0},
    {"manager port 65535", {integer(below({10, 3, 0}), 65535)}, SNMP_ERR_NOERROR, 0},
    {"agent port 0", {integer(below({10, 5, 0}), 0)}, SNMP_ERR_WRONGVALUE, 1},
    {"agent port 70000", {integer(below({10, 5, 0}), 70000)}, SNMP_ERR_WRONGVALUE, 1},
    {"agent port -161", {integer(below({10, 5, 0}), -161)}, SNMP_ERR_WRONGVALUE, 1},
    {"agent port 161", {integer(below({10, 5, 0}), 161)}, SNMP_ERR_NOERROR, 0},
    {"agent port as Unsigned32", {unsigned32(below({10, 5, 0}), 161)}, SNMP_ERR_WRONGTYPE, 1},
    {"a good port with a bad one", {integer(below({10, 3, 0}), 162), integer(below({10, 5, 0}), 70000)},
     SNMP_ERR_WRONGVALUE, 2},
};

TEST(WithoutWardend, OnlyPortsAreKept) {
  for (const set_case& c : PORTS) {
    const int32_t manager = confWanMgmManagerPort_get(), agent = confWanMgmAgentPort_get();
    expect_answer(c);
    if (c.status != SNMP_ERR_NOERROR) {
      EXPECT_EQ(confWanMgmManagerPort_get(), manager) << c.name;
      EXPECT_EQ(confWanMgmAgentPort_get(), agent) << c.name;
    }
  }
}

// ---- With a stand-in for wardend at the zvp socket -------------------------------------------

int g_peer = -1;

// The frames the extension sent since the last call, without their newline and NUL.
std::vector<std::string> frames() {
  static std::string pending;
  std::vector<std::string> out;
  for (;;) {
    pollfd p{g_peer, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) break;
    char buffer[65536];
    ssize_t n = read(g_peer, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
  }
  for (size_t end; (end = pending.find(std::string("\n\0", 2))) != std::string::npos;) {
    out.push_back(pending.substr(0, end));
    pending.erase(0, end + 2);
  }
  return out;
}

std::string file_of(const std::string& frame) {
  size_t at = frame.find("file=\"");
  if (at == std::string::npos) return "";
  return frame.substr(at + 6, frame.find('"', at + 6) - at - 6);
}

size_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

class WithWardend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    snmp();
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", MIBHOST_ZVP_PATH);
    unlink(MIBHOST_ZVP_PATH);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 5), 0);
    ASSERT_EQ(mibhost_zvp_start(), 1);
    g_peer = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(g_peer, 0);
    close(server);
    // The extension's login request. The link stays to the end of the program.
    pollfd p{g_peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    ASSERT_EQ(frames().size(), 1u);
  }
  void SetUp() override { frames(); }
};

// A file object's content travels whole: 65535 bytes at most, a longer one refused before
// anything is sent or kept (it was cut to its low 16 bits and sent).
TEST_F(WithWardend, FileContentIsWholeOrRefused) {
  struct {
    size_t length;
    long status;
  } cases[] = {{65535, SNMP_ERR_NOERROR}, {65536, SNMP_ERR_WRONGLENGTH}, {65537, SNMP_ERR_WRONGLENGTH},
               {131072, SNMP_ERR_WRONGLENGTH}, {1, SNMP_ERR_NOERROR}};
  for (const auto& c : cases) {
    const std::string content(c.length, 'r');
    inprocess_agent::answer a = snmp().set({bytes(below({50, 14, 3, 1, 0}), ASN_OPAQUE, content)});
    ASSERT_TRUE(a.answered) << c.length;
    EXPECT_EQ(a.status, c.status) << c.length;
    std::vector<std::string> sent = frames();
    if (c.status != SNMP_ERR_NOERROR) {
      EXPECT_TRUE(sent.empty()) << c.length;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.length;
    const std::string path = file_of(sent[0]);
    EXPECT_EQ(size_of(path), c.length) << sent[0];
    unlink(path.c_str());
    inprocess_agent::answer got = snmp().get(below({50, 14, 3, 1, 0}));
    ASSERT_EQ(got.varbinds.size(), 1u);
    EXPECT_EQ(got.varbinds[0].bytes.size(), c.length);
  }
}

TEST_F(WithWardend, SentValuesSucceed) {
  inprocess_agent::answer a = snmp().set({unsigned32(below({50, 14, 2, 2, 0}), 24), text(below({13, 1, 1, 5, 2}), "T2")});
  EXPECT_EQ(a.status, SNMP_ERR_NOERROR);
  std::vector<std::string> sent = frames();
  ASSERT_EQ(sent.size(), 6u);   // the number, then the spectrum row's five
  EXPECT_NE(sent[0].find("set_confDmStatsPeriod=\"24\""), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("id=\"2\" set_spectrumsTableTransactionId=\"T2\""), std::string::npos) << sent[1];
}

}  // namespace
