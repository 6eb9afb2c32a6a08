/*
 * The page a program and vboard share for the spidev ioctls of one device node (the fast link).
 *
 * Forwarding each ioctl through umockdev's socket costs several round trips between the processes
 * (one per pointer resolved), hundreds of microseconds where a real spidev answers in tens. The
 * preload library (libvboard-sysfs) instead hands vboard one memfd per device node and process,
 * over the abstract socket named by VBOARD_LINK_SOCKET: one SOCK_SEQPACKET connection per link,
 * whose first message is the node's name ("/dev/spidev0.0") with the memfd attached. vboard
 * answers with an int32: 0 when it serves that node, else an errno (the program then leaves the
 * node to umockdev). The connection stays open for the life of the link: its end tells vboard
 * that the program is gone.
 *
 * One request at a time, written by the program (under its own lock) and answered by the link's
 * thread in vboard under the board's lock:
 *   program: fills request/count/arg/transfers/tx, then request_seq = n, FUTEX_WAKE(request_seq);
 *            waits until answer_seq == n (or gone), then reads result/error/arg/rx.
 *   vboard:  sees request_seq change, copies what it needs out of the page, checks it, runs the
 *            ioctl on the bus, writes the answer, answer_seq = n, FUTEX_WAKE(answer_seq).
 * Each side spins for the other while that helps, and sleeps otherwise: the link's thread keeps
 * watching for the next request for a moment after an answer (server_awake = 1, on server_cpu)
 * unless the program runs on its CPU (client_cpu), where watching would only keep the program
 * from running; the program spins for its answer only while the thread is awake on another CPU,
 * and skips the FUTEX_WAKE while the thread is awake (the thread clears server_awake, then looks
 * at request_seq once more before it sleeps). The other way alike: the thread wakes the program
 * only when it sleeps for its answer (client_asleep = 1, set before it looks at answer_seq once
 * more and waits), so that an answer to a program that spins costs no system call.
 *
 * gone turns 1 when vboard closes the link; later requests fail with ESHUTDOWN, as on a spidev
 * whose device went away.
 *
 * In a message, transfers[i] is the program's spi_ioc_transfer with tx_buf / rx_buf reduced to 0
 * (none) or 1 (has one); the transmitted bytes of the transfers that have them lie one after the
 * other in tx, the received ones in rx. vboard trusts nothing here: counts and lengths are copied
 * out once and checked as the kernel checks them. A message whose buffers exceed spidev's 4096
 * bytes carries no data; vboard refuses it before looking for any.
 */
#ifndef VBOARD_LINK_PAGE_H
#define VBOARD_LINK_PAGE_H

#include <linux/spi/spidev.h>
#include <stdint.h>

#define VBOARD_LINK_MAGIC 0x6b6e6c76u         /* "vlnk" */
#define VBOARD_LINK_MAX_TRANSFERS 512u         /* _IOC_SIZE's 14 bits hold at most 511 */
#define VBOARD_LINK_BUFFER 4096u               /* spidev's transfer buffer */
#define VBOARD_LINK_MAX_NODE 128u              /* the node's name in the first message */

struct vboard_link_page {
    uint32_t magic;
    uint32_t request_seq; /* futex word: the program's last request */
    uint32_t answer_seq;  /* futex word: the last request answered */
    uint32_t gone;        /* vboard closed the link */
    uint32_t server_awake; /* the link's thread watches request_seq without sleeping */
    int32_t server_cpu;    /* where it runs (-1 unknown) */
    int32_t client_cpu;    /* where the program posted its last request (-1 unknown) */
    uint32_t client_asleep; /* the program waits for its answer on the futex */
    uint64_t request;     /* the ioctl's request number */
    int64_t result;       /* the ioctl's result when error is 0 */
    int32_t error;        /* errno of a failed ioctl, else 0 */
    uint32_t count;       /* transfers of a message */
    uint8_t arg[8];       /* the scalar argument of the mode, word size and speed ioctls */
    struct spi_ioc_transfer transfers[VBOARD_LINK_MAX_TRANSFERS];
    uint8_t tx[VBOARD_LINK_BUFFER];
    uint8_t rx[VBOARD_LINK_BUFFER];
};

#endif
