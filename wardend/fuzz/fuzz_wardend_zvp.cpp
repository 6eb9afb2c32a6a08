// Fuzz target of wardend's zvp channel where a client's bytes arrive: the input is what a client
// writes on the zvp socket. wardend's own server (app_zvp_nixsocket_start: socket, receive thread,
// framing, XML per frame, the authsocket handshake with the built-in credentials) runs in this
// process on its socket in /tmp; the target connects as the client, writes the input, closes its
// writing side and reads every answer until the server ends the connection. What passes the
// handshake reaches the element handler, the dispatcher and the answers of the program, with its
// variable store; what the dispatcher would start (downloads, commands, installs, apply tasks,
// radio records, file installs, the stop) is one of the inert stand-ins below.
//
// Oracles: every answer is one frame (text, newline, NUL) of at most ZVP_FRAME_MAX bytes that
// parses as an XML document, and nothing is left cut; a client that sends no authsocket element
// gets no answer at all; the server ends every connection (no hang).
//
// The seeds begin with the extension's handshake (its login request with the built-in
// credentials, then its answer to wardend's); the dictionary (wardend_zvp.dict) holds the
// vocabulary of the channel.
#include <expat.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_context.h"
#include "fuzz_quiet.h"
#include "app_itf.h"
#include "vos_var.h"
#include "zvp_frame.h"

namespace {

constexpr int kEndMs = 20000;   // generous: the server ends a connection at once when it is told

app_result yes() { return APP_RESULT_OK; }
app_result yes_int(int) { return APP_RESULT_OK; }
app_result yes_text(const char*) { return APP_RESULT_OK; }
app_result yes_row(int, const char*) { return APP_RESULT_OK; }

// Every feature accepts and does nothing; the modem at location 1 is modem 0; the stop returns
// (the program's would end the process).
app_features inert_features() {
  app_features f;
  f.update_command = yes_int;
  f.update_transid_check = yes_text;
  f.filexchange_command = yes_int;
  f.filexchange_available = yes;
  f.filexchange_transid_check = yes_text;
  f.command_command = yes_int;
  f.command_available = yes;
  f.command_transid_check = yes_text;
  f.find_modem = [](int8_t location, int* modem) {
    *modem = location == 1 ? 0 : -1;
    return location == 1 ? APP_RESULT_OK : APP_RESULT_REFUSED;
  };
  f.spectrum_available = yes_int;
  f.spectrum_modemid_check = yes_row;
  f.spectrum_transid_check = yes_row;
  f.spectrum_command = [](int, int) { return APP_RESULT_OK; };
  f.spectrum_number = yes;
  f.info_answer = [](const char*, const char*, int) { return APP_RESULT_REFUSED; };
  f.get_stats = yes_int;
  f.send_stats_list = yes;
  f.get_radio_config = yes;
  f.apply_radio_config = yes_text;
  f.get_vpn_config = yes;
  f.apply_vpn_config = yes_text;
  f.make_unique_id = [](char* out, size_t length) {
    memset(out, 'A', length);
    out[length] = 0;
    return APP_RESULT_OK;
  };
  f.set_led = [](app_led) { return APP_RESULT_OK; };
  f.wan_configuration_backup = [] { return APP_RESULT_FAILED; };
  f.gsm_strength = [](int*) { return APP_RESULT_REFUSED; };
  f.gsm_cell = [](char*, size_t) { return APP_RESULT_REFUSED; };
  f.gps_survey = [](int, int32_t, int32_t, int16_t, uint8_t) {};
  f.link_up = [] {};
  f.apply_connman = [](int) {};
  f.apply_gsm = [](int) {};
  f.apply_time = [](int) {};
  f.apply_vpn_restart = [](int) {};
  f.link_lost = [] {};
  f.stop = [](uint32_t) {};
  f.close_context = [](uint32_t) {};
  return f;
}

// The store a started gateway has for the variables the dispatcher reads.
void fresh_store() {
  static const char* const dir = "/tmp/fuzz_wardend_zvp";
  vos_var_close();
  mkdir(dir, 0700);
  unlink("/tmp/fuzz_wardend_zvp/var.xml");
  if (vos_var_init(dir) != 1) abort();
  vos_var_set_u32("configuration.dm.cpu_threshold", 80);
  vos_var_set_u32("configuration.wan.gsm.priority", 1);
  vos_var_set_val("configuration.wan.gsm.apn0", "apn");
  vos_var_set_u32("internal.wan_configurationChange", 0);
  vos_var_set_u32("update.status", 1);
  vos_var_set_u32("filexchange.status", 1);
  vos_var_set_u32("command.status", 1);
  vos_var_set_val("filexchange.source", "");
  vos_var_set_char("command.input", "none", 5);
}

void XMLCALL no_element(void*, const XML_Char*, const XML_Char**) {}

// Each answer: a whole frame that parses; nothing cut at the end.
void check_answers(const std::string& stream) {
  size_t start = 0;
  for (size_t end; (end = stream.find('\0', start)) != std::string::npos; start = end + 1) {
    const size_t length = end + 1 - start;
    if (length > ZVP_FRAME_MAX || length < 2 || stream[end - 1] != '\n') abort();
    XML_Parser parser = XML_ParserCreate("ISO-8859-1");
    XML_SetStartElementHandler(parser, no_element);
    if (XML_Parse(parser, stream.data() + start, static_cast<int>(length - 2), XML_TRUE) != XML_STATUS_OK) abort();
    XML_ParserFree(parser);
  }
  if (start != stream.size()) abort();
}

int connect_client() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", ZVP_SOCKET_PATH);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_logs();
  app_ctx.features = inert_features();
  fresh_store();
  if (app_zvp_nixsocket_start() != 1) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fresh_store();
  const int fd = connect_client();
  std::string answers;
  size_t written = 0;
  bool writing = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndMs);
  // Write while reading, as a client that keeps up with its answers; then wait for the end.
  for (;;) {
    if (writing && written == size) {
      shutdown(fd, SHUT_WR);
      writing = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) abort();   // the server never ended the connection
    // libFuzzer's own timer interrupts calls now and then.
    if (poll(&p, 1, left) < 0) {
      if (errno == EINTR) continue;
      abort();
    }
    if (p.revents & POLLIN) {
      char buffer[8192];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) abort();
      answers.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (p.revents & (POLLHUP | POLLERR)) break;
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t n = send(fd, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) written += static_cast<size_t>(n);
      else if (errno == EPIPE || errno == ECONNRESET) writing = false;   // the server dropped us
    }
  }
  close(fd);
  check_answers(answers);
  static const char authsocket[] = "authsocket";
  if (!answers.empty() && memmem(data, size, authsocket, sizeof authsocket - 1) == nullptr) abort();
  return 0;
}
