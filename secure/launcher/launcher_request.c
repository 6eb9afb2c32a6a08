#include "launcher_request.h"

#include "log.h"
#include "ree.h"
#include "reeshm.h"

#include <limits.h>
#include <stdlib.h>

#define LAUNCHER_MAGIC 0xABADCA4Eu
#define LAUNCHER_HEADER 12u
#define LAUNCHER_QUOTA_OPTION "--quota"
#define LAUNCHER_E_REFUSED 13
#ifndef LAUNCHER_PROGRAM_DIR
#error "LAUNCHER_PROGRAM_DIR: the secure world's program folder, set by the build"
#endif

static const log_module launcher_log = {"launcher", 5, 0, 0xFFFFFFFF};
#define LAUNCHER_ERROR(...) log_print(&launcher_log, &log_level_error, "launcher", __func__, __LINE__, __VA_ARGS__)

extern char **environ;

/* The only folder whose programs are started: the secure world's own. The normal world names a
 * program, and any other path would be code run unchecked. */
static const char *launcher_programs = LAUNCHER_PROGRAM_DIR;
static char launcher_resolved[PATH_MAX];

static uint32_t launcher_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void launcher_put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* The strings of the area as arguments, the quota pair taken out: 0, 22 or 9. */
static int launcher_arguments(char *area, uint32_t length, uint32_t count, char **argv, uint64_t *quota)
{
    if (length == 0 || area[length - 1] != '\0') {
        LAUNCHER_ERROR("missing null terminator\n");
        return 9;
    }
    uint32_t taken = 0, n = 0;
    char *p = area, *end = area + length;
    *quota = 0;
    while (taken < count && p < end) {
        if (strncmp(p, LAUNCHER_QUOTA_OPTION, 7) == 0) {
            char *text = p + 8;
            if (taken + 1 >= count || text >= end)
                return 22;
            char *stop;
            unsigned long long q = strtoull(text, &stop, 0);
            if (stop == text) {
                LAUNCHER_ERROR("quota argument cannot be parsed: %s\n", text);
                return 22;
            }
            *quota = q;
            taken += 2;
            p = stop + 1;
            continue;
        }
        argv[n++] = p;
        ++taken;
        p += strlen(p) + 1;
    }
    argv[n] = NULL;
    return 0;
}

/* The program's own path, links and ".." resolved, in launcher_resolved when it lies directly in
 * the program folder: 0, or 2 (not found) or 13 (elsewhere) after a log line. */
static int launcher_allowed(const char *program)
{
    char folder[PATH_MAX];
    if (!realpath(launcher_programs, folder)) {
        LAUNCHER_ERROR("program folder %s not found: no program is started\n", launcher_programs);
        return 2;
    }
    if (!realpath(program, launcher_resolved)) {
        LAUNCHER_ERROR("program %s not found\n", program);
        return 2;
    }
    const char *slash = strrchr(launcher_resolved, '/');
    size_t length = (size_t)(slash - launcher_resolved);
    if (length != strlen(folder) || strncmp(launcher_resolved, folder, length) != 0) {
        LAUNCHER_ERROR("program %s refused: only programs of %s are started\n", program, folder);
        return LAUNCHER_E_REFUSED;
    }
    return 0;
}

/* Forks; the child executes argv under quota and never returns; the parent waits for a message
 * from it. */
static int launcher_run(char **argv, uint64_t quota)
{
    if (argv[0]) {
        int allowed = launcher_allowed(argv[0]);
        if (allowed != 0)
            return allowed;
    }
    kernel_message m;
    memset(&m, 0, sizeof m);
    m.type = KERNEL_PM_FORK;
    int status = kernel_sendrec(KERNEL_PM_ENDPOINT, &m);
    if (status == 0)
        memcpy(&status, &m.type, sizeof status);
    if (status != 0) {
        LAUNCHER_ERROR("fork failure (%d)\n", status);
        return status;
    }
    uint64_t child = ree_word64(&m, KERNEL_PM_CHILD_WORD);
    if (child == 0) {
        if (argv[0])
            (void)kernel_exec(launcher_resolved, argv, environ, quota);
        kernel_exit(-1);
    }
    (void)kernel_receive(child, &m, KERNEL_NO_TIMEOUT);
    return 0;
}

int handle_ree_message(kernel_message *m, void *unused)
{
    (void)unused;
    if (ree_word(m, REE_W_COMMAND) == REE_COMMAND_NOTICE)
        return 0;
    uint64_t offset = ree_word(m, REE_W_OFFSET), size = ree_word(m, REE_W_SIZE);
    /* In 64 bits, and before the magic is read: the block must lie in the window. */
    if (!ree_lib.window || offset > ree_lib.size || size > ree_lib.size - offset || size < LAUNCHER_HEADER) {
        LAUNCHER_ERROR("invalid params size\n");
        return 22;
    }
    uint8_t *block = ree_lib.window + offset;
    /* The normal world may rewrite its pages meanwhile: the header and the strings are copied
     * out once, and only the copies are checked and used. */
    uint8_t header[LAUNCHER_HEADER];
    reeshm_copy_in(header, block, sizeof header);
    int status = 0;
    char *area = NULL;
    char **argv = NULL;
    uint32_t length = launcher_le32(header + 4), count = launcher_le32(header + 8);
    if (launcher_le32(header) != LAUNCHER_MAGIC) {
        status = 22;
    } else if (count > length || (uint64_t)length + LAUNCHER_HEADER > size) {
        LAUNCHER_ERROR("invalid params size\n");
        status = 22;
    } else if (!(area = malloc(length ? length : 1)) || !(argv = calloc((size_t)count + 1, sizeof *argv))) {
        LAUNCHER_ERROR("failed to alloc params buffer\n");
        status = 12;
    } else {
        reeshm_copy_in(area, block + LAUNCHER_HEADER, length);
        uint64_t quota;
        status = launcher_arguments(area, length, count, argv, &quota);
        if (status == 0)
            status = launcher_run(argv, quota);
    }
    free(argv);
    free(area);
    launcher_put_be32(block, (uint32_t)status);
    return status;
}

void launcher_request_set_programs(const char *folder)
{
    launcher_programs = folder;
}
