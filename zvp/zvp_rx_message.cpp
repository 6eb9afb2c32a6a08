/*
 * Copies the attributes of an envelope into a record of fixed size, so nothing in it points back
 * to the parser's strings. Unknown names are passed over.
 */
#include "zvp_rx_message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool zvp_rx_message_fill(zvp_rx_message* msg, const char** attributes, int32_t link_znet) {
  // Attributes that are absent must read as 0 or empty text, and the znet test after the loop
  // relies on it.
  memset(msg, 0, sizeof *msg);
  bool file_whole = true;
  for (const char** a = attributes; a && a[0]; a += 2) {
    const char* name = a[0];
    const char* v = a[1];
    if (strcmp(name, "from") == 0) msg->from = static_cast<int32_t>(strtol(v, nullptr, 10));
    else if (strcmp(name, "znet") == 0 || strcmp(name, "znetid") == 0) msg->znet = static_cast<int32_t>(strtol(v, nullptr, 10));
    else if (strcmp(name, "flow") == 0) msg->flow = static_cast<int32_t>(strtol(v, nullptr, 10));
    else if (strcmp(name, "tname") == 0) snprintf(msg->tname, sizeof msg->tname, "%s", v);
    else if (strcmp(name, "value") == 0) snprintf(msg->value, sizeof msg->value, "%s", v);
    else if (strcmp(name, "file") == 0 || strcmp(name, "ref") == 0) {
      snprintf(msg->file, sizeof msg->file, "%s", v);
      // A path of 249 characters is whole, one of 250 is cut. A later file or ref replaces path
      // and verdict together.
      file_whole = strlen(v) < sizeof msg->file;
    }
    else if (strcmp(name, "status") == 0) snprintf(msg->status, sizeof msg->status, "%s", v);
  }
  if (msg->znet == 0) msg->znet = link_znet;
  return file_whole;
}
