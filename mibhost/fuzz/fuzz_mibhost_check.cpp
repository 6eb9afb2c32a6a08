// Fuzz target of the checks a manager's SET meets before anything is sent to wardend: the
// character checks, the "&" <-> "Jg==" escaping of texts that travel in XML attributes, and the
// length checks of the escaped, Base64, address and blob forms. The first input byte picks the
// SNMP type and the area size; the rest is the value.
#include "mibhost_check.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kTypes[] = {ASN_OCTET_STR, ASN_INTEGER, ASN_IPADDRESS, ASN_OPAQUE, ASN_UNSIGNED};
constexpr size_t kSendArea = 256;  // the setters' send area: 255 characters and the terminator

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '&' ? std::string("Jg==") : std::string(1, c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  size_t area = data[0] / 5 % 64 + kSendArea - 32;
  // The value exactly as long as the manager sent it, in an area of its own: a check that reads
  // past it is caught.
  std::vector<char> value(data + 1, data + size);
  const char* text = value.empty() ? nullptr : value.data();
  int length = static_cast<int>(value.size());

  bool url = are_url_characters_valid(text, length) == 0;
  bool printable = are_printable_characters(text, length) == 0;
  bool alnum = is_alphanum_string_valid(text, length) == 0;
  bool extra = is_alphanum_extra_string_valid(text, length) == 0;
  bool datetime = is_datetime_string_valid(text, length) == 0;
  // Each set of characters lies within the wider ones.
  if ((alnum && !(extra && datetime && url)) || ((url || extra || datetime) && !printable)) abort();

  size_t n = value.size();
  if (mibhost_escaped_length(text, n) != escaped(std::string(value.begin(), value.end())).size()) abort();
  int status = mibhost_check_escaped_text(type, text, n, area);
  if (status == SNMP_ERR_NOERROR && n > 0 && memchr(text, '\0', n) == nullptr) {
    // A text the check lets through fits the area once escaped, as the setters escape it.
    std::vector<char> buffer(area, '\0');
    memcpy(buffer.data(), text, n);
    if (snmp_url_ampersand_encode(buffer.data(), area) != 0) abort();
    if (strcmp(buffer.data(), escaped(std::string(value.begin(), value.end())).c_str()) != 0) abort();
    std::string before(buffer.data());
    if (snmp_url_ampersand_decode(buffer.data(), area) != 0) abort();
    if (strlen(buffer.data()) > before.size()) abort();
  }
  // Escaping a terminated text in place never writes beyond its area, whatever it holds.
  std::vector<char> area_text(area, '\0');
  if (n > 0) memcpy(area_text.data(), value.data(), n < area - 1 ? n : area - 1);
  std::string kept(area_text.data());
  if (snmp_url_ampersand_encode(area_text.data(), area) != 0 && kept != area_text.data()) abort();
  std::string decoded_from(area_text.data());
  if (snmp_url_ampersand_decode(area_text.data(), area) != 0 && decoded_from != area_text.data()) abort();

  mibhost_check_base64_input(type, n, 252);
  mibhost_check_ipaddress(type, n);
  mibhost_check_blob(type, n, 65535);
  std::string terminated(value.begin(), value.end());
  strToMibAlarmState(terminated.c_str());
  return 0;
}
