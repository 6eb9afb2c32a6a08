/*
 * What the preloaded library learnt about the program's descriptors (which spidev node one leads
 * to, whether writes to one are board sysfs writes), kept so that a transfer or a write does not
 * ask the kernel again each time.
 *
 * A fact holds until the descriptor is closed or replaced, which the library sees through close,
 * fclose, dup2, dup3, close_range and closefrom: each of them moves the descriptor's epoch on, and
 * a fact noted under an older epoch is forgotten. umockdev's preload follows the program's
 * descriptors through the same calls, so a program that closes a descriptor behind them (a raw
 * system call) confuses umockdev's own bookkeeping as much as this. Descriptors from SHIM_FDS up
 * are never remembered: they are asked about each time.
 */
#ifndef VBOARD_SHIM_FDS_H
#define VBOARD_SHIM_FDS_H

#include <stdint.h>

#define SHIM_FDS 1024

/* A fact (a non-zero value of the caller's own) about fd, true now, as the word the caller keeps
 * in its own table; 0 when fd is never remembered. Read the epoch before learning the fact:
 * shim_fd_epoch, then the look-up, then shim_fd_note with that epoch. */
__attribute__((visibility("hidden"))) uint32_t shim_fd_epoch(int fd);
__attribute__((visibility("hidden"))) uint64_t shim_fd_note(int fd, uint32_t epoch, uint32_t value);

/* The value of a word noted for fd, or 0 when fd was closed or replaced since (or never noted). */
__attribute__((visibility("hidden"))) uint32_t shim_fd_recall(int fd, uint64_t noted);

#endif
