/* kwire: the frames between a secure-world program's kernel library and the stand-in kernel
 * daemon (securek), over one SOCK_SEQPACKET connection per process. Shared by both ends, so the
 * layout is fixed-size and native-endian (same machine). */
#ifndef SECURE_KWIRE_H
#define SECURE_KWIRE_H

#include <stdint.h>

#define KWIRE_MESSAGE_SIZE 64
#define KWIRE_NAME_MAX 32
/* Where the daemon listens unless SECURE_KERNEL_SOCKET names another path. */
#define KWIRE_DEFAULT_SOCKET "/tmp/securek.sock"
#define KWIRE_SOCKET_ENV "SECURE_KERNEL_SOCKET"

/* Operations, numbered as the kernel's calls they stand for; KWIRE_OP_HELLO names the process. */
enum kwire_op {
    KWIRE_OP_SEND = 1,
    KWIRE_OP_RECEIVE = 2,
    KWIRE_OP_SENDREC = 3,
    KWIRE_OP_NOTIFY = 4,
    KWIRE_OP_LOOKUP = 100,
    KWIRE_OP_SELF = 101,
    KWIRE_OP_UPTIME = 102,
    KWIRE_OP_HELLO = 103,
    KWIRE_OP_GRANT = 104,  /* endpoint grantee; args: rights, address, size -> value grant id */
    KWIRE_OP_REVOKE = 105, /* args: grant id */
    KWIRE_OP_COPY = 106,   /* endpoint grantor; args: grant id | rights << 32, offset, address, size */
    KWIRE_OP_PROCINFO = 107, /* endpoint: 0 while the process exists */
    KWIRE_OP_FORKED = 109, /* args: the child's pid -> value its endpoint, once it has joined */
    KWIRE_OP_SMC = 108,    /* message: eight 32-bit words in; reply message: four words out */
};

/* Rights of a grant, and the direction of a copy (read: from the grantor). */
#define KWIRE_GRANT_READ 1u
#define KWIRE_GRANT_WRITE 2u

typedef struct kwire_request {
    uint32_t op;
    uint32_t reserved;
    uint64_t endpoint;   /* destination, or source to receive from */
    uint64_t timeout_us; /* receive: all ones waits for good */
    char name[KWIRE_NAME_MAX];
    uint8_t message[KWIRE_MESSAGE_SIZE];
    uint64_t args[4];
} kwire_request;

typedef struct kwire_reply {
    int32_t status; /* 0 or an errno-style number */
    uint32_t reserved;
    uint64_t value;
    uint8_t message[KWIRE_MESSAGE_SIZE];
} kwire_reply;

#endif
