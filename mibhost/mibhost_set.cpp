/*
 * Turns a value handed over by a MIB handler into text and sends it as one request through
 * send_value, where all the setters meet. Input that cannot be sent is refused with a log line and
 * 0; otherwise the caller gets the request's own result. The text and base64 setters build their
 * value in g_send_area, which each call overwrites, and log only the length of a value flagged
 * MV_SECRET. File content takes a longer path: it is written and closed in a temporary file before
 * the request names that file, and it is kept in the store only after the request succeeded.
 */
#include "mibhost_set.h"

#include "mibhost_check.h"
#include "mibhost_log.h"
#include "mibhost_store.h"
#include "mibhost_zvp.h"
#include "vos_base64.h"
#include "zvp_frame.h"
#include "zvp_xml.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The one send area of the text setters (agent's thread only).
char g_send_area[MIBHOST_SEND_TEXT_MAX + 1];

int send_value(mibhost_value_id id, int row, const std::string& value, const char* file = nullptr) {
  const mibhost_value& d = mibhost_value_of(id);
  char escaped[ZVP_FRAME_MAX];
  // The escaped copy is only a test of the value and is then dropped; the request below gets the
  // value unescaped.
  if (zvp_xml_escape(escaped, sizeof escaped, value.c_str()) < 0) {
    MIBHOST_LOG(LOG_ERR, "value of %s holds a control character: not sent\n", d.zvp);
    return 0;
  }
  const std::string attribute = std::string("set_") + d.zvp;
  return mibhost_zvp_request(d.feature, row, attribute.c_str(), value.c_str(), file);
}

}  // namespace

int mibhost_set_number(mibhost_value_id id, int row, int32_t value, bool is_unsigned) {
  if (row > 0) {
    MIBHOST_LOG(LOG_DEBUG, "sending value %d,%d to wardend\n", row - 1, value);
  } else {
    MIBHOST_LOG(LOG_DEBUG, "sending value %d to wardend\n", value);
  }
  // A 32-bit unsigned value arrives in an int32_t, so it is cast back before printing: -1 goes out
  // as 4294967295 when is_unsigned is set, and as -1 otherwise.
  return send_value(id, row, is_unsigned ? std::to_string(static_cast<uint32_t>(value)) : std::to_string(value));
}

// Texts go out whole or not at all: the MIB modules check lengths first, so a text over the send
// area is a fault, and a cut one would reach wardend as another, valid-looking value.
int mibhost_set_text(mibhost_value_id id, int row, const char* text, size_t length, bool escape) {
  const mibhost_value& d = mibhost_value_of(id);
  const char* zvp = d.zvp;
  bool secret = d.flags & MV_SECRET;
  if (text == nullptr || length > MIBHOST_SEND_TEXT_MAX) {
    MIBHOST_LOG(LOG_ERR, "value of %s of %zu bytes is over %zu: not sent\n", zvp, length, MIBHOST_SEND_TEXT_MAX);
    return 0;
  }
  // With at most 255 bytes copied into 256, the cleared area always leaves a terminator after the
  // text, which need not bring its own.
  memset(g_send_area, 0, sizeof g_send_area);
  memcpy(g_send_area, text, length);
  // Escaping works in place and adds three characters for each "&". A text of 252 characters with
  // one "&" grows to 255 and still fits; one of 253 would need 256 and a terminator, one byte too
  // many.
  if (escape && snmp_url_ampersand_encode(g_send_area, sizeof g_send_area) != 0) {
    MIBHOST_LOG(LOG_ERR, "value of %s does not fit once its & are escaped: not sent\n", zvp);
    return 0;
  }
  if (secret) {
    MIBHOST_LOG(LOG_DEBUG, "sending value %d,(len=%zu) to wardend\n", row - 1, length);
  } else if (row > 0) {
    MIBHOST_LOG(LOG_DEBUG, "sending value %d,%s to wardend (len=%zu)\n", row - 1, g_send_area, length);
  } else {
    MIBHOST_LOG(LOG_DEBUG, "sending value %s to wardend (len=%zu)\n", g_send_area, length);
  }
  return send_value(id, row, g_send_area);
}

int mibhost_set_base64(mibhost_value_id id, const uint8_t* bytes, size_t length) {
  const mibhost_value& d = mibhost_value_of(id);
  memset(g_send_area, 0, sizeof g_send_area);
  bool command = id == MVAL_commandInput;
  if (bytes == nullptr || base64encode(bytes, static_cast<uint32_t>(length), g_send_area, MIBHOST_B64_AREA) != 0) {
    if (command) {
      MIBHOST_LOG(LOG_ERR, "Error encoding value in base64 (len:%zu)!\n", length);
    } else {
      MIBHOST_LOG(LOG_ERR, "Error encoding value in base64 !\n");
    }
    return 0;
  }
  if (d.flags & MV_SECRET) {
    MIBHOST_LOG(LOG_DEBUG, "sending value to wardend (len=%zu)\n", length);
  } else if (command) {
    MIBHOST_LOG(LOG_DEBUG, "sending value %s (b64 encoded) to wardend\n", g_send_area);
  } else {
    MIBHOST_LOG(LOG_DEBUG, "sending value %s to wardend (len=%zu)\n", g_send_area, length);
  }
  return send_value(id, 0, g_send_area);
}

int mibhost_set_address(mibhost_value_id id, const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length != MIBHOST_ADDR_LEN) {
    MIBHOST_LOG(LOG_ERR, "address of %zu bytes for %s: not sent\n", length, mibhost_value_of(id).zvp);
    return 0;
  }
  MIBHOST_LOG(LOG_DEBUG, "sending value %d.%d.%d.%d len = %zu to wardend\n", bytes[0], bytes[1], bytes[2], bytes[3], length);
  char text[16];
  snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  return send_value(id, 0, text);
}

// The content goes to wardend in a file of its own: too long for an attribute. It reaches the
// cache only once its message went out: a content that never left is no value of the gateway.
int mibhost_set_file(mibhost_value_id id, const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length > MIBHOST_BLOB_MAX) {
    MIBHOST_LOG(LOG_ERR, "content of %zu bytes for %s: not sent\n", length, mibhost_value_of(id).zvp);
    return 0;
  }
  bool vpn = id == MVAL_confVpnConfig;
  static const uint8_t gzip_named[] = {0x1F, 0x8B, 0x08, 0x08};
  // Content other than the VPN configuration is named .gz without a look at its bytes; a VPN
  // configuration gets the suffix only if it starts with the four bytes of gzip_named.
  bool gz = !vpn || (length >= 4 && memcmp(bytes, gzip_named, 4) == 0);
  std::string path = std::string(MIBHOST_EXCHANGE_DIR) + (vpn ? "/configVpn.XXXXXX" : "/configRadio.XXXXXX") + (gz ? ".gz" : "");
  // mkstemps asks for mode 0600 and the process mask can only take bits away, so it is cleared for
  // this call and put back at once.
  mode_t mask = umask(0);
  // The second argument is the length of the suffix after the six X, 3 for ".gz". The X are
  // replaced in path itself, which then holds the real name for the request and for unlink.
  int fd = mkstemps(&path[0], gz ? 3 : 0);
  umask(mask);
  if (fd < 0) {
    MIBHOST_LOG(LOG_ERR, "Error creating temporary file : %s\n", strerror(errno));
    return 0;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      MIBHOST_LOG(LOG_ERR, "Error writing in temporary file : %s\n", n < 0 ? strerror(errno) : "nothing written");
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A late write error may show only at close, so the file is closed before it is announced. After
  // a failed write, already logged, a close error adds no second line.
  if (close(fd) != 0 && done == length) {
    MIBHOST_LOG(LOG_ERR, "Error writing in temporary file : %s\n", strerror(errno));
    done = 0;
  }
  // A cut file would reach wardend as another, valid-looking configuration.
  int rc = 0;
  if (done == length) {
    MIBHOST_LOG(LOG_DEBUG, "sending value %s to wardend\n", path.c_str());
    rc = send_value(id, 0, "", path.c_str());
  }
  // A file whose request failed is removed here, since nobody was told of it. After a success it
  // stays in place for wardend to read.
  if (rc < 1) {
    unlink(path.c_str());
    return rc;
  }
  mibhost_store_keep_blob(id, bytes, length);
  return rc;
}
