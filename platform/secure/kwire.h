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

/* Who attaches as a secure process: whoever names itself with the token the daemon was started
 * with (KWIRE_TOKEN_ENV, 2 x KWIRE_TOKEN_BYTES hexadecimal digits in the environment of securek
 * and of the programs started as secure processes). Any other connection is the normal world,
 * which may only report its area, ring, take its own interrupt, ask where the area is and map
 * it: no monitor call but that one, no message to a secure process, no lookup, grant or copy. */
#define KWIRE_TOKEN_ENV "SECURE_KERNEL_TOKEN"
#define KWIRE_TOKEN_BYTES 32
/* KWIRE_OP_HELLO's args[0]; a secure process's hello carries the token in message[0..31]. */
#define KWIRE_HELLO_NORMAL_WORLD 0u
#define KWIRE_HELLO_SECURE 1u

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
    KWIRE_OP_MAP = 110,    /* args: region, physical base, length -> value file offset, one fd */
    KWIRE_OP_IRQPOLICY = 111, /* the caller takes the hardware interrupts (the doorbell) */
    KWIRE_OP_EXIT = 112,   /* args: status, told to the parent when the process is gone */
    KWIRE_OP_AREA = 113,   /* normal world: one fd (none: withdrawn), args: size -> value generation */
    KWIRE_OP_DOORBELL = 114, /* normal world rings the secure side; args[0] KWIRE_DOORBELL_WAIT:
                              * and then waits for its own interrupt, as a receive from the
                              * interrupt endpoint with timeout_us */
};

/* The monitor's view of the shared-memory area: physical addresses are made up, 1 MB aligned,
 * one window per generation so that a re-created area never aliases the old one. */
#define KWIRE_AREA_PHYS_BASE 0x40000000ull
#define KWIRE_AREA_PHYS_STRIDE 0x10000000ull
#define KWIRE_AREA_MAX (64ull << 20)
#define KWIRE_INFO_REGION 12u
#define KWIRE_PAGE_SIZE 4096u
/* A message from a gone child to the process that forked it: type, status at word 20. */
#define KWIRE_EXIT_NOTICE_TYPE 1u
/* A doorbell that also waits: a driver rings and sleeps until the other side's interrupt, and on a
 * board ringing is no scheduling point; here it spares the caller a wake-up per request. */
#define KWIRE_DOORBELL_WAIT 1u
/* Interrupt bit of the doorbell, word 20 of a notification from the interrupt endpoint. */
#define KWIRE_IRQ_DOORBELL 1u
/* A program started by exec keeps its parent's connection (and so its endpoint): the descriptor's
 * number travels in this variable; the memory quota in the next. */
#define KWIRE_FD_ENV "SECURE_KERNEL_FD"
#define KWIRE_QUOTA_ENV "SECURE_MEMORY_QUOTA"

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

/* The kernel library's raw call (kernel.c): a request and its reply, a descriptor passed along
 * (pass_fd -1: none; one received lands in *received_fd, else -1 there), over the process's own
 * connection. For what no kernel call of a secure program covers, in tests. */
#ifdef __cplusplus
extern "C" {
#endif
int kernel_wire_call(const kwire_request *request, kwire_reply *reply, int pass_fd, int *received_fd);
/* A connection of its own that attaches as the normal world (the token is never sent on it),
 * whatever the process is: the normal world's side of the bridge (nsbridge). 0 and its
 * descriptor (close it to leave), or an error. */
int kernel_wire_open_normal_world(int *fd);
/* kernel_wire_call on such a connection. */
int kernel_wire_call_on(int fd, const kwire_request *request, kwire_reply *reply, int pass_fd, int *received_fd);
#ifdef __cplusplus
}
#endif

#endif
