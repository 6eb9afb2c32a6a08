/*
 * Platform identification of the gateway: which gateway model and radio board this is, and the
 * frequency region it was built for.
 *
 * This is the gateway tree's own stand-in for the maker's identification library. It answers from
 * a small key=value file that the virtual board (or a technician) writes:
 *
 *     platform=1
 *     region=0
 *
 * The file is "/var/run/boardid" unless BOARDID_FILE names another one.
 */
#ifndef BOARDID_H
#define BOARDID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Platform numbers: 0 multi-slot base station, 1 to 5 single-module gateways. */
#define BOARDID_PLATFORM_BASE_STATION 0u

/* Region numbers: 0 868 MHz, 1 915 MHz, 2 923 MHz. */
#define BOARDID_REGION_868 0u
#define BOARDID_REGION_915 1u
#define BOARDID_REGION_923 2u

#define BOARDID_DEFAULT_FILE "/var/run/boardid"

/* 0 with the platform number stored, or -1 with errno set (ENOENT: no setting, EINVAL: no valid
 * "platform" line, or a null pointer). */
int boardid_getPlatform(uint32_t *platform);

/* 0 with the region number stored, or -1 with errno set, as above for the "region" line. */
int boardid_getRegion(uint32_t *region);

#ifdef __cplusplus
}
#endif

#endif
