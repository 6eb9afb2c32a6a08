// The configuration files wardend exchanges with the SNMP side as compressed files: the radio
// daemon's JSON configuration (named by "/etc/default/radiod") and the OpenVPN client
// configuration. An installed file replaces the old one atomically (written beside it, synced,
// renamed), so a crash never leaves a half-written configuration for the daemon to read.
// A received file is named by the peer: only a regular file (not a link, a device or a pipe) of
// at most APP_CONFFILE_MAX bytes is taken, and one that unpacks to more is refused.
// Results: 1 success, -1 failure (logged).
#pragma once

#include <cstddef>

constexpr const char* APP_CONFFILE_RADIOD_DEFAULTS = "/etc/default/radiod";
constexpr const char* APP_CONFFILE_RADIOD_PID = "/var/run/lora/radiod.pid";
constexpr const char* APP_CONFFILE_RADIO_COPY = "/tmp/lora_conf.json";
constexpr const char* APP_CONFFILE_VPN = "/etc/openvpn/client-openvpn.conf";
constexpr const char* APP_CONFFILE_VPN_COPY = "/tmp/vpn_conf.txt";
constexpr size_t APP_CONFFILE_NAME_MAX = 1023;
constexpr size_t APP_CONFFILE_MAX = 1u << 20;   // bytes: a configuration is a few kilobytes

// The radio configuration file's name into out (at most room characters with the NUL): 0, or -1.
int _get_lora_config(char* out, int room);
int app_get_radio_config();
// file: a received ".gz" file; it is decompressed in place.
int app_apply_radio_config(const char* file);
int app_get_vpn_config();
int app_apply_vpn_config(const char* file);
// Copies source (a regular file of at most APP_CONFFILE_MAX bytes) over destination atomically
// (the mode of the file it replaces, else 0600; its folders made); 1, or -1.
int app_conffile_install(const char* source, const char* destination);
