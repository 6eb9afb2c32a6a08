/*
 * Turns each kernel operation except brk into one fixed-size request and one fixed-size reply over
 * a local socket. The public calls fill a request and pass it to kernel_call, which obtains the
 * process's connection and makes the exchange. Results are copied out only when the status is 0,
 * so on failure the caller's output keeps its old content. Replies are matched to requests by
 * order alone, and the connection is shared without a lock, so one call must end before the next
 * begins.
 */
#define _GNU_SOURCE
#include "kernel.h"

#include "kwire.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Messages are copied whole to and from the wire structures by the size of one side or the other,
   so a different size would overrun one of them. */
_Static_assert(sizeof(kernel_message) == KWIRE_MESSAGE_SIZE, "a message is 64 bytes");

static int kernel_fd = -1;
static pid_t kernel_pid;

/* The process's name as others look it up: SECURE_PROCESS_NAME, else the program's name. */
static const char *kernel_process_name(void)
{
    const char *name = getenv("SECURE_PROCESS_NAME");
    /* An empty variable counts as unset. The fallback is a GNU extension, which needs _GNU_SOURCE
       defined before the first include. */
    return name && *name ? name : program_invocation_short_name;
}

static int kernel_exchange_raw(int fd, const kwire_request *request, kwire_reply *reply)
{
    /* With MSG_NOSIGNAL a closed peer gives EPIPE here instead of a SIGPIPE that would end the
       process. */
    ssize_t sent = send(fd, request, sizeof *request, MSG_NOSIGNAL);
    if (sent != (ssize_t)sizeof *request)
        return sent < 0 ? errno : EIO;
    /* A signal repeats only the receive: the request has already gone out, and sending it again
       could have it carried out twice. */
    ssize_t n;
    do
        n = recv(fd, reply, sizeof *reply, 0);
    while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof *reply)
        return n < 0 ? errno : EIO; /* 0: the kernel went away */
    /* The kernel's own status shares the return value with the local errno codes above, so a
       caller can't tell the two apart by number. */
    return reply->status;
}

/* Connects on first use, and again in a forked child (the parent's connection is the parent's). */
static int kernel_connection(int *fd)
{
    /* After a fork the child inherits the descriptor but its pid differs, so it closes its copy,
       which leaves the parent's open, and connects anew. */
    if (kernel_fd >= 0 && kernel_pid == getpid()) {
        *fd = kernel_fd;
        return 0;
    }
    if (kernel_fd >= 0)
        close(kernel_fd);
    /* Stays -1 until the greeting succeeds, so after a failure at any step below the next call
       starts again from the beginning. */
    kernel_fd = -1;
    const char *path = getenv(KWIRE_SOCKET_ENV);
    if (!path || !*path)
        path = KWIRE_DEFAULT_SOCKET;
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof addr.sun_path)
        return ENAMETOOLONG;
    memcpy(addr.sun_path, path, strlen(path) + 1);
    /* SOCK_SEQPACKET keeps message boundaries, so one recv takes one whole reply. SOCK_CLOEXEC
       keeps the connection from passing to an executed program. */
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    if (connect(s, (struct sockaddr *)&addr, sizeof addr) != 0) {
        /* Saved first because close may change errno. */
        int e = errno;
        close(s);
        return e;
    }
    kwire_request hello = {.op = KWIRE_OP_HELLO};
    /* A name too long for the field is cut here, while kernel_value refuses one with EINVAL. */
    snprintf(hello.name, sizeof hello.name, "%s", kernel_process_name());
    kwire_reply reply;
    int status = kernel_exchange_raw(s, &hello, &reply);
    if (status != 0) {
        close(s);
        return status;
    }
    /* The kernel copies through grants with process_vm_readv/writev; where Yama restricts
     * tracing, only a named tracer may do that. Without Yama the call fails and is not needed. */
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        (void)prctl(PR_SET_PTRACER, (unsigned long)cred.pid, 0, 0, 0);
    kernel_fd = s;
    kernel_pid = getpid();
    *fd = s;
    return 0;
}

static int kernel_call(kwire_request *request, kwire_reply *reply)
{
    int fd;
    int status = kernel_connection(&fd);
    if (status != 0)
        return status;
    return kernel_exchange_raw(fd, request, reply);
}

int kernel_send(uint64_t destination, const kernel_message *message)
{
    kwire_request request = {.op = KWIRE_OP_SEND, .endpoint = destination};
    memcpy(request.message, message, sizeof request.message);
    kwire_reply reply;
    return kernel_call(&request, &reply);
}

/* The timeout only travels in the request: the local recv has no limit of its own and blocks until
   the kernel replies. */
int kernel_receive(uint64_t source, kernel_message *message, uint64_t timeout_us)
{
    kwire_request request = {.op = KWIRE_OP_RECEIVE, .endpoint = source, .timeout_us = timeout_us};
    kwire_reply reply;
    int status = kernel_call(&request, &reply);
    if (status == 0)
        memcpy(message, reply.message, sizeof *message);
    return status;
}

/* The answer overwrites the request in the same message; after a failure the message still holds
   the request. */
int kernel_sendrec(uint64_t destination, kernel_message *message)
{
    kwire_request request = {.op = KWIRE_OP_SENDREC, .endpoint = destination};
    memcpy(request.message, message, sizeof request.message);
    kwire_reply reply;
    int status = kernel_call(&request, &reply);
    if (status == 0)
        memcpy(message, reply.message, sizeof *message);
    return status;
}

int kernel_notify(uint64_t destination)
{
    kwire_request request = {.op = KWIRE_OP_NOTIFY, .endpoint = destination};
    kwire_reply reply;
    return kernel_call(&request, &reply);
}

static int kernel_value(uint32_t op, const char *name, uint64_t *value)
{
    kwire_request request = {.op = op};
    if (name) {
        /* The terminator must fit too, so the longest name is one byte shorter than the field. */
        if (strlen(name) >= sizeof request.name)
            return EINVAL;
        memcpy(request.name, name, strlen(name) + 1);
    }
    kwire_reply reply;
    int status = kernel_call(&request, &reply);
    if (status == 0)
        *value = reply.value;
    return status;
}

int kernel_self(uint64_t *endpoint) { return kernel_value(KWIRE_OP_SELF, NULL, endpoint); }
int kernel_uptime_us(uint64_t *uptime) { return kernel_value(KWIRE_OP_UPTIME, NULL, uptime); }
int kernel_lookup(const char *name, uint64_t *endpoint)
{
    return kernel_value(KWIRE_OP_LOOKUP, name, endpoint);
}

/* Only the address travels, not the bytes, so the memory must stay in place for as long as the
   grant is in use. */
int kernel_grant(uint64_t grantee, uint32_t rights, const void *address, uint64_t size,
                 uint32_t *grant)
{
    kwire_request request = {.op = KWIRE_OP_GRANT,
                             .endpoint = grantee,
                             .args = {rights, (uint64_t)(uintptr_t)address, size}};
    kwire_reply reply;
    int status = kernel_call(&request, &reply);
    if (status == 0)
        *grant = (uint32_t)reply.value;
    return status;
}

int kernel_revoke(uint32_t grant)
{
    kwire_request request = {.op = KWIRE_OP_REVOKE, .args = {grant}};
    kwire_reply reply;
    return kernel_call(&request, &reply);
}

static int kernel_copy(uint64_t grantor, uint32_t grant, uint32_t direction, uint64_t offset,
                       uintptr_t local, uint64_t size)
{
    /* The grant fills the low 32 bits and the direction the high 32: grant 5 with direction 1
       gives 0x100000005. The cast comes before the shift because shifting a 32-bit value by 32 is
       undefined. */
    kwire_request request = {.op = KWIRE_OP_COPY,
                             .endpoint = grantor,
                             .args = {grant | (uint64_t)direction << 32, offset, local, size}};
    kwire_reply reply;
    return kernel_call(&request, &reply);
}

int kernel_copy_from(uint64_t grantor, uint32_t grant, uint64_t offset, void *to, uint64_t size)
{
    /* The data does not come back in the reply, which gives only a status; the kernel is told the
       local address and size instead. */
    return kernel_copy(grantor, grant, KWIRE_GRANT_READ, offset, (uintptr_t)to, size);
}

int kernel_copy_to(uint64_t grantor, uint32_t grant, uint64_t offset, const void *from,
                   uint64_t size)
{
    return kernel_copy(grantor, grant, KWIRE_GRANT_WRITE, offset, (uintptr_t)from, size);
}

int kernel_process_info(uint64_t endpoint)
{
    kwire_request request = {.op = KWIRE_OP_PROCINFO, .endpoint = endpoint};
    kwire_reply reply;
    return kernel_call(&request, &reply);
}

int kernel_smc(const uint32_t in[8], uint32_t out[4])
{
    kwire_request request = {.op = KWIRE_OP_SMC};
    /* The eight input words take the first 32 bytes of the message field, and the four results
       come back in the first 16. */
    memcpy(request.message, in, 8 * sizeof in[0]);
    kwire_reply reply;
    int status = kernel_call(&request, &reply);
    if (status == 0)
        memcpy(out, reply.message, 4 * sizeof out[0]);
    return status;
}

int kernel_brk(void *address)
{
    return brk(address) == 0 ? 0 : ENOMEM;
}

/* Returns in both processes, with *child 0 in the child and the child's endpoint in the parent.
   Check the status first: on an error the parent's *child is not written. */
int kernel_fork(uint64_t *child)
{
    pid_t pid = fork();
    if (pid < 0)
        return errno;
    if (pid == 0) {
        int fd;
        *child = 0;
        return kernel_connection(&fd); /* joins now, so the parent learns the endpoint */
    }
    /* The parent's pid is unchanged, so this goes over its existing connection if it has one, and
       the kernel answers the pid with an endpoint. */
    kwire_request request = {.op = KWIRE_OP_FORKED, .args = {(uint64_t)pid}};
    kwire_reply reply;
    int status = kernel_call(&request, &reply);
    if (status == 0)
        *child = reply.value;
    return status;
}
