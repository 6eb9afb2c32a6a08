// Device information the SNMP side asks for and that no variable keeps: measurements, the device
// type and serial number, the current WAN bearer, the versions table and the WAN and LAN
// modules. Each get_ keyword is answered at once with one get answer (app_info_answer, which the
// program puts in the dispatcher's table). In simulation mode the values come from the store.
#pragma once

#include <cstdio>

#include <nlohmann/json.hpp>

// Keeps the board description read at start-up (null when there is none): the serial number
// and the WAN module are taken from it.
void app_info_init(const nlohmann::json& board_info);
// The bearer number of the interface name: 2 Ethernet, 3 WLAN, 1, 4 or 5 cellular (by the
// modem's position), 0 anything else.
int app_info_bearer_of(const char* interface);
// The cellular bearer named by the modem-information script's output (its first line, "modem
// position: SLOT,POSITION"): 4 or 5 by the position, 1 for another; 0 when the output says none.
int app_info_bearer_of_modem_info(FILE* output);
// Answers keyword of feature ("system", "version", "wanModule", "lanModules") for row; 1 when
// answered, 0 otherwise (nothing to answer, or the send failed).
int app_info_answer(const char* feature, const char* keyword, int row);
