/* kernel_probe PARENT BYTES: a program started by exec in the tests. It says hello (type 9, its
 * data limit at word 24, 64-bit) to the process named PARENT, if there is one, and waits for the
 * answer; then it allocates and touches BYTES and ends with 0, or 12 when the memory cannot be had
 * (its quota). */
#include "kernel.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    uint64_t parent;
    kernel_message m;
    memset(&m, 0, sizeof m);
    m.type = 9;
    struct rlimit data;
    if (getrlimit(RLIMIT_DATA, &data) == 0)
        memcpy(m.payload + 4, &data.rlim_cur, 8);
    if (kernel_lookup(argv[1], &parent) == 0 && kernel_sendrec(parent, &m) != 0)
        return 3;
    size_t bytes = strtoull(argv[2], NULL, 0);
    char *p = malloc(bytes);
    if (!p)
        return 12;
    memset(p, 1, bytes);
    free(p);
    return 0;
}
