/*
 * The "SX1301_array_conf" object of radiod-brevan's configuration files and its defaults. Each
 * file is read into the same record, so a later file overrides an earlier one key by key; boards
 * beyond those that slot discovery found are ignored. No hardware is touched here.
 */
#ifndef RADIOD_BREVAN_CONF_H
#define RADIOD_BREVAN_CONF_H

#include <nlohmann/json_fwd.hpp>

#include "core_config.h"

/* A record with the defaults and no board found yet; null after logging. */
core_config *brevan_conf_new(void);
void brevan_conf_free(core_config *conf);
/* Reads one file's root object; 0 (also without "SX1301_array_conf"), -1 after logging. */
int brevan_conf_parse(core_config *conf, const nlohmann::ordered_json &root);
/* The corrections and the TX chain table of the configuration as the boards are handed it; the
 * number of enabled boards. */
void brevan_conf_correct(core_config *conf);

#endif
