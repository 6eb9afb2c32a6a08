// The sender of every message from wardend to the SNMP extension: the envelope around a
// payload, written as one frame on any thread. A failed write on a connected client is reported
// to the program as a lost link (it drops the client, the server listens again); too many in a
// row are reported as a stop, so that the service manager starts wardend afresh. A message
// without a client is lost and counts as no failure of the channel.
#pragma once

// More consecutive send failures than this stop wardend (recorded code 3).
constexpr int APP_ITF_SEND_ERRORS_MAX = 9;

// payload: markup of the message; file: the envelope's file attribute or null; nomode: without
// mode="connected". 1 sent, -1 otherwise.
int app_snmp_send_msg(const char* payload, const char* file, int nomode);
