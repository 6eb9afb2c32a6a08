/* kernel: the calls a secure-world program makes to its kernel. Every call returns 0 or an
 * errno-style number (110 on a receive time-out). Single-threaded, as the programs are; a forked
 * child has an endpoint of its own.
 *
 * Only declared here: the program links what implements them, the kernel itself on a board, and
 * on this machine platform/secure's stand-in (secure_kernel, which secure_program links) or, for
 * a library run in-process, secure_test_stubs. Nothing of the runtime depends on which. */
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
#define KERNEL_INFO_REGION 12u      /* kernel information page: 64-bit clock in words 20-21 */
#define KERNEL_INFO_CLOCK_WORD 20
#define KERNEL_PM_FORK 0u           /* process manager types (word 16); status answered at 16 */
#define KERNEL_PM_EXIT 1u           /* status at 20; also the type of the exit notice */
#define KERNEL_PM_EXEC 2u           /* 20 path, 24 argv, 28 envp (32-bit addresses), 32 quota */
#define KERNEL_PM_CHILD_WORD 24     /* fork: the child's endpoint (64-bit) in the parent */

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
 * each process; the child already has its own endpoint. When the child is gone, the parent gets
 * an exit notice from it: type KERNEL_PM_EXIT, the status at word 20 (-1 when it ended without
 * one, e.g. killed). */
int kernel_fork(uint64_t *child);
/* Ends the process with status, told to the parent; does not return. A program that returns from
 * main or calls exit tells its status the same way. */
void kernel_exit(int status) __attribute__((noreturn));
/* Replaces the program: the process keeps its endpoint and takes the new program's name. quota
 * (bytes, 0: none) bounds the data the new program may add to what it holds at start (its data,
 * bss, heap and private mappings). Returns only on failure, with the error; the loader refuses
 * (8) a file without the secure programs' metadata section ".pnc.metadata". */
int kernel_exec(const char *path, char *const argv[], char *const envp[], uint64_t quota);
/* Messages carry 32-bit addresses: 0 and the address when p lies below 4 GiB, else 22. Data,
 * bss, heap, stack and mappings of a secure program lie there; on this machine memory of a
 * sanitizer's allocator does not, so such buffers stay static. */
int kernel_address32(const void *p, uint32_t *address);
/* Maps a physical range (base 1 MB aligned) of a region, or the information page (region 12),
 * below 4 GiB; unmap takes back exactly what map gave. */
int kernel_map(uint32_t region, uint64_t base, uint64_t length, void **address);
int kernel_unmap(uint32_t region, void *address, uint64_t length);
/* Takes the hardware interrupts (here: the doorbell, bit 0 of word 20 of a notification from
 * KERNEL_IRQ_ENDPOINT); the arguments are the kernel's. */
#define KERNEL_IRQ_WORD 20 /* a hardware notification's interrupt bits */
int kernel_irqsetpolicy(uint32_t irq, uint32_t policy, uint32_t a, uint32_t b, uint32_t c);
/* Moves the heap break to address: 0, or 12 when the memory cannot be had. */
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
