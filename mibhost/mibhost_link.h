// The connection to wardend's zvp server socket. This module only opens and closes the stream;
// the zvp client (login, frames, receive thread) builds on the descriptor it holds.
#pragma once

constexpr const char* MIBHOST_LINK_PATH = "/tmp/zvpsocketlocal";

// Connects to the server socket. 1 on success, 0 when the server cannot be reached (nothing
// logged: the caller counts the attempts and logs them). Agent thread only.
int mibhost_link_start();
// Closes the connection; nothing when none is open.
void mibhost_link_stop();
// The connected descriptor, or -1.
int mibhost_link_fd();
