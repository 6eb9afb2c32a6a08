/*
 * vboardctl: one command to the virtual board, one line back.
 *
 *   vboardctl [--socket PATH] [--wait SECONDS] COMMAND [ARG]...
 *
 * The socket defaults to $VBOARD_SOCKET, else /var/run/vboard.sock. The reply
 * goes to standard output; exit status 1 when the board refused the command
 * ("error: ..."), 2 when it could not be reached.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace {

int connect_to(const std::string &path)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *env = getenv("VBOARD_SOCKET");
    std::string path = env && *env ? env : "/var/run/vboard.sock";
    double wait_s = 0;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--socket" && i + 1 < argc)
            path = argv[++i];
        else if (a == "--wait" && i + 1 < argc)
            wait_s = atof(argv[++i]);
        else
            break;
    }
    if (i >= argc) {
        fprintf(stderr, "usage: vboardctl [--socket PATH] [--wait SECONDS] COMMAND [ARG]...\n");
        return 2;
    }
    std::string line;
    for (; i < argc; i++)
        line += (line.empty() ? "" : " ") + std::string(argv[i]);
    line += "\n";

    int fd = -1;
    for (int tries = 0;; tries++) {
        fd = connect_to(path);
        if (fd >= 0 || tries * 0.05 >= wait_s)
            break;
        struct timespec ts = {0, 50000000};
        nanosleep(&ts, nullptr);
    }
    if (fd < 0) {
        fprintf(stderr, "vboardctl: %s: %s\n", path.c_str(), strerror(errno));
        return 2;
    }
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        fprintf(stderr, "vboardctl: write: %s\n", strerror(errno));
        close(fd);
        return 2;
    }
    std::string reply;
    char buf[4096];
    while (reply.find('\n') == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (reply.empty()) {
        fprintf(stderr, "vboardctl: no reply\n");
        return 2;
    }
    fputs(reply.c_str(), stdout);
    return reply.compare(0, 6, "error:") == 0 ? 1 : 0;
}
