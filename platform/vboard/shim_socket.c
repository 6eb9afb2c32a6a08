/*
 * Opens a sequenced-packet connection to an abstract unix socket and closes the descriptor again
 * when connecting fails.
 */
#define _GNU_SOURCE
#include "shim_socket.h"

#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int shim_socket_connect(const char *name)
{
    if (!name || name[0] != '@' || strlen(name) >= sizeof(((struct sockaddr_un *)0)->sun_path))
        return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, name + 1, strlen(name) - 1);
    /* Counts the zero byte that stands for the @ but no terminator, as abstract names end by
       length: "@vb" gives the path offset plus 3. */
    socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(name));
    if (connect(fd, (struct sockaddr *)&a, len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
