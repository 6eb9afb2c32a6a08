/* logger: the client of the outside "logger" service's log store: readers, their position and
 * the reading of records into a buffer granted to the logger for the call. */
#ifndef LOGSINK_LOGGER_H
#define LOGSINK_LOGGER_H

#include <stdint.h>

#define LOGGER_RECORD_HEADER 16u

int logger_read(void *buffer, uint32_t *size, uint32_t *pending, uint32_t flags);
int logger_get_state(uint32_t *pending, uint32_t *second);
int logger_register_reader(const char *name, uint8_t *number);
int logger_get_reader_info(uint8_t number, uint32_t *position, uint32_t *word24, uint32_t *word32);
int logger_set_reader(uint8_t number, uint32_t position, uint32_t word24, uint32_t word32);

#endif
