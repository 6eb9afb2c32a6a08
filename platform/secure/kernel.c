/* kernel: the secure-world kernel calls of kernel.h on this machine, where a secure program is a
 * Linux process and securek its kernel. Each call is one request frame to securek over the
 * process's own connection and one reply (kwire.h); the process manager's fork, exit and exec
 * are done here, in the process itself, and the loader's check of the metadata section with
 * them (pncmeta). */
#define _GNU_SOURCE
#include "kernel.h"

#include "kwire.h"
#include "pncmeta.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

_Static_assert(sizeof(kernel_message) == KWIRE_MESSAGE_SIZE, "a message is 64 bytes");

static int kernel_fd = -1;
static pid_t kernel_pid;
/* Cleared in a forked child, whose connection is still the parent's: every call checks this
 * instead of asking getpid, a system call on each kernel call of the request path. */
static volatile int kernel_connection_ours;
static int kernel_fork_hooked; /* else getpid decides */

static void kernel_on_fork_child(void)
{
    kernel_connection_ours = 0;
}

/* The process's name as others look it up: SECURE_PROCESS_NAME, else the program's name. */
static const char *kernel_process_name(void)
{
    const char *name = getenv("SECURE_PROCESS_NAME");
    return name && *name ? name : program_invocation_short_name;
}

/* One request and its reply; a descriptor may travel each way (pass_fd -1: none; a received
 * one lands in *received_fd, else -1 there). */
static int kernel_exchange(int fd, const kwire_request *request, kwire_reply *reply, int pass_fd,
                           int *received_fd)
{
    struct iovec iov = {(void *)request, sizeof *request};
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1};
    if (pass_fd >= 0) {
        msg.msg_control = control.bytes;
        msg.msg_controllen = sizeof control.bytes;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof pass_fd);
        memcpy(CMSG_DATA(c), &pass_fd, sizeof pass_fd);
    }
    ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent != (ssize_t)sizeof *request)
        return sent < 0 ? errno : EIO;
    iov = (struct iovec){reply, sizeof *reply};
    msg = (struct msghdr){.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control.bytes,
                          .msg_controllen = sizeof control.bytes};
    ssize_t n;
    do
        n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    int got = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); n > 0 && c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(&got, CMSG_DATA(c), sizeof got);
    if (received_fd)
        *received_fd = got;
    else if (got >= 0)
        close(got);
    if (n != (ssize_t)sizeof *reply)
        return n < 0 ? errno : EIO; /* 0: the kernel went away */
    return reply->status;
}

static int kernel_exchange_raw(int fd, const kwire_request *request, kwire_reply *reply)
{
    return kernel_exchange(fd, request, reply, -1, NULL);
}

/* A program that returns from main or calls exit tells the kernel its status; the kernel passes
 * it on to the parent with the exit notice. */
static void kernel_on_exit(int status, void *unused)
{
    (void)unused;
    if (kernel_fd < 0 || kernel_pid != getpid())
        return;
    kwire_request request = {.op = KWIRE_OP_EXIT, .args = {(uint32_t)status}};
    kwire_reply reply;
    (void)kernel_exchange_raw(kernel_fd, &request, &reply);
}

/* The token of a process started as a secure process, from its environment: 1 when there is one
 * of the right form. */
static int kernel_token(uint8_t token[KWIRE_TOKEN_BYTES])
{
    const char *text = getenv(KWIRE_TOKEN_ENV);
    if (!text || strlen(text) != 2 * KWIRE_TOKEN_BYTES)
        return 0;
    for (size_t i = 0; i < KWIRE_TOKEN_BYTES; ++i) {
        unsigned byte;
        if (sscanf(text + 2 * i, "%2x", &byte) != 1)
            return 0;
        token[i] = (uint8_t)byte;
    }
    return 1;
}

/* Names the process on a fresh connection, or again on the one an exec'd program inherits; as a
 * secure process when it holds the token (and normal_world is 0). */
static int kernel_hello(int s, int normal_world)
{
    kwire_request hello = {.op = KWIRE_OP_HELLO, .args = {KWIRE_HELLO_NORMAL_WORLD}};
    snprintf(hello.name, sizeof hello.name, "%s", kernel_process_name());
    if (!normal_world && kernel_token(hello.message))
        hello.args[0] = KWIRE_HELLO_SECURE;
    kwire_reply reply;
    int status = kernel_exchange_raw(s, &hello, &reply);
    if (status != 0 || normal_world)
        return status;
    /* The kernel copies through grants with process_vm_readv/writev; where Yama restricts
     * tracing, only a named tracer may do that. Without Yama the call fails and is not needed. */
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        (void)prctl(PR_SET_PTRACER, (unsigned long)cred.pid, 0, 0, 0);
    static int exit_hooked;
    if (!exit_hooked)
        exit_hooked = on_exit(kernel_on_exit, NULL) == 0;
    return 0;
}

/* A program started by kernel_exec finds its parent's connection in the environment. */
static int kernel_adopt(void)
{
    const char *inherited = getenv(KWIRE_FD_ENV);
    if (!inherited)
        return -1;
    int s = atoi(inherited);
    unsetenv(KWIRE_FD_ENV);
    if (s < 0 || fcntl(s, F_SETFD, FD_CLOEXEC) != 0)
        return -1;
    return s;
}

/* A new connection to the daemon, named, as the normal world or (with the token) a secure process. */
static int kernel_connect(int normal_world, int *fd)
{
    const char *path = getenv(KWIRE_SOCKET_ENV);
    if (!path || !*path)
        path = KWIRE_DEFAULT_SOCKET;
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof addr.sun_path)
        return ENAMETOOLONG;
    memcpy(addr.sun_path, path, strlen(path) + 1);
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    if (connect(s, (struct sockaddr *)&addr, sizeof addr) != 0) {
        int e = errno;
        close(s);
        return e;
    }
    int status = kernel_hello(s, normal_world);
    if (status != 0) {
        close(s);
        return status;
    }
    *fd = s;
    return 0;
}

/* Connects on first use, and again in a forked child (the parent's connection is the parent's). */
static int kernel_connection(int *fd)
{
    if (kernel_fd >= 0 && (kernel_fork_hooked ? kernel_connection_ours : kernel_pid == getpid())) {
        *fd = kernel_fd;
        return 0;
    }
    if (!kernel_fork_hooked)
        kernel_fork_hooked = pthread_atfork(NULL, NULL, kernel_on_fork_child) == 0;
    if (kernel_fd >= 0)
        close(kernel_fd);
    kernel_fd = -1;
    int adopted = kernel_adopt();
    if (adopted >= 0) {
        int status = kernel_hello(adopted, 0);
        if (status != 0) {
            close(adopted);
            return status;
        }
        kernel_fd = adopted;
        kernel_pid = getpid();
        kernel_connection_ours = 1;
        *fd = adopted;
        return 0;
    }
    int s;
    int status = kernel_connect(0, &s);
    if (status != 0)
        return status;
    kernel_fd = s;
    kernel_pid = getpid();
    kernel_connection_ours = 1;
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

int kernel_receive(uint64_t source, kernel_message *message, uint64_t timeout_us)
{
    kwire_request request = {.op = KWIRE_OP_RECEIVE, .endpoint = source, .timeout_us = timeout_us};
    kwire_reply reply;
    int status = kernel_call(&request, &reply);
    if (status == 0)
        memcpy(message, reply.message, sizeof *message);
    return status;
}

static int kernel_pm(kernel_message *message);

int kernel_sendrec(uint64_t destination, kernel_message *message)
{
    if (destination == KERNEL_PM_ENDPOINT)
        return kernel_pm(message);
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
    kwire_request request = {.op = KWIRE_OP_COPY,
                             .endpoint = grantor,
                             .args = {grant | (uint64_t)direction << 32, offset, local, size}};
    kwire_reply reply;
    return kernel_call(&request, &reply);
}

int kernel_copy_from(uint64_t grantor, uint32_t grant, uint64_t offset, void *to, uint64_t size)
{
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

/* The real children a process forked: the kernel tells their end with the exit notice, so the
 * process itself never waits for them; they are reaped at the next fork (at most one zombie per
 * ended child until then). */
#define KERNEL_CHILDREN_MAX 64
static pid_t kernel_children[KERNEL_CHILDREN_MAX];

static void kernel_reap(void)
{
    for (size_t i = 0; i < KERNEL_CHILDREN_MAX; ++i)
        if (kernel_children[i] > 0) {
            pid_t r = waitpid(kernel_children[i], NULL, WNOHANG);
            if (r == kernel_children[i] || (r < 0 && errno == ECHILD))
                kernel_children[i] = 0;
        }
}

int kernel_fork(uint64_t *child)
{
    kernel_reap();
    size_t slot = 0;
    while (slot < KERNEL_CHILDREN_MAX && kernel_children[slot] > 0)
        ++slot;
    if (slot == KERNEL_CHILDREN_MAX)
        return EAGAIN;
    pid_t pid = fork();
    if (pid < 0)
        return errno;
    if (pid == 0) {
        int fd;
        *child = 0;
        memset(kernel_children, 0, sizeof kernel_children);
        return kernel_connection(&fd); /* joins now, so the parent learns the endpoint */
    }
    kernel_children[slot] = pid;
    kwire_request request = {.op = KWIRE_OP_FORKED, .args = {(uint64_t)pid}};
    kwire_reply reply;
    int status = kernel_call(&request, &reply);
    if (status == 0)
        *child = reply.value;
    return status;
}

void kernel_exit(int status)
{
    exit(status); /* kernel_on_exit tells the kernel */
}

/* The environment of an exec'd program: envp without the stand-in's own variables and the
 * process name (a started program is named after itself), then the inherited connection and the
 * quota. NULL when it cannot be had. */
static char **kernel_exec_environment(char *const envp[], int fd, uint64_t quota, char *fd_var,
                                      size_t fd_size, char *quota_var, size_t quota_size)
{
    size_t n = 0;
    while (envp && envp[n])
        ++n;
    char **env = calloc(n + 3, sizeof *env);
    if (!env)
        return NULL;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        const char *e = envp[i];
        if (strncmp(e, KWIRE_FD_ENV "=", sizeof KWIRE_FD_ENV) == 0 ||
            strncmp(e, KWIRE_QUOTA_ENV "=", sizeof KWIRE_QUOTA_ENV) == 0 ||
            strncmp(e, "SECURE_PROCESS_NAME=", 20) == 0)
            continue;
        env[k++] = envp[i];
    }
    snprintf(fd_var, fd_size, "%s=%d", KWIRE_FD_ENV, fd);
    env[k++] = fd_var;
    if (quota) {
        snprintf(quota_var, quota_size, "%s=%llu", KWIRE_QUOTA_ENV, (unsigned long long)quota);
        env[k++] = quota_var;
    }
    return env;
}

int kernel_exec(const char *path, char *const argv[], char *const envp[], uint64_t quota)
{
    if (!path || !argv)
        return EINVAL;
    /* The loader: the program carries its metadata section, or it is no secure-world program.
     * The file checked is the one executed (fexecve). */
    int program = open(path, O_RDONLY | O_CLOEXEC);
    if (program < 0)
        return errno;
    uint32_t metadata[2];
    int status = pncmeta_read(program, metadata);
    if (status != 0) {
        close(program);
        return status;
    }
    int fd;
    status = kernel_connection(&fd);
    if (status != 0) {
        close(program);
        return status;
    }
    char fd_var[sizeof KWIRE_FD_ENV + 16], quota_var[sizeof KWIRE_QUOTA_ENV + 24];
    char **env = kernel_exec_environment(envp, fd, quota, fd_var, sizeof fd_var, quota_var,
                                         sizeof quota_var);
    if (!env) {
        close(program);
        return ENOMEM;
    }
    /* The connection (and so the endpoint) survives the exec; it is closed again on failure. */
    if (fcntl(fd, F_SETFD, 0) != 0) {
        int e = errno;
        free(env);
        close(program);
        return e;
    }
    fexecve(program, argv, env);
    int e = errno;
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    free(env);
    close(program);
    return e;
}

/* The quota of a program started by kernel_exec: what it holds at start, measured before main,
 * plus the quota, as its data limit. A quota that cannot be applied ends the program: it must not
 * run unbounded. */
static unsigned long long kernel_data_in_use(void)
{
    FILE *f = fopen("/proc/self/status", "re");
    if (!f)
        return 0;
    char line[128];
    unsigned long long kb = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmData: %llu kB", &kb) == 1)
            break;
    fclose(f);
    return kb * 1024;
}

__attribute__((constructor)) static void kernel_apply_quota(void)
{
    const char *text = getenv(KWIRE_QUOTA_ENV);
    if (!text)
        return;
    char *end;
    errno = 0;
    unsigned long long quota = strtoull(text, &end, 10);
    unsigned long long base = kernel_data_in_use();
    if (errno != 0 || end == text || *end != '\0' || base == 0) {
        fprintf(stderr, "kernel: memory quota %s cannot be applied\n", text);
        _exit(ENOMEM);
    }
    unsetenv(KWIRE_QUOTA_ENV);
    struct rlimit limit = {base + quota, base + quota};
    if (setrlimit(RLIMIT_DATA, &limit) != 0) {
        fprintf(stderr, "kernel: memory quota %s cannot be applied (%d)\n", text, errno);
        _exit(ENOMEM);
    }
}

/* Send-receive to the process manager: done by the process itself on this machine. */
static int kernel_pm(kernel_message *message)
{
    int32_t status;
    uint64_t child = 0;
    uint32_t words[3];
    uint64_t quota;
    memcpy(words, message->payload, sizeof words); /* 20, 24, 28 */
    memcpy(&quota, message->payload + 12, sizeof quota); /* 32 */
    switch (message->type) {
    case KERNEL_PM_FORK:
        status = kernel_fork(&child);
        break;
    case KERNEL_PM_EXIT:
        kernel_exit((int32_t)words[0]);
    case KERNEL_PM_EXEC:
        status = kernel_exec((const char *)(uintptr_t)words[0], (char *const *)(uintptr_t)words[1],
                             (char *const *)(uintptr_t)words[2], quota);
        break;
    default:
        status = ENOSYS;
    }
    memset(message, 0, sizeof *message);
    message->source = KERNEL_PM_ENDPOINT;
    memcpy(&message->type, &status, sizeof status);
    memcpy(message->payload + KERNEL_PM_CHILD_WORD - 20, &child, sizeof child);
    return 0;
}

int kernel_address32(const void *p, uint32_t *address)
{
    uintptr_t a = (uintptr_t)p;
    if (a > UINT32_MAX)
        return EINVAL;
    *address = (uint32_t)a;
    return 0;
}

int kernel_map(uint32_t region, uint64_t base, uint64_t length, void **address)
{
    int fd;
    int status = kernel_connection(&fd);
    if (status != 0)
        return status;
    kwire_request request = {.op = KWIRE_OP_MAP, .args = {region, base, length}};
    kwire_reply reply;
    int mapped_fd;
    status = kernel_exchange(fd, &request, &reply, -1, &mapped_fd);
    if (status != 0 || mapped_fd < 0) {
        if (mapped_fd >= 0)
            close(mapped_fd);
        return status ? status : EIO;
    }
    /* Below 4 GiB, so that the addresses inside the window fit the messages. */
    void *p = mmap(NULL, length, PROT_READ | (region == KERNEL_INFO_REGION ? 0 : PROT_WRITE),
                   MAP_SHARED | MAP_32BIT, mapped_fd, (off_t)reply.value);
    int e = errno;
    close(mapped_fd);
    if (p == MAP_FAILED)
        return e == ENOMEM ? ENOMEM : EINVAL;
    *address = p;
    return 0;
}

int kernel_unmap(uint32_t region, void *address, uint64_t length)
{
    (void)region;
    if (!address || ((uintptr_t)address & (KWIRE_PAGE_SIZE - 1)) || length == 0)
        return EINVAL;
    return munmap(address, length) == 0 ? 0 : EINVAL;
}

int kernel_irqsetpolicy(uint32_t irq, uint32_t policy, uint32_t a, uint32_t b, uint32_t c)
{
    kwire_request request = {.op = KWIRE_OP_IRQPOLICY, .args = {irq, policy, a, (uint64_t)b << 32 | c}};
    kwire_reply reply;
    return kernel_call(&request, &reply);
}

int kernel_wire_call(const kwire_request *request, kwire_reply *reply, int pass_fd, int *received_fd)
{
    int fd;
    int status = kernel_connection(&fd);
    if (status != 0)
        return status;
    return kernel_exchange(fd, request, reply, pass_fd, received_fd);
}

int kernel_wire_open_normal_world(int *fd)
{
    return fd ? kernel_connect(1, fd) : EINVAL;
}

int kernel_wire_call_on(int fd, const kwire_request *request, kwire_reply *reply, int pass_fd, int *received_fd)
{
    return kernel_exchange(fd, request, reply, pass_fd, received_fd);
}
