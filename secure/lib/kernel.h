/* kernel: the calls a secure-world program makes to its kernel. Every call returns 0 or an
 * errno-style number (110 on a receive time-out). Single-threaded, as the programs are; after a
 * fork the child makes its own connection and so its own endpoint. */
#ifndef SECURE_KERNEL_H
#define SECURE_KERNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KERNEL_NOTIFY_BIT (1ull << 63)   /* set in a received source: a notification */
#define KERNEL_SENDREC_BIT (1ull << 62)  /* set in a received source: sender awaits an answer */
#define KERNEL_ANY 0x8000000000000000ull /* receive from any process */
#define KERNEL_NO_TIMEOUT (~0ull)
#define KERNEL_PM_ENDPOINT 8ull
#define KERNEL_IRQ_ENDPOINT 16ull
#define KERNEL_ETIMEDOUT 110
#define KERNEL_PAYLOAD_SIZE 44

typedef struct kernel_message {
    uint64_t source; /* set on delivery */
    uint64_t clock;  /* the kernel's microsecond clock at delivery */
    uint32_t type;
    uint8_t payload[KERNEL_PAYLOAD_SIZE]; /* bytes 20 to 63 */
} __attribute__((aligned(64))) kernel_message;

/* The endpoint part of a received source: the notification and send-receive marks cleared. */
static inline uint64_t kernel_source_endpoint(uint64_t source)
{
    return source & ~(KERNEL_NOTIFY_BIT | KERNEL_SENDREC_BIT);
}

int kernel_send(uint64_t destination, const kernel_message *message);
int kernel_receive(uint64_t source, kernel_message *message, uint64_t timeout_us);
int kernel_sendrec(uint64_t destination, kernel_message *message);
int kernel_notify(uint64_t destination);
int kernel_self(uint64_t *endpoint);
int kernel_uptime_us(uint64_t *uptime);
int kernel_lookup(const char *name, uint64_t *endpoint);
/* 0 while the process at endpoint exists, else an error. */
int kernel_process_info(uint64_t endpoint);
/* Process manager fork: the child sees 0 in *child, the parent the child's endpoint. Returns in
 * each process; the child already has its own endpoint. */
int kernel_fork(uint64_t *child);
/* Moves the heap break to address: 0, or 12 when the memory cannot be had. The process's own
 * heap needs no kernel daemon here. */
int kernel_brk(void *address);
/* Secure-monitor call: eight words in, four out. */
int kernel_smc(const uint32_t in[8], uint32_t out[4]);

/* Grants: the owner lets one grantee read (1), write (2) or both (3) a range of its memory; every
 * copy is checked against the grant, and one outside it is refused (1 no such grant for the
 * caller or wrong right, 14 outside the range or unmapped). */
#define KERNEL_GRANT_READ 1u
#define KERNEL_GRANT_WRITE 2u
int kernel_grant(uint64_t grantee, uint32_t rights, const void *address, uint64_t size,
                 uint32_t *grant);
int kernel_revoke(uint32_t grant);
/* Copies size bytes at offset of the grantor's grant into to, or from from into it. */
int kernel_copy_from(uint64_t grantor, uint32_t grant, uint64_t offset, void *to, uint64_t size);
int kernel_copy_to(uint64_t grantor, uint32_t grant, uint64_t offset, const void *from,
                   uint64_t size);

#ifdef __cplusplus
}
#endif
#endif
