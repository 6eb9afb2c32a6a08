// Fuzz target of a manager's requests as the agent serves them: SETs (and GETs) built from the
// input go through net-snmp's agent request path in this process to libmibhost's scalar and table
// handlers, which choose the checks per object (type, length, characters, range, ports, file
// length) and hand what they accept to the setters; a stand-in for wardend listens at the zvp
// socket and takes what the setters send. Each value's bytes also meet the character checks and
// the "&" <-> "Jg==" escaping directly.
//
// Oracles: every request is answered, with a status a manager may get; a SET refused in its first
// phase sends nothing to wardend; whatever is sent is one frame of at most ZVP_FRAME_MAX bytes that
// parses as XML, and a file it names is a regular file of at most MIBHOST_BLOB_MAX bytes; a
// character class accepted lies within the wider ones; the escaping stays within its area and
// comes back whole.
//
// Input: the first byte chooses the request (mostly SET; GET, GETNEXT, GETBULK); then varbinds of
// [object][flags][type][length][bytes...]: object picks one of the instances a walk finds (or,
// with flags, a row beyond the table, row 0, or the object's OID without its instance), type one
// of the SNMP syntaxes, and with flags a long value of 0..131071 bytes of one repeated byte (file
// objects hold 65535): [length][fill] instead of the bytes. applyChanges = 1 is left out: it ends the process by design.
#include "inprocess_agent.h"
#include "mibhost_check.h"
#include "mibhost_store.h"
#include "mibhost_value.h"
#include "mibhost_zvp.h"
#include "zvp_frame.h"

#include <expat.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using inprocess_agent::varbind;

constexpr size_t kVarbindsMax = 8;
const u_char kTypes[] = {ASN_OCTET_STR, ASN_INTEGER,    ASN_UNSIGNED, ASN_IPADDRESS, ASN_OPAQUE,
                         ASN_COUNTER,   ASN_TIMETICKS, ASN_NULL,     ASN_OBJECT_ID, ASN_COUNTER64};
const int kCommands[] = {SNMP_MSG_SET, SNMP_MSG_SET, SNMP_MSG_SET, SNMP_MSG_SET, SNMP_MSG_SET,
                         SNMP_MSG_GET, SNMP_MSG_GETNEXT, SNMP_MSG_GETBULK};
constexpr size_t kSendArea = 256;   // the setters' send area: 255 characters and the terminator

std::vector<std::vector<oid>> g_instances;
int g_peer = -1;

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '&' ? std::string("Jg==") : std::string(1, c);
  return out;
}

// The character checks and the escaping on one value's bytes, as the handlers and setters use
// them.
void check_text(const std::string& value) {
  const char* text = value.empty() ? nullptr : value.data();
  const int length = static_cast<int>(value.size());
  const bool url = are_url_characters_valid(text, length) == 0;
  const bool printable = are_printable_characters(text, length) == 0;
  const bool alnum = is_alphanum_string_valid(text, length) == 0;
  const bool extra = is_alphanum_extra_string_valid(text, length) == 0;
  const bool datetime = is_datetime_string_valid(text, length) == 0;
  if ((alnum && !(extra && datetime && url)) || ((url || extra || datetime) && !printable)) abort();
  if (mibhost_escaped_length(text, value.size()) != escaped(value).size()) abort();
  // Escaping a terminated text in place never writes beyond its area, and comes back whole.
  std::vector<char> area(kSendArea, '\0');
  memcpy(area.data(), value.data(), value.size() < kSendArea - 1 ? value.size() : kSendArea - 1);
  const std::string kept(area.data());
  const bool fits = escaped(kept).size() < kSendArea;
  if (snmp_url_ampersand_encode(area.data(), kSendArea) != 0) {
    if (fits || kept != area.data()) abort();
    return;
  }
  if (!fits || escaped(kept) != area.data()) abort();
  // Back whole, unless the text held the escape itself (which comes back as "&" too).
  if (snmp_url_ampersand_decode(area.data(), kSendArea) != 0) abort();
  if (kept.find("Jg==") == std::string::npos ? kept != area.data() : strlen(area.data()) > kept.size()) abort();
}

void XMLCALL no_element(void*, const XML_Char*, const XML_Char**) {}

// What the extension sent to wardend since the last call: each frame whole and well-formed, each
// file it names taken (deleted) as wardend takes it. The number of frames.
size_t take_frames() {
  static std::string pending;
  for (;;) {
    // libFuzzer's own timer interrupts calls now and then.
    pollfd p{g_peer, POLLIN, 0};
    const int ready = poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) break;
    char buffer[65536];
    const ssize_t n = read(g_peer, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) abort();   // the link never ends here
    pending.append(buffer, static_cast<size_t>(n));
  }
  size_t count = 0;
  for (size_t end; (end = pending.find('\0')) != std::string::npos; ++count) {
    const std::string frame = pending.substr(0, end + 1);
    pending.erase(0, end + 1);
    if (frame.size() > ZVP_FRAME_MAX || frame.size() < 2 || frame[frame.size() - 2] != '\n') abort();
    XML_Parser parser = XML_ParserCreate("ISO-8859-1");
    XML_SetStartElementHandler(parser, no_element);
    if (XML_Parse(parser, frame.data(), static_cast<int>(frame.size() - 2), XML_TRUE) != XML_STATUS_OK) abort();
    XML_ParserFree(parser);
    const size_t at = frame.find("file=\"");
    if (at != std::string::npos) {
      const std::string path = frame.substr(at + 6, frame.find('"', at + 6) - at - 6);
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > MIBHOST_BLOB_MAX)
        abort();
      unlink(path.c_str());
    }
  }
  if (!pending.empty() && pending.size() > ZVP_FRAME_MAX) abort();
  return count;
}

bool first_phase_refusal(long status) {
  switch (status) {
    case SNMP_ERR_WRONGTYPE:
    case SNMP_ERR_WRONGLENGTH:
    case SNMP_ERR_WRONGVALUE:
    case SNMP_ERR_WRONGENCODING:
    case SNMP_ERR_NOTWRITABLE:
    case SNMP_ERR_NOCREATION:
    case SNMP_ERR_INCONSISTENTNAME:
    case SNMP_ERR_NOACCESS:
      return true;
    default:
      return false;
  }
}

bool known_status(long status) { return status >= SNMP_ERR_NOERROR && status <= SNMP_ERR_INCONSISTENTNAME; }

// applyChanges = 1 ends the process by design.
bool ends_the_process(const varbind& v) {
  static const std::vector<oid> apply = inprocess_agent::below({10, 6, 0});
  return v.name == apply;
}

// A stand-in for wardend at the zvp socket, linked once for the process.
void link_wardend() {
  const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", MIBHOST_ZVP_PATH);
  unlink(MIBHOST_ZVP_PATH);
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(server, 1) != 0)
    abort();
  if (mibhost_zvp_start() != 1) abort();
  g_peer = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  if (g_peer < 0) abort();
  close(server);
  // Its login request.
  pollfd p{g_peer, POLLIN, 0};
  if (poll(&p, 1, 30000) != 1 || take_frames() != 1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The agent's log and the checks' complaints have no sink here: every value refused would write
  // a line. libFuzzer and the sanitizers keep their own output (standard error as it was).
  snmp_disable_log();
  stderr = fopen("/dev/null", "we");
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (stderr == nullptr || null < 0 || dup2(null, STDOUT_FILENO) < 0) abort();   // vos trace lines
  close(null);
  inprocess_agent::agent& agent = inprocess_agent::agent::instance();
  link_wardend();
  g_instances = agent.walk();
  if (g_instances.size() < 100) abort();   // the 93 scalars and the tables' cells
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int command = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
  size_t at = 1;
  std::vector<varbind> varbinds;
  while (at + 4 <= size && varbinds.size() < kVarbindsMax) {
    varbind v;
    v.name = g_instances[data[at] % g_instances.size()];
    const uint8_t flags = data[at + 1];
    v.type = kTypes[data[at + 2] % (sizeof kTypes / sizeof kTypes[0])];
    size_t length = data[at + 3];
    at += 4;
    switch (flags & 3) {
      case 1: v.name.back() += 8; break;            // beyond the rows (or an instance .8 of a scalar)
      case 2: v.name.back() = 0; break;             // row 0
      case 3: if (v.name.back() == 0) v.name.pop_back(); break;   // a scalar without its instance
      default: break;
    }
    if ((flags & 12) == 12) {
      // A long value of one byte repeated (the next byte), of up to 131071 bytes.
      const uint8_t fill = at < size ? data[at++] : 'x';
      length = (length << 9) | (static_cast<size_t>(flags >> 4) << 5) | (fill & 31);
      v.bytes.assign(length, static_cast<char>(fill));
    } else {
      if (length > size - at) length = size - at;
      v.bytes.assign(reinterpret_cast<const char*>(data + at), length);
      at += length;
    }
    long number = 0;
    for (size_t i = 0; i < v.bytes.size() && i < sizeof number; ++i) number = (number << 8) | static_cast<uint8_t>(v.bytes[i]);
    v.number = number;
    if (v.type == ASN_OBJECT_ID) {
      // A valid OID value: its bytes as sub-identifiers.
      std::vector<oid> sub(v.bytes.begin(), v.bytes.begin() + std::min<size_t>(v.bytes.size(), MAX_OID_LEN));
      if (sub.size() < 2) sub = {1, 3};
      v.bytes.assign(reinterpret_cast<const char*>(sub.data()), sub.size() * sizeof(oid));
    }
    if (v.type == ASN_OCTET_STR && v.bytes.size() < 1024) check_text(v.bytes);
    if (command == SNMP_MSG_SET && ends_the_process(v)) continue;
    varbinds.push_back(std::move(v));
  }
  if (varbinds.empty()) return 0;
  const inprocess_agent::answer a = inprocess_agent::agent::instance().request(command, varbinds);
  if (!a.answered) {
    // Only a request too big for a message goes unanswered (the library refuses to build it).
    size_t total = 0;
    for (const varbind& v : varbinds) total += v.bytes.size();
    if (total < 60000) abort();
    take_frames();
    return 0;
  }
  if (!known_status(a.status) || a.index < 0 || static_cast<size_t>(a.index) > varbinds.size()) abort();
  if ((a.status == SNMP_ERR_NOERROR) != (a.index == 0) && a.status != SNMP_ERR_TOOBIG) abort();
  const size_t sent = take_frames();
  if (command != SNMP_MSG_SET && sent != 0) abort();
  if (command == SNMP_MSG_SET && first_phase_refusal(a.status) && sent != 0) abort();
  return 0;
}
