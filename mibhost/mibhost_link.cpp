/*
 * Holds one stream socket in g_fd, opened by mibhost_link_start and closed by mibhost_link_stop.
 */
#include "mibhost_link.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
int g_fd = -1;
}

int mibhost_link_start() {
  mibhost_link_stop();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  static_assert(sizeof address.sun_path > 20, "socket path fits");
  // One byte less than the array, so the zeroed address keeps its terminating NUL.
  strncpy(address.sun_path, MIBHOST_LINK_PATH, sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return 0;
  }
  // Stored only once connected, so a failure leaves -1.
  g_fd = fd;
  return 1;
}

void mibhost_link_stop() {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

int mibhost_link_fd() { return g_fd; }
