/*
 * The program's end of the fast link (link_page.h): the spidev ioctls of the board's device nodes
 * go to vboard through a page both share, with a futex wake each way, instead of through
 * umockdev's forwarding. Part of libvboard-sysfs, preloaded ahead of umockdev's library.
 *
 * An ioctl of the spidev family on a descriptor whose device is one of the testbed's spidev
 * nodes takes the link of that node (one per node and process, made at its first use, shared by
 * the process's threads one request at a time). Everything else, and every node whose link
 * cannot be had (no VBOARD_LINK_SOCKET, vboard refused it, or VBOARD_SPI_LINK=umockdev in the
 * environment when the link is first needed), goes on to umockdev as before.
 *
 * The program's buffers are copied with memcpy under a guard against faults (below), so that a
 * bad pointer fails the ioctl with EFAULT, as the kernel's copy would, instead of crashing the
 * program inside the library, and a transfer costs no system call besides its wake-ups.
 */
#define _GNU_SOURCE
#include "link_page.h"
#include "shim_fds.h"
#include "shim_socket.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define MAX_NODES 16
/* How long a caller spins for its answer, while vboard's thread is awake on another CPU, before
 * it sleeps: a request is usually answered within it, and a sleep and wake-up cost as much again. */
#define SPIN_NS 50000L
/* How often a sleeping caller checks that vboard is still there. */
#define CHECK_NS 500000000L

typedef int (*ioctl_fn)(int, unsigned long, ...);

enum link_state { LINK_UNTRIED, LINK_UP, LINK_NONE };

struct node {
    char name[VBOARD_LINK_MAX_NODE]; /* "/dev/spidev0.0" */
    dev_t rdev;                      /* the device behind the testbed's node */
    pthread_mutex_t lock;
    enum link_state state;
    int sock;
    uint32_t seq;
    struct vboard_link_page *page;
};

static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
static int table_built;
static struct node nodes[MAX_NODES];
static int node_count;

/* ---------------------------------------------------------------- the testbed's spidev nodes */

static void scan_dir(const char *root, const char *rel)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/dev%s", root, rel) >= (int)sizeof path)
        return;
    DIR *d = opendir(path);
    if (!d)
        return;
    struct dirent *e;
    while ((e = readdir(d)) != NULL && node_count < MAX_NODES) {
        if (e->d_name[0] == '.')
            continue;
        char sub[VBOARD_LINK_MAX_NODE];
        if (snprintf(sub, sizeof sub, "%s/%s", rel, e->d_name) >= (int)sizeof sub)
            continue;
        char full[PATH_MAX];
        if (snprintf(full, sizeof full, "%s/dev%s", root, sub) >= (int)sizeof full)
            continue;
        struct stat st;
        if (stat(full, &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            scan_dir(root, sub);
        } else if (S_ISCHR(st.st_mode) && strstr(e->d_name, "spidev") == e->d_name) {
            struct node *n = &nodes[node_count];
            if (snprintf(n->name, sizeof n->name, "/dev%s", sub) >= (int)sizeof n->name)
                continue;
            node_count++;
            n->rdev = st.st_rdev;
            pthread_mutex_init(&n->lock, NULL);
            n->state = LINK_UNTRIED;
            n->sock = -1;
        }
    }
    closedir(d);
}

/* The node behind each descriptor already seen in a spidev ioctl (shim_fds.h): index + 1. */
static uint64_t node_noted[SHIM_FDS];

/* The node behind fd, or NULL when it is none of the testbed's spidev nodes. */
static struct node *node_of(int fd)
{
    const uint64_t noted = fd >= 0 && fd < SHIM_FDS ? __atomic_load_n(&node_noted[fd], __ATOMIC_ACQUIRE) : 0;
    const uint32_t known = shim_fd_recall(fd, noted);
    if (known)
        return &nodes[known - 1];
    pthread_mutex_lock(&table_lock);
    if (!table_built) {
        const char *root = getenv("UMOCKDEV_DIR");
        if (root && *root)
            scan_dir(root, "");
        table_built = 1;
    }
    pthread_mutex_unlock(&table_lock);
    if (node_count == 0)
        return NULL;
    const uint32_t epoch = shim_fd_epoch(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return NULL;
    for (int i = 0; i < node_count; i++)
        if (nodes[i].rdev == st.st_rdev) {
            const uint64_t note = shim_fd_note(fd, epoch, (uint32_t)i + 1);
            if (note)
                __atomic_store_n(&node_noted[fd], note, __ATOMIC_RELEASE);
            return &nodes[i];
        }
    return NULL;
}

/* ---------------------------------------------------------------- the program's memory */

/* A copy to or from the program's buffers fails as the kernel's copy does: a pointer that does not
 * lead to memory the program may read (or write, for what comes back) gives EFAULT and the program
 * runs on. The copy is a plain memcpy under a guard: a fault inside it lands in on_fault, which
 * jumps back out of the copy, as the kernel's copy routines take their faults through an
 * exception table. So a transfer costs no system call of its own but its wake-ups. Faults
 * outside a copy go on to what the program had installed before (or the default action). The
 * guard goes in with the program's first link; a program that installs its own handler for
 * SIGSEGV or SIGBUS after that takes a bad pointer's fault in that handler, where the kernel would
 * have answered EFAULT. Where the guard cannot be installed the copy takes process_vm_readv/writev
 * on the process itself. */

static __thread sigjmp_buf *fault_guard __attribute__((tls_model("initial-exec")));
static struct sigaction fault_before[2]; /* SIGSEGV and SIGBUS as the program had them */
static int guarded;                       /* the guard is installed */
static pthread_once_t guard_once = PTHREAD_ONCE_INIT;

static void on_fault(int sig, siginfo_t *info, void *context)
{
    sigjmp_buf *g = fault_guard;
    if (g) {
        fault_guard = NULL;
        siglongjmp(*g, 1);
    }
    const struct sigaction *was = &fault_before[sig == SIGBUS];
    if (was->sa_flags & SA_SIGINFO) {
        was->sa_sigaction(sig, info, context);
        return;
    }
    if (was->sa_handler != SIG_DFL && was->sa_handler != SIG_IGN) {
        was->sa_handler(sig);
        return;
    }
    /* The default action: back in place, it takes the faulting instruction when it runs again
     * (and a signal that some process sent, which no instruction repeats, is raised again). */
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, NULL);
    if (info->si_code <= 0)
        raise(sig);
}

static void guard_install(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault;
    /* NODEFER: the jump out of the handler leaves the signal unblocked without a sigprocmask;
     * ONSTACK: a program's stack overflow still reaches its handler on its alternate stack. */
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, NULL, &fault_before[0]) != 0 || sigaction(SIGBUS, NULL, &fault_before[1]) != 0)
        return;
    if (sigaction(SIGSEGV, &sa, NULL) != 0)
        return;
    if (sigaction(SIGBUS, &sa, NULL) != 0) {
        sigaction(SIGSEGV, &fault_before[0], NULL);
        return;
    }
    guarded = 1;
}

/* 0, or EFAULT when either side does not lead to len bytes of the program's memory. */
static int copy_guarded(void *to, const void *from, size_t len)
{
    sigjmp_buf env;
    if (sigsetjmp(env, 0) != 0) {
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        return EFAULT;
    }
    fault_guard = &env;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    memcpy(to, from, len);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    fault_guard = NULL;
    return 0;
}

static int copy_checked(void *to, const void *from, size_t len, int into_program)
{
    struct iovec local = {into_program ? (void *)from : to, len};
    struct iovec remote = {into_program ? to : (void *)from, len};
    ssize_t n = into_program ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                             : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n == (ssize_t)len)
        return 0;
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
        memcpy(to, from, len);
        return 0;
    }
    return EFAULT;
}

static int copy_in(void *to, const void *from, size_t len)
{
    if (len == 0)
        return 0;
    return guarded ? copy_guarded(to, from, len) : copy_checked(to, from, len, 0);
}

static int copy_out(void *to, const void *from, size_t len)
{
    if (len == 0)
        return 0;
    return guarded ? copy_guarded(to, from, len) : copy_checked(to, from, len, 1);
}

/* ---------------------------------------------------------------- setting a link up */

/* Under n->lock: LINK_UP with the page mapped and vboard serving it, else LINK_NONE. */
static void link_open(struct node *n)
{
    n->state = LINK_NONE;
    const char *choice = getenv("VBOARD_SPI_LINK");
    if (choice && strcmp(choice, "umockdev") == 0)
        return;
    const char *socket_name = getenv("VBOARD_LINK_SOCKET");
    if (!socket_name || !*socket_name)
        return;
    const char *why = NULL;
    int memfd = memfd_create("vboard-link", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    void *page = MAP_FAILED;
    int sock = -1;
    int32_t verdict = -1;
    if (memfd < 0 || ftruncate(memfd, sizeof(struct vboard_link_page)) != 0 ||
        fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        why = "shared page";
        goto out;
    }
    page = mmap(NULL, sizeof(struct vboard_link_page), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (page == MAP_FAILED) {
        why = "shared page";
        goto out;
    }
    ((struct vboard_link_page *)page)->magic = VBOARD_LINK_MAGIC;
    sock = shim_socket_connect(socket_name);
    if (sock < 0) {
        why = "no answer on VBOARD_LINK_SOCKET";
        goto out;
    }
    char control[CMSG_SPACE(sizeof(int))];
    memset(control, 0, sizeof control);
    struct iovec iov = {n->name, strlen(n->name)};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &memfd, sizeof(int));
    if (sendmsg(sock, &msg, MSG_NOSIGNAL) < 0 || recv(sock, &verdict, sizeof verdict, 0) != (ssize_t)sizeof verdict) {
        why = "vboard closed the link";
        goto out;
    }
    if (verdict != 0) {
        why = strerror(verdict);
        goto out;
    }
    pthread_once(&guard_once, guard_install);
    n->page = page;
    n->sock = sock;
    n->seq = 0;
    n->state = LINK_UP;
    page = MAP_FAILED;
    sock = -1;
out:
    if (why)
        fprintf(stderr, "vboard-link: %s: %s; its ioctls go through umockdev\n", n->name, why);
    if (page != MAP_FAILED)
        munmap(page, sizeof(struct vboard_link_page));
    if (sock >= 0)
        close(sock);
    if (memfd >= 0)
        close(memfd);
}

/* A child has its own links: the parent's page and connection stay the parent's. */
static void link_after_fork(void)
{
    pthread_mutex_init(&table_lock, NULL);
    for (int i = 0; i < node_count; i++) {
        struct node *n = &nodes[i];
        pthread_mutex_init(&n->lock, NULL);
        if (n->page)
            munmap(n->page, sizeof(struct vboard_link_page));
        if (n->sock >= 0)
            close(n->sock);
        n->page = NULL;
        n->sock = -1;
        n->state = LINK_UNTRIED;
    }
}

__attribute__((constructor)) static void link_shim_init(void)
{
    pthread_atfork(NULL, NULL, link_after_fork);
}

/* ---------------------------------------------------------------- one request */

static long elapsed_ns(const struct timespec *since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000000000L + (now.tv_nsec - since->tv_nsec);
}

static void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

/* Under n->lock: posts the request and waits for its answer; 0, or ESHUTDOWN once vboard is gone. */
static int round_trip(struct node *n)
{
    struct vboard_link_page *p = n->page;
    if (__atomic_load_n(&p->gone, __ATOMIC_ACQUIRE))
        return ESHUTDOWN;
    const int cpu = sched_getcpu();
    __atomic_store_n(&p->client_cpu, cpu, __ATOMIC_RELAXED);
    uint32_t seq = ++n->seq;
    __atomic_store_n(&p->request_seq, seq, __ATOMIC_SEQ_CST);
    if (!__atomic_load_n(&p->server_awake, __ATOMIC_SEQ_CST))
        syscall(SYS_futex, &p->request_seq, FUTEX_WAKE, 1, NULL, NULL, 0);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    unsigned spins = 0;
    for (;;) {
        uint32_t a = __atomic_load_n(&p->answer_seq, __ATOMIC_ACQUIRE);
        if (a == seq)
            return 0;
        if (__atomic_load_n(&p->gone, __ATOMIC_ACQUIRE))
            return ESHUTDOWN;
        /* Spinning helps only while the thread runs elsewhere; on this CPU it would wait for us. */
        if (__atomic_load_n(&p->server_awake, __ATOMIC_ACQUIRE) &&
            __atomic_load_n(&p->server_cpu, __ATOMIC_RELAXED) != cpu &&
            ((++spins & 63) != 0 || elapsed_ns(&start) < SPIN_NS)) {
            cpu_relax();
            continue;
        }
        struct timespec ts = {0, CHECK_NS};
        /* Asleep from here: an answer stored before this is seen by the look below (or by the
         * futex's own comparison); one stored after it comes with a wake. */
        __atomic_store_n(&p->client_asleep, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&p->answer_seq, __ATOMIC_SEQ_CST) != a) {
            __atomic_store_n(&p->client_asleep, 0, __ATOMIC_RELAXED);
            continue;
        }
        int slept = syscall(SYS_futex, &p->answer_seq, FUTEX_WAIT, a, &ts, NULL, 0);
        int why = errno;
        __atomic_store_n(&p->client_asleep, 0, __ATOMIC_RELAXED);
        if (slept != 0 && why == ETIMEDOUT) {
            /* vboard killed outright leaves the word as it was: its end of the socket tells. */
            struct pollfd pfd = {n->sock, POLLIN, 0};
            if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLIN)))
                return ESHUTDOWN;
        }
    }
}

/* One spidev ioctl through the link: its result, or -1 with errno. */
static int link_ioctl(struct node *n, unsigned long request, void *arg)
{
    struct vboard_link_page *p = n->page;
    const unsigned size = _IOC_SIZE(request);
    const int is_message = _IOC_NR(request) == _IOC_NR(SPI_IOC_MESSAGE(1)) && _IOC_DIR(request) == _IOC_WRITE;
    struct spi_ioc_transfer *t = p->transfers;
    unsigned count = 0;
    int err = 0;

    p->request = request;
    if (is_message) {
        if (size % sizeof(struct spi_ioc_transfer) == 0 && size / sizeof(struct spi_ioc_transfer) <= VBOARD_LINK_MAX_TRANSFERS)
            count = size / (unsigned)sizeof(struct spi_ioc_transfer);
        if ((err = copy_in(t, arg, (size_t)count * sizeof *t)))
            goto fail;
        size_t tx_total = 0, rx_total = 0;
        for (unsigned i = 0; i < count; i++) {
            if (t[i].tx_buf)
                tx_total += t[i].len;
            if (t[i].rx_buf)
                rx_total += t[i].len;
        }
        /* Too much for spidev's buffer: vboard refuses it on the descriptors alone. */
        size_t at = 0;
        for (unsigned i = 0; i < count && tx_total <= VBOARD_LINK_BUFFER && rx_total <= VBOARD_LINK_BUFFER; i++) {
            if (t[i].tx_buf && t[i].len) {
                if ((err = copy_in(p->tx + at, (const void *)(uintptr_t)t[i].tx_buf, t[i].len)))
                    goto fail;
                at += t[i].len;
            }
        }
        /* vboard needs only whether a transfer has each buffer; the program's pointers are kept
         * in arg for the copy back. */
        for (unsigned i = 0; i < count; i++) {
            t[i].tx_buf = t[i].tx_buf != 0;
            t[i].rx_buf = t[i].rx_buf != 0;
        }
    } else if ((_IOC_DIR(request) & _IOC_WRITE) && size <= sizeof p->arg) {
        if ((err = copy_in(p->arg, arg, size)))
            goto fail;
    }
    p->count = count;
    if ((err = round_trip(n)))
        goto fail;
    if (p->error) {
        err = p->error;
        goto fail;
    }
    if (is_message) {
        /* The descriptors in the page are vboard's to read; the program's own hold the pointers. */
        struct spi_ioc_transfer mine;
        size_t at = 0;
        for (unsigned i = 0; i < count; i++) {
            if ((err = copy_in(&mine, (const struct spi_ioc_transfer *)arg + i, sizeof mine)))
                goto fail;
            if (!mine.rx_buf || !mine.len)
                continue;
            if (at + mine.len > VBOARD_LINK_BUFFER) {
                err = EFAULT;
                goto fail;
            }
            if ((err = copy_out((void *)(uintptr_t)mine.rx_buf, p->rx + at, mine.len)))
                goto fail;
            at += mine.len;
        }
    } else if ((_IOC_DIR(request) & _IOC_READ) && size <= sizeof p->arg) {
        if ((err = copy_out(arg, p->arg, size)))
            goto fail;
    }
    return (int)p->result;
fail:
    errno = err;
    return -1;
}

int ioctl(int fd, unsigned long request, ...)
{
    static ioctl_fn real;
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (!real)
        real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    if (_IOC_TYPE(request) == SPI_IOC_MAGIC) {
        struct node *n = node_of(fd);
        if (n) {
            pthread_mutex_lock(&n->lock);
            if (n->state == LINK_UNTRIED)
                link_open(n);
            if (n->state == LINK_UP) {
                int saved = errno;
                int r = link_ioctl(n, request, arg);
                if (r >= 0)
                    errno = saved;
                pthread_mutex_unlock(&n->lock);
                return r;
            }
            pthread_mutex_unlock(&n->lock);
        }
    }
    return real(fd, request, arg);
}
