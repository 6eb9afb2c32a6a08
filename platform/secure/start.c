#define _GNU_SOURCE
#include "start.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <ucontext.h>

int __real_main(int argc, char **argv, char **envp);

static int start_argc;
static char **start_argv, **start_envp;
static char *start_stack;

/* Before the other constructors, so that a memory quota applied at start (kernel) counts the
 * stack as part of what the program holds, not of what it may add. */
__attribute__((constructor(101))) static void start_prepare(void)
{
    /* MAP_32BIT places it in the low 2 GiB; the lowest page stays a guard against overflow. */
    char *stack = mmap(NULL, START_STACK_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (stack != MAP_FAILED && mprotect(stack, START_GUARD_SIZE, PROT_NONE) == 0)
        start_stack = stack;
}

static void start_on_low_stack(void)
{
    exit(__real_main(start_argc, start_argv, start_envp));
}

int __wrap_main(int argc, char **argv, char **envp)
{
    char *stack = start_stack;
    if (!stack) {
        fprintf(stderr, "start: no stack below 4 GiB\n");
        return 12;
    }
    start_argc = argc;
    start_argv = argv;
    start_envp = envp;
    static ucontext_t start_here, start_low;
    if (getcontext(&start_low) != 0) {
        fprintf(stderr, "start: no context\n");
        return 12;
    }
    start_low.uc_stack.ss_sp = stack + START_GUARD_SIZE;
    start_low.uc_stack.ss_size = START_STACK_SIZE - START_GUARD_SIZE;
    start_low.uc_link = &start_here;
    makecontext(&start_low, start_on_low_stack, 0);
    swapcontext(&start_here, &start_low);
    return 1; /* start_on_low_stack exits */
}
