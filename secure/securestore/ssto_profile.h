/* ssto_profile: the two storage profiles of securestore, one per build of the same sources.
 * The first keeps its files in a window of the eMMC user area, the second (SSTO_PROFILE_RPMB)
 * in the whole RPMB partition. Sector numbers of the layout count from the window's start. */
#ifndef SSTO_PROFILE_H
#define SSTO_PROFILE_H

#ifdef SSTO_PROFILE_RPMB
#define SSTO_HW_PARTITION 3
#define SSTO_SECTOR_SIZE 256u
#define SSTO_WINDOW_FIRST 0u
#define SSTO_WINDOW_SECTORS 0u /* the whole partition, as the device reports it */
#define SSTO_FILES 512u
#define SSTO_HANDLES 1344u
#define SSTO_WRITE_MAX 16304u
#define SSTO_TOKEN_MAX 176u
#define SSTO_PASSWORD_MAX 254u
#else
#define SSTO_HW_PARTITION 0
#define SSTO_SECTOR_SIZE 512u
#define SSTO_WINDOW_FIRST 10240u
#define SSTO_WINDOW_SECTORS 32768u
#define SSTO_FILES 1024u
#define SSTO_HANDLES 2720u
#define SSTO_WRITE_MAX 32688u
#define SSTO_TOKEN_MAX 432u
#define SSTO_PASSWORD_MAX 510u
#endif

#define SSTO_PASSWORD_MIN 8u
#define SSTO_CLUSTER_SECTORS 16u
#define SSTO_CLUSTER_SIZE (SSTO_CLUSTER_SECTORS * SSTO_SECTOR_SIZE)

/* Layout, in window sectors. */
#define SSTO_TOKEN_SECTOR 15u
#define SSTO_HEADER_SECTOR 16u
#define SSTO_PASSWORD_SECTOR 17u
#define SSTO_FILE_TABLE_SECTOR 18u
#define SSTO_HANDLE_TABLE_SECTOR 34u
#define SSTO_DATA_SECTOR 66u
#define SSTO_METADATA_SECTORS (SSTO_DATA_SECTOR - SSTO_HEADER_SECTOR)

/* A block: MAC, then the encrypted digest, clock, length, upload length word, and the data. */
#define SSTO_BLOCK_MAC 0u
#define SSTO_BLOCK_DIGEST 32u
#define SSTO_BLOCK_CLOCK 64u
#define SSTO_BLOCK_LENGTH 72u
#define SSTO_BLOCK_UPLOAD_LENGTH 76u
#define SSTO_BLOCK_DATA 80u

#define SSTO_MAGIC 0xB6067FB2u
#define SSTO_EMPTY 0xFFFFu
#define SSTO_FILE_ENTRY_SIZE 8u
#define SSTO_HANDLE_ENTRY_SIZE 6u

#endif
