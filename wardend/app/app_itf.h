// wardend's side of the zvp channel above the socket server: the envelope-level elements of
// authenticated frames (zvp, auth, position, sent, snmp, stopreq), the server's start and stop.
//
// Threads: the element handling runs on the zvp receive thread under the mutex
// "itf_nixsocket"; the disconnection runs on any thread.
#pragma once

// Starts the server on the default socket with the built-in credentials. 1, or -1 (logged).
int app_zvp_nixsocket_start();
// terminating: the process is stopping (it ends right after), the channel closes for good;
// otherwise only the client is dropped and the server listens again. Any thread.
void app_zvp_nixsocket_disconnect(int terminating);
// The element handler of authenticated frames (name, attribute pairs ending in null).
void app_itf_element(const char* name, const char** attributes);
