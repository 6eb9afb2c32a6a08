/* ree_services: reebridge's service registry: which process serves each 32-bit service
 * identifier (one owner each; a process that registers an identifier whose holder has ended
 * takes it over), and the session configurations that arrived before their service
 * registered, replayed in arrival order when it does. */
#ifndef REEBRIDGE_REE_SERVICES_H
#define REEBRIDGE_REE_SERVICES_H

#include "reeshm.h"

#include <stdint.h>

#define REE_SERVICES_MAX 32
#define REE_PENDING_MAX 56
#define REE_E_NOT_REGISTERED 11
#define REE_E_FULL 12 /* no room left: registrations, pending configurations, the ring */
#define REE_E_GONE 19
#define REE_E_BUSY 16

void ree_services_init(void);
int ree_services_register_service(uint32_t service, uint64_t endpoint);
int ree_services_lookup(uint32_t service, uint64_t *endpoint);
int ree_services_add_pending(const reeshm_entry *entry);
/* The normal world reset its area: configurations still waiting for their service are dropped. */
void ree_services_drop_pending(void);
/* The area was re-created: owners that are gone are removed; the others are told (kind 8). */
void ree_services_area_changed(void);

/* Provided by reebridge: a configure entry replayed at registration, the ring flush, and the
 * end of a process that is gone (its sessions closed towards the normal world). */
void reev3_replay_config(const reeshm_entry *entry);
void reev3_flush(void);
void reev3_owner_gone(uint64_t endpoint);

#endif
