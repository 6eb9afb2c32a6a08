#include "app_conffile.h"

#include <fcntl.h>
#include <regex.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomicfile.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_apply.h"
#include "app_config.h"
#include "app_log.h"
#include "app_snmp_send.h"
#include "app_zlib.h"
#include "vos_fs.h"

namespace {

constexpr size_t LINE_MAX_BYTES = 2048;

// Room for a path and the ".gz" that compression appends.
struct path_buffer {
  char text[APP_CONFFILE_NAME_MAX + 4];
};

enum class CopyOf { radio, vpn };   // the two files' failure lines differ

// Copies source to copy and compresses it; the ".gz" name in out. 0, or -1 (logged).
int compressed_copy(const char* source, const char* copy, path_buffer* out, CopyOf what) {
  snprintf(out->text, sizeof out->text, "%s", copy);
  // The copy's name lies in /tmp: made new and renamed there, never written through a link.
  const bool copied = atomicfile_copy(source, copy, 0640) == 0;
  if (!copied) APP_ERROR("Cannot copy %s to %s: %s\n", source, copy, strerror(errno));
  if (!copied || app_zlib_compress(out->text) != 0) {
    if (what == CopyOf::radio) {
      APP_ERROR("Compression error of %s \n", copy);
    } else {
      APP_ERROR("Compression of %s error \n", copy);
    }
    return -1;
  }
  return 0;
}

// The file named by the peer, opened when it is a regular file of at most APP_CONFFILE_MAX bytes
// (never a link, a device or a pipe, which would be read without end or wait for ever): its
// descriptor, or -1 (logged).
int open_received(const char* path) {
  const int fd = path ? open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    APP_ERROR("%s: %s\n", path ? path : "(no file)", strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    APP_ERROR("%s: not a regular file, not taken\n", path);
  } else if (static_cast<uint64_t>(st.st_size) > APP_CONFFILE_MAX) {
    APP_ERROR("%s: larger than %zu bytes, not taken\n", path, APP_CONFFILE_MAX);
  } else {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// Its content, read no further than the bound (it may still grow while it is read).
bool read_received(const char* path, std::string* content) {
  const int fd = open_received(path);
  if (fd < 0) return false;
  content->assign(APP_CONFFILE_MAX + 1, '\0');
  size_t have = 0;
  ssize_t n = 0;
  while (have < content->size() && (n = read(fd, &(*content)[have], content->size() - have)) > 0)
    have += static_cast<size_t>(n);
  const int error = errno;
  close(fd);
  content->resize(have);
  if (n < 0) {
    APP_ERROR("%s: %s\n", path, strerror(error));
    return false;
  }
  if (have > APP_CONFFILE_MAX) {
    APP_ERROR("%s: larger than %zu bytes, not taken\n", path, APP_CONFFILE_MAX);
    return false;
  }
  return true;
}

// Makes the folders of path (an absolute file name) that are missing.
bool make_folders(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string folder = path.substr(0, at);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      APP_ERROR("mkdir %s: %s\n", folder.c_str(), strerror(errno));
      return false;
    }
  }
  return true;
}

// A received file, decompressed (no larger than a configuration) when its name holds ".gz"; 0
// with the file's name in out.
int received(const char* file, bool must_be_compressed, path_buffer* out) {
  snprintf(out->text, sizeof out->text, "%s", file ? file : "");
  const bool compressed = strstr(out->text, ".gz") != nullptr;
  if (compressed) {
    const int fd = open_received(out->text);
    if (fd < 0) return -1;
    close(fd);
  }
  if ((must_be_compressed && !compressed) || (compressed && app_zlib_uncompress(out->text, APP_CONFFILE_MAX) != 0)) {
    APP_ERROR("Decompression of %s error \n", file ? file : "");
    return -1;
  }
  return 0;
}

}  // namespace

int app_conffile_install(const char* source, const char* destination) {
  std::string content;
  if (!read_received(source, &content)) return -1;
  const std::string temporary = std::string(destination) + ".tp";
  if (!make_folders(destination)) return -1;
  // A radio or VPN configuration may hold keys: a file already there keeps its mode, a new one is
  // for its owner alone (the daemons that read these run as root).
  struct stat st;
  const mode_t mode = lstat(destination, &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 0777) : 0600;
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  for (size_t done = 0; written && done < content.size();) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  const bool synced = written && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!synced || rename(temporary.c_str(), destination) != 0) {
    APP_ERROR("Cannot install %s: %s\n", destination, strerror(errno));
    unlink(temporary.c_str());
    return -1;
  }
  return 1;
}

int _get_lora_config(char* out, int room) {
  if (out == nullptr || room <= 0) {
    APP_ERROR("Error with argument !\n");
    return -1;
  }
  FILE* f = fopen(APP_CONFFILE_RADIOD_DEFAULTS, "re");
  if (f == nullptr) return -1;
  regex_t re;
  regcomp(&re, "^CONFIGURATION_FILE.*=", 0);
  char line[LINE_MAX_BYTES];
  bool found = false;
  regmatch_t match;
  while (fgets(line, sizeof line, f) != nullptr)
    if (regexec(&re, line, 1, &match, 0) == 0) {
      found = true;
      break;
    }
  regfree(&re);
  fclose(f);
  if (!found) {
    APP_ERROR("no LoRa configuration file found in %s !\n", APP_CONFFILE_RADIOD_DEFAULTS);
    return -1;
  }
  const char* value = line + match.rm_eo;
  value += strspn(value, " \t\"");
  const size_t length = strlen(value);
  if (length < 1 || length > APP_CONFFILE_NAME_MAX) return -1;
  APP_INFO("CONFIGURATION_FILE=%s\n", value);
  const size_t token = strcspn(value, " \t\"\n");
  if (token == 0) return -1;
  snprintf(out, static_cast<size_t>(room), "%.*s", static_cast<int>(token), value);
  return 0;
}

int app_get_radio_config() {
  char name[APP_CONFFILE_NAME_MAX + 1];
  if (_get_lora_config(name, sizeof name) != 0) {
    app_snmp_send_answer("configuration", "", "get_confLanConfigRadio", "", nullptr);
    return 1;
  }
  path_buffer gz;
  if (compressed_copy(name, APP_CONFFILE_RADIO_COPY, &gz, CopyOf::radio) != 0) return -1;
  app_snmp_send_answer("configuration", "", "get_confLanConfigRadio", "", gz.text);
  return 1;
}

int app_apply_radio_config(const char* file) {
  APP_INFO("New radio config to be applied:%s \n", file ? file : "");
  path_buffer plain;
  if (received(file, true, &plain) != 0) return -1;
  char name[APP_CONFFILE_NAME_MAX + 1];
  if (_get_lora_config(name, sizeof name) != 0 || strstr(name, ".json") == nullptr) return 1;
  if (app_conffile_install(plain.text, name) != 1) return -1;
  FILE* f = fopen(APP_CONFFILE_RADIOD_PID, "re");
  int pid = 0;
  if (f != nullptr) {
    if (fscanf(f, "%d", &pid) != 1) pid = 0;
    fclose(f);
  }
  // The service manager starts radiod again, which then reads the new file.
  if (pid > 0 && kill(pid, SIGTERM) != 0) APP_ERROR("Cannot stop radiod (%d): %s\n", pid, strerror(errno));
  app_get_radio_config();
  return 1;
}

int app_get_vpn_config() {
  path_buffer gz;
  if (compressed_copy(APP_CONFFILE_VPN, APP_CONFFILE_VPN_COPY, &gz, CopyOf::vpn) != 0) return -1;
  app_snmp_send_answer("configuration", "", "get_confVpnConfig", "", gz.text);
  return 1;
}

int app_apply_vpn_config(const char* file) {
  path_buffer plain;
  if (received(file, false, &plain) != 0) return -1;
  if (app_conffile_install(plain.text, APP_CONFFILE_VPN) != 1) return -1;
  APP_DEBUG("try to stop and restart openVpn \n");
  app_vpn_restart_start();
  app_get_vpn_config();
  return 1;
}
