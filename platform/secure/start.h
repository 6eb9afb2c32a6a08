/* start: a secure program's start on this machine. Messages carry 32-bit addresses, so a secure
 * program runs main on a stack below 4 GiB: secure_program (CMake) links this module and wraps
 * main, and start_main moves to such a stack before it calls the program's main. */
#ifndef SECURE_START_H
#define SECURE_START_H

#define START_STACK_SIZE (8u << 20)
#define START_GUARD_SIZE 4096u

#ifdef __cplusplus
extern "C" {
#endif

/* What crt1 calls in place of main (the linker's --wrap=main names it __wrap_main). */
int __wrap_main(int argc, char **argv, char **envp);

#ifdef __cplusplus
}
#endif
#endif
