/*
 * Reads the management station and the agent's port out of the configuration file and writes
 * changed ones back. Both directions take the whole file into memory through read_all and walk it
 * line by line, looking for the two keywords at the start of a line. A write builds the new text
 * first, then passes the old text to replace_file as the backup and the new text as the file
 * itself. The struct stat that read_all fills carries mode and owner over to both.
 */
#include "mibhost_conf.h"

#include "mibhost_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* INFORMSINK = "informsink";
constexpr const char* AGENT_ADDRESS = "agentAddress";

bool starts_with(const std::string& line, const char* keyword) { return line.compare(0, strlen(keyword), keyword) == 0; }

bool is_blank_or_comment(const std::string& line) {
  const char* p = skip_white_const(line.c_str());
  return p == nullptr || *p == '\0' || *p == '#';
}

// Runs of separators count as one, so no token is empty. After the last token pos becomes npos,
// from which the next search finds nothing and the loop ends.
std::vector<std::string> split(const std::string& text, const char* separators) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while ((pos = text.find_first_not_of(separators, pos)) != std::string::npos) {
    size_t end = text.find_first_of(separators, pos);
    tokens.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end;
  }
  return tokens;
}

bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// A field that would change the meaning of the line when written between blanks.
bool usable_field(const std::string& s) {
  return !s.empty() && s.size() <= MIBHOST_CONF_TEXT_MAX && s.find_first_of(" \t\r\n#") == std::string::npos;
}

// The address with its port, in the agent's transport syntax (an IPv6 address in brackets).
std::string sink_address(const mibhost_agent_conf& conf) {
  const std::string port = std::to_string(conf.manager_port);
  if (conf.manager_address.find(':') != std::string::npos) return "udp6:[" + conf.manager_address + "]:" + port;
  return conf.manager_address + ":" + port;
}

// Splits "host:port", "udp:host:port" or "udp6:[addr]:port" back into the address and port;
// any other token is an address without a port.
void read_sink_address(const std::string& token, mibhost_agent_conf& conf) {
  std::string t = token;
  for (const char* prefix : {"udp:", "udp6:"}) {
    if (t.compare(0, strlen(prefix), prefix) == 0) t = t.substr(strlen(prefix));
  }
  // Cuts at the last colon: [fe80::1]:162 gives host [fe80::1] and port 162.
  size_t colon = t.rfind(':');
  std::string port = colon == std::string::npos ? "" : t.substr(colon + 1);
  std::string host = colon == std::string::npos ? t : t.substr(0, colon);
  // For a bare fe80::1 the cut gives port 1 and a host with a colon but no bracket, so the whole
  // token is taken as the address and manager_port keeps its value.
  if (!all_digits(port) || host.empty() || (host.find(':') != std::string::npos && host.front() != '[')) {
    conf.manager_address = token;  // no port of its own (a bare IPv6 address included)
    return;
  }
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  conf.manager_address = host;
  conf.manager_port = atoi(port.c_str());
}

int read_all(const std::string& path, std::string& content, struct stat& st) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = -1;
  // Testing the open descriptor instead of the path makes sure that the checked file is the one
  // being read.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= MIBHOST_CONF_FILE_MAX) {
    content.clear();
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && content.size() <= MIBHOST_CONF_FILE_MAX) content.append(buffer, n);
    if (n == 0 && content.size() <= MIBHOST_CONF_FILE_MAX) result = 0;
  } else {
    errno = EFBIG;
  }
  // close may change errno, which the callers print.
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

// Writes content to a new file beside path and renames it over path: a reader sees the old
// file or the new one, never a part. The new file gets the given mode and owner.
int replace_file(const std::string& path, const std::string& content, const struct stat& like) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file lies in the same directory because rename cannot cross file systems:
  // /etc/snmp/snmpd.conf is written as /etc/snmp/.snmpd.conf.XXXXXX, where mkostemp replaces the X
  // characters with a unique ending.
  std::string temp = dir + "/." + base + ".XXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    MIBHOST_LOG(LOG_ERR, "Error %s while creating configuration file %s\n", strerror(errno), path.c_str());
    return -1;
  }
  // mkostemp creates the file for its owner alone, so the mode has to be copied; the mask drops
  // the file type bits of st_mode.
  bool ok = fchmod(fd, like.st_mode & 07777) == 0;
  // Ownership is changed just when it differs, so a process without the right to do so can still
  // replace its own file.
  if (ok && (like.st_uid != geteuid() || like.st_gid != getegid())) ok = fchown(fd, like.st_uid, like.st_gid) == 0;
  size_t done = 0;
  // write may take part of the data, so the loop goes on from done; a result of 0 counts as
  // failure, which keeps the loop from spinning.
  while (ok && done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += n;
  }
  // The data has to reach the disk before the rename, or a crash could leave path naming an empty
  // or partial file.
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  // close stands first in the condition so that the descriptor is closed even when an earlier step
  // failed.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    saved = errno;
    ok = false;
  }
  if (!ok) {
    MIBHOST_LOG(LOG_ERR, "Error %s while writing configuration file %s\n", strerror(saved), path.c_str());
    unlink(temp.c_str());
    return -1;
  }
  // Syncs the directory so that the rename itself survives a crash; a failure here is not
  // reported, as path already names the new file.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

}  // namespace

std::string mibhost_conf_path() {
  const char* option = netsnmp_ds_get_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OPTIONALCONFIG);
  if (option == nullptr || *option == '\0') return MIBHOST_CONF_DEFAULT_PATH;
  std::string first(option);
  // The option may list several files: a.conf,b.conf gives a.conf. Without a comma, find returns
  // npos and the whole text is kept.
  return first.substr(0, first.find(','));
}

int mibhost_conf_read(const std::string& path, mibhost_agent_conf& conf) {
  std::string content;
  struct stat st;
  if (read_all(path, content, st) != 0) {
    if (errno == EACCES || errno == ENOENT) DEBUGMSGTL(("configuration", "%s: %s\n", path.c_str(), strerror(errno)));
    MIBHOST_LOG(LOG_WARNING, "Error %s while opening file %s\n", strerror(errno), path.c_str());
    return -1;
  }
  MIBHOST_LOG(LOG_DEBUG, "Reading configuration from file %s\n", path.c_str());
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    std::string line = content.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? content.size() : end + 1;
    if (is_blank_or_comment(line)) continue;
    if (starts_with(line, INFORMSINK)) {
      std::vector<std::string> t = split(line, " \t");
      if (t.size() > 1 && t[1].size() <= MIBHOST_CONF_TEXT_MAX) {
        read_sink_address(t[1], conf);
        conf.informsink = true;
      }
      if (t.size() > 2 && t[2].size() <= MIBHOST_CONF_TEXT_MAX) conf.community = t[2];
      // A fourth token is a separate port and is read last, so it overrides the port inside the
      // address.
      if (t.size() > 3) conf.manager_port = atoi(t[3].c_str());
    } else if (starts_with(line, AGENT_ADDRESS)) {
      std::vector<std::string> t = split(line, " \t:");
      for (size_t i = 1; i < t.size(); ++i) conf.agent_port = atoi(t[i].c_str());
    }
  }
  return 0;
}

std::string mibhost_conf_agent_address(const std::string& value, int port) {
  std::string out;
  std::string p = std::to_string(port);
  size_t pos = 0;
  for (;;) {
    size_t end = value.find(',', pos);
    std::string entry = value.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // With port 1161, the entry 161 becomes 1161, udp:161 becomes udp:1161, and udp6:[::1] becomes
    // udp6:[::1]:1161, since the text behind its last colon is not a number.
    size_t colon = entry.rfind(':');
    if (all_digits(entry)) {
      entry = p;
    } else if (colon != std::string::npos && all_digits(entry.substr(colon + 1))) {
      entry = entry.substr(0, colon + 1) + p;
    } else {
      entry += ":" + p;
    }
    out += entry;
    if (end == std::string::npos) break;
    out += ',';
    pos = end + 1;
  }
  return out;
}

int mibhost_conf_write(const std::string& path, const mibhost_agent_conf& conf) {
  // Runs before the file is opened, so a refused value leaves both the file and its backup as they
  // were.
  if (!usable_field(conf.manager_address) || !usable_field(conf.community) || conf.manager_port < 1 ||
      conf.manager_port > 65535 || conf.agent_port < 1 || conf.agent_port > 65535) {
    MIBHOST_LOG(LOG_ERR, "Management-station settings cannot be written to %s\n", path.c_str());
    return -1;
  }
  std::string old;
  struct stat st;
  if (read_all(path, old, st) != 0) {
    MIBHOST_LOG(LOG_ERR, "Error %s while renaming configuration file %s. Backup impossible !\n", strerror(errno),
                path.c_str());
    return -1;
  }
  MIBHOST_LOG(LOG_DEBUG, "Reading backupped configuration file %s\n", path.c_str());
  // The community never reaches the log.
  // The port travels with the address: the agent warns that a separate port argument is
  // deprecated. The community never reaches the log.
  std::string sink = std::string(INFORMSINK) + " " + sink_address(conf) + " " + conf.community;
  std::string shown = std::string(INFORMSINK) + " " + sink_address(conf) + " *****";
  std::string fresh;
  bool sink_seen = false, address_seen = false;
  size_t pos = 0;
  while (pos < old.size()) {
    size_t end = old.find('\n', pos);
    bool has_newline = end != std::string::npos;
    std::string line = old.substr(pos, has_newline ? end - pos : std::string::npos);
    pos = has_newline ? end + 1 : old.size();
    if (!is_blank_or_comment(line) && starts_with(line, INFORMSINK)) {
      line = sink;
      sink_seen = true;
      MIBHOST_LOG(LOG_DEBUG, "Replace informsink with: %s\n", shown.c_str());
    } else if (!is_blank_or_comment(line) && starts_with(line, AGENT_ADDRESS)) {
      // Separates the value from the rest of the line, so that text behind the address survives:
      // with port 1161, agentAddress udp:161 # lab becomes agentAddress udp:1161 # lab.
      size_t value = line.find_first_not_of(" \t", strlen(AGENT_ADDRESS));
      size_t value_end = value == std::string::npos ? value : line.find_first_of(" \t", value);
      std::string rest = value_end == std::string::npos ? "" : line.substr(value_end);
      std::string address = value == std::string::npos ? "udp:" + std::to_string(conf.agent_port)
                            : mibhost_conf_agent_address(line.substr(value, value_end == std::string::npos
                                                                                 ? std::string::npos
                                                                                 : value_end - value),
                                                         conf.agent_port);
      line = std::string(AGENT_ADDRESS) + " " + address + rest;
      address_seen = true;
      MIBHOST_LOG(LOG_DEBUG, "Replace agentAddress with %s\n", line.c_str());
    }
    fresh += line;
    if (has_newline) fresh += '\n';
  }
  // Lines appended below need the last line closed first; an empty file gets no blank line.
  if (!fresh.empty() && fresh.back() != '\n') fresh += '\n';
  if (!sink_seen) {
    fresh += sink + "\n";
    MIBHOST_LOG(LOG_DEBUG, "Add informsink: %s\n", shown.c_str());
  }
  if (!address_seen) {
    std::string line = std::string(AGENT_ADDRESS) + " udp:" + std::to_string(conf.agent_port);
    fresh += line + "\n";
    MIBHOST_LOG(LOG_DEBUG, "Add agentAddress: %s\n", line.c_str());
  }
  // The backup first: whenever the new file is in place, the old one is already safe.
  if (replace_file(path + ".last", old, st) != 0 || replace_file(path, fresh, st) != 0) return -1;
  MIBHOST_LOG(LOG_DEBUG, "Configuration written OK\n");
  return 0;
}

std::string mibhost_conf_sink_address(const mibhost_agent_conf& conf) { return sink_address(conf); }
