/*
 * Finds one named section in an ELF file and decodes its eight bytes into two words. The path runs
 * from the ELF header to the section-name table, then through the section headers until a name
 * matches. Each read goes through pncmeta_pread, which leaves the descriptor's file position
 * alone. The caller's words are written only on success.
 */
#define _GNU_SOURCE
#include "pncmeta.h"

#include <elf.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#define PNCMETA_SECTIONS_MAX 4096  /* more section headers than any program of ours has */
#define PNCMETA_NAMES_MAX 65536    /* the section names' table */

/* Exactly size bytes at offset, or the error (a short file is no program). */
static int pncmeta_pread(int fd, void *into, size_t size, uint64_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, (char *)into + done, size - done, (off_t)(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return PNCMETA_E_NOT_A_PROGRAM;
        done += (size_t)n;
    }
    return 0;
}

int pncmeta_read(int fd, uint32_t words[2])
{
    Elf64_Ehdr h;
    int status = pncmeta_pread(fd, &h, sizeof h, 0);
    if (status != 0)
        return status;
    /* The bound on e_shstrndx keeps the names header read below inside the section header table. */
    if (memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64 ||
        h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_shentsize != sizeof(Elf64_Shdr) || h.e_shnum == 0 ||
        h.e_shnum > PNCMETA_SECTIONS_MAX || h.e_shstrndx >= h.e_shnum)
        return PNCMETA_E_NOT_A_PROGRAM;
    Elf64_Shdr names;
    status = pncmeta_pread(fd, &names, sizeof names, h.e_shoff + (uint64_t)h.e_shstrndx * sizeof names);
    if (status != 0)
        return status;
    if (names.sh_size == 0 || names.sh_size > PNCMETA_NAMES_MAX)
        return PNCMETA_E_NOT_A_PROGRAM;
    /* Static, so calls must not overlap; the extra byte holds the terminator even when sh_size is
       65536. */
    static char table[PNCMETA_NAMES_MAX + 1];
    status = pncmeta_pread(fd, table, names.sh_size, names.sh_offset);
    if (status != 0)
        return status;
    table[names.sh_size] = '\0';
    for (uint16_t i = 0; i < h.e_shnum; ++i) {
        Elf64_Shdr s;
        status = pncmeta_pread(fd, &s, sizeof s, h.e_shoff + (uint64_t)i * sizeof s);
        if (status != 0)
            return status;
        /* An offset inside the table plus the final NUL keeps strcmp within bounds. */
        if (s.sh_name >= names.sh_size || strcmp(table + s.sh_name, PNCMETA_SECTION) != 0)
            continue;
        /* SHT_NOBITS sections occupy no file bytes, so there would be nothing to read. */
        if (s.sh_size != PNCMETA_SIZE || s.sh_type == SHT_NOBITS)
            return PNCMETA_E_NOT_A_PROGRAM;
        uint8_t bytes[PNCMETA_SIZE];
        status = pncmeta_pread(fd, bytes, sizeof bytes, s.sh_offset);
        if (status != 0)
            return status;
        /* Bytes 01 02 00 00 give 0x201 on any host byte order. */
        for (int w = 0; w < 2; ++w)
            words[w] = (uint32_t)bytes[4 * w] | (uint32_t)bytes[4 * w + 1] << 8 |
                       (uint32_t)bytes[4 * w + 2] << 16 | (uint32_t)bytes[4 * w + 3] << 24;
        return 0;
    }
    return PNCMETA_E_NOT_A_PROGRAM;
}
