/* pncmeta: the stand-in loader's reading of a secure-world program's metadata, the 8-byte
 * section ".pnc.metadata" (two little-endian words; their meaning is the loader's). The
 * stand-in's exec refuses a file without it: only secure-world programs are loaded. Reads only
 * the ELF headers and that section; nothing here logs. */
#ifndef PNCMETA_H
#define PNCMETA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PNCMETA_SECTION ".pnc.metadata"
#define PNCMETA_SIZE 8
#define PNCMETA_E_NOT_A_PROGRAM 8 /* no 64-bit little-endian ELF file, or no such section */

/* The two words of the open file fd's section: 0, 8 (see above), or the errno of a failed read. */
int pncmeta_read(int fd, uint32_t words[2]);

#ifdef __cplusplus
}
#endif
#endif
