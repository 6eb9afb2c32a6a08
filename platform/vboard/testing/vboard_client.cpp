/*
 * Sends one-line text commands over a Unix stream socket and turns the replies into strings, JSON
 * or a number, beside a helper that writes sysfs files directly. state() is built on command() and
 * violations() on state(), so an unreachable socket shows up as "error: ..." text, then as an
 * empty object, then as 0. Each command opens and closes its own connection, so nothing is carried
 * from one call to the next.
 */
#include "vboard_client.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace vboard_client {

int sysfs_write(const std::string &path, const std::string &value)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // The value goes out in a single write, as sysfs takes each write as a complete value; errno
    // is picked up before close() can change it.
    int err = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size()) ? 0 : errno;
    close(fd);
    return err;
}

std::string command(const std::string &line)
{
    const char *path = getenv("VBOARD_SOCKET");
    if (!path || !*path)
        path = "/var/run/vboard.sock";
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "error: socket";
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return std::string("error: ") + path + ": " + strerror(errno);
    }
    std::string out = line + "\n";
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        close(fd);
        return "error: write";
    }
    std::string reply;
    char buf[4096];
    // A stream may deliver the reply in pieces, so reading goes on until a newline, end of file or
    // an error, and what has arrived by then is the reply.
    while (reply.find('\n') == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (!reply.empty() && reply.back() == '\n')
        reply.pop_back();
    return reply;
}

nlohmann::json state(const std::string &member)
{
    std::string reply = command("state " + member);
    if (reply.compare(0, 6, "error:") == 0)
        return nlohmann::json::object();
    // With exceptions off, text that is not JSON gives a discarded value, in which violations()
    // finds no "count" and returns 0.
    return nlohmann::json::parse(reply, nullptr, false);
}

unsigned long violations()
{
    nlohmann::json v = state("violations");
    return v.contains("count") ? v["count"].get<unsigned long>() : 0;
}

LogCapture::LogCapture()
{
    openlog("test", LOG_PERROR | LOG_NDELAY, LOG_USER);
    setlogmask(LOG_UPTO(LOG_DEBUG));
}

}  // namespace vboard_client
