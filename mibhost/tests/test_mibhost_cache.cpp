// The station cache's setters as wardend sees them: the message each one sends (feature, row,
// escaping, base64, addresses, files), the ones that send nothing, and the handshake of the
// channel they use (runs in testing/inns: this test is the listener at the zvp socket path).
#include "mibhost_cache.h"
#include "mibhost_zvp.h"

#include "gwtest/case_name.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The head of every message the extension sends to wardend, as the bytes on the wire.
#define MIBHOST_ZVP_HEAD "<?xml version=\"1.0\"?><zvp to=\"230\" mode=\"connected\">"

constexpr int kWaitMs = 30000;  // generous: never a timing claim
// The test's end of the link, shared by all the suites here. It is -1 until the first suite has
// accepted the connection, which is how later suites know that nothing is left to set up.
int g_peer = -1;
// Bytes read from the link but not yet returned. One read can bring several frames or part of one,
// so the rest has to outlive the call.
std::string g_pending;

// Returns the next frame's text without its newline and NUL, reading only when no whole frame is
// held. A timeout or a closed link gives a marker text that equals no expected frame, so the
// caller's comparison fails and shows what happened instead of hanging.
std::string next_frame() {
  for (;;) {
    // The length 2 is needed: built from the literal alone, the string would end before the NUL
    // and a newline without its NUL would count as a frame's end.
    size_t end = g_pending.find(std::string("\n\0", 2));
    if (end != std::string::npos) {
      std::string text = g_pending.substr(0, end);
      g_pending.erase(0, end + 2);
      return text;
    }
    pollfd p{g_peer, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) return "<nothing>";
    char buffer[8192];
    ssize_t n = read(g_peer, buffer, sizeof buffer);
    if (n <= 0) return "<closed>";
    g_pending.append(buffer, n);
  }
}

// Looks at this instant only, without waiting, so it proves little by itself. The tests call it
// after reading the frame of a later setter call; a closed link also makes it false, because poll
// then reports an event.
bool nothing_pending() {
  pollfd p{g_peer, POLLIN, 0};
  return g_pending.empty() && poll(&p, 1, 0) == 0;
}

// The explicit length keeps the NUL in the frame. A failed ASSERT leaves only this function, so
// the calling test goes on.
void send_frame(const std::string& text) {
  std::string frame = text + std::string("\n\0", 2);
  ASSERT_EQ(write(g_peer, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
}

// The suites derived from this fixture inherit its set-up, so whichever suite runs first makes the
// link and a filtered run of one suite works too.
class Channel : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Every suite shares the one link: the agent keeps a single link for its whole life.
    if (g_peer >= 0) return;
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", MIBHOST_ZVP_PATH);
    // bind fails when the path already exists, so a socket file left by an earlier run has to go
    // first.
    unlink(MIBHOST_ZVP_PATH);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 5), 0);
    // Start and accept can follow each other on one thread: a connect to a listening local socket
    // completes once it is queued, and start returns after writing its login request without
    // needing an answer.
    ASSERT_EQ(mibhost_zvp_start(), 1);
    g_peer = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(g_peer, 0);
    close(server);
    // The connection stays open to the end of the program: its end would end the process.
    ASSERT_EQ(next_frame(), "<?xml version=\"1.0\"?><authsocket app=\"161\" login=\"mibhost\" passwd=\"kaltuvor\" />");
  }
};

// The three logins differ in one thing each: a wrong name, the right name with a password
// attribute, the right name alone. Only the last is answered. An answer to an earlier one would be
// an extra frame and would turn up where the setter's message is expected.
TEST_F(Channel, WrongLoginGetsNoAnswerTheRightOneExactlyOne) {
  send_frame("<?xml version=\"1.0\"?><authsocket app=\"230\" login=\"intruder\" />");
  send_frame("<?xml version=\"1.0\"?><authsocket app=\"230\" login=\"wardend\" passwd=\"guess\" />");
  send_frame("<?xml version=\"1.0\"?><authsocket app=\"230\" login=\"wardend\" />");
  EXPECT_EQ(next_frame(), "<?xml version=\"1.0\"?><authsocket res=\"ok\" />");
  send_frame("<?xml version=\"1.0\"?><authsocket res=\"ok\" />");  // our own request acknowledged: nothing to say
  EXPECT_GT(data_station.confDmStatsPeriod_set(41), 0);
  EXPECT_EQ(next_frame(), MIBHOST_ZVP_HEAD "<snmp feature=\"configuration\" set_confDmStatsPeriod=\"41\" /></zvp>");
  EXPECT_TRUE(nothing_pending());
}

struct setter_case {
  const char* name;
  std::function<int()> call;
  const char* element;  // the snmp element sent; null: nothing is sent
};

// Either side of the base64 limit: 189 bytes are 63 groups of three and give 252 characters, 190
// bytes need a 64th group and give 256.
const std::string kSsid189(189, 's');
const std::string kSsid190(190, 's');
const uint8_t kAddress[] = {10, 0, 0, 1};

// Two escapes appear here. sourceFile_set turns "&" into "Jg==", while spectrumsTableModemId_set
// writes XML entities. Row indexes count from 0 and ids from 1, so index 2 is sent as id 3. The
// disk threshold travels as unsigned 32 bits, so -1 becomes 4294967295.
const setter_case SETTERS[] = {
    {"threshold", [] { return confDmCpuAlarmThreshold_set(80); },
     "<snmp feature=\"configuration\" set_confDmCpuThreshold=\"80\" />"},
    {"disk threshold unsigned", [] { return confDmDiskSystemAlarmThreshold_set(-1); },
     "<snmp feature=\"configuration\" set_confDmDiskSystemThreshold=\"4294967295\" />"},
    {"row from index", [] { return spectrumsTableDuration_set(2, 60); },
     "<snmp feature=\"spectrum\" id=\"3\" set_spectrumsTableDuration=\"60\" />"},
    {"ampersand escaped", [] { return sourceFile_set("http://a/?x=1&y=2", 17); },
     "<snmp feature=\"update\" set_updSourceFile=\"http://a/?x=1Jg==y=2\" />"},
    {"XML escaped", [] { return spectrumsTableModemId_set(0, "a<b&\"c", 6); },
     "<snmp feature=\"spectrum\" id=\"1\" set_spectrumsTableModemId=\"a&lt;b&amp;&quot;c\" />"},
    {"newline as a reference", [] { return confDmWhitelist_set("a\nb", 3); },
     "<snmp feature=\"configuration\" set_confDmWhitelist=\"a&#10;b\" />"},
    {"control character refused", [] { return confDmWhitelist_set("a\x01", 2); }, nullptr},
    {"text over the send area refused", [] { return confTimeNtp1_set(kSsid190.c_str(), 256); }, nullptr},
    {"base64", [] { return commandInput_set(reinterpret_cast<const uint8_t*>("ls"), 2); },
     "<snmp feature=\"command\" set_commandInput=\"bHM=\" />"},
    {"base64 that fits", [] { return confWanWlanSsid_set(reinterpret_cast<const uint8_t*>(kSsid189.data()), 189); },
     nullptr /* checked below: long */},
    {"base64 that does not fit", [] { return confWanWlanSsid_set(reinterpret_cast<const uint8_t*>(kSsid190.data()), 190); },
     nullptr},
    {"address", [] { return confWanEthDefaultIp_set(kAddress, 4); },
     "<snmp feature=\"configuration\" set_confWanEthDefaultIp=\"10.0.0.1\" />"},
    {"community kept, not sent", [] { return confWanMgmManagerCommunity_set("pa&ss", 5); }, nullptr},
    {"agent port kept, not sent", [] { return confWanMgmAgentPort_set(1161); }, nullptr},
};

// WithParamInterface instead of TestWithParam, because Channel already brings the Test base and a
// second one would make the class ambiguous.
class Setters : public Channel, public ::testing::WithParamInterface<setter_case> {};

TEST_P(Setters, SendTheirMessage) {
  const setter_case& c = GetParam();
  // The result is judged only where a message is due: a setter that keeps its value without
  // sending returns 1 as well, so it does not tell the two apart.
  int rc = c.call();
  if (c.element) {
    EXPECT_GT(rc, 0);
    EXPECT_EQ(next_frame(), std::string(MIBHOST_ZVP_HEAD) + c.element + "</zvp>");
  } else if (std::string(c.name) == "base64 that fits") {
    EXPECT_GT(rc, 0);
    // Only the start is compared: three "s" bytes encode to "c3Nz".
    EXPECT_NE(next_frame().find("set_confWanWlanSsid=\"c3Nz"), std::string::npos);
  } else {
    // Whatever comes next is the marker: nothing went out in between.
    confDmStatsPeriod_set(7);
    EXPECT_EQ(next_frame(), MIBHOST_ZVP_HEAD "<snmp feature=\"configuration\" set_confDmStatsPeriod=\"7\" /></zvp>");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Setters, ::testing::ValuesIn(SETTERS), gwtest::CaseName());

// The refused start must not disturb the link in use: the next setter's message still arrives on
// the old connection.
TEST_F(Channel, ASecondStartLeavesTheRunningLinkAlone) {
  EXPECT_EQ(mibhost_zvp_start(), 0);
  EXPECT_GT(data_station.confDmStatsPeriod_set(43), 0);
  EXPECT_EQ(next_frame(), MIBHOST_ZVP_HEAD "<snmp feature=\"configuration\" set_confDmStatsPeriod=\"43\" /></zvp>");
  EXPECT_TRUE(nothing_pending());
}

TEST_F(Channel, ManagementStationValuesAreKept) {
  EXPECT_EQ(confWanMgmManagerCommunity_set("pa&ss", 5), 1);
  EXPECT_EQ(confWanMgmAgentPort_set(1161), 1);
  // The community is stored in its escaped form, so the getter returns 8 characters for the 5 that
  // were set.
  EXPECT_STREQ(confWanMgmManagerCommunity_get(), "paJg==ss");
  EXPECT_EQ(confWanMgmAgentPort_get(), 1161);
  EXPECT_EQ(confWanMgmApplyChanges_get(), 0);
}

// setter is both the attribute looked for in the frame and the choice of the function to call.
struct file_case {
  const char* name;
  std::string content;
  const char* setter;
  const char* suffix;
};

// The two VPN contents differ only in their fourth byte, gzip's flags, where 0x08 says that a file
// name is stored. That one gets the suffix, the other does not. The explicit lengths keep the zero
// byte in the content.
const file_case FILES[] = {
    {"radio configuration", "{}", "set_confLanConfigRadio", ".gz"},
    {"VPN with a stored name", std::string("\x1f\x8b\x08\x08rest", 8), "set_confVpnConfig", ".gz"},
    {"VPN without", std::string("\x1f\x8b\x08\x00rest", 8), "set_confVpnConfig", ""},
};

class FileSetters : public Channel, public ::testing::WithParamInterface<file_case> {};

TEST_P(FileSetters, ContentInAFileNamedOnTheEnvelope) {
  const file_case& c = GetParam();
  auto* bytes = reinterpret_cast<const uint8_t*>(c.content.data());
  int rc = std::string(c.setter) == "set_confLanConfigRadio" ? confLanConfigRadio_set(bytes, c.content.size())
                                                             : confVpnConfigVpn_set(bytes, c.content.size());
  EXPECT_GT(rc, 0);
  std::string frame = next_frame();
  size_t at = frame.find("file=\"");
  ASSERT_NE(at, std::string::npos) << frame;
  std::string path = frame.substr(at + 6, frame.find('"', at + 6) - at - 6);
  EXPECT_EQ(path.compare(0, 5, "/tmp/"), 0) << path;
  // Without the size test a path shorter than three characters would make the subtraction wrap and
  // substr throw.
  std::string suffix = path.size() >= 3 ? path.substr(path.size() - 3) : "";
  EXPECT_EQ(suffix == ".gz", std::string(c.suffix) == ".gz") << path;
  // The attribute is present but empty, since the content travels in the file.
  EXPECT_NE(frame.find(std::string(c.setter) + "=\"\""), std::string::npos) << frame;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Room for 100 bytes, ample for these cases; a longer content would be read in part and compare
  // unequal.
  std::string content(100, '\0');
  content.resize(read(fd, &content[0], content.size()));
  close(fd);
  EXPECT_EQ(content, c.content);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileSetters, ::testing::ValuesIn(FILES), gwtest::CaseName());

}  // namespace
