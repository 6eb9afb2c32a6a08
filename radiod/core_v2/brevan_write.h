/*
 * The part of a commit's document that radiod-brevan manages: the keys of "SX1301_array_conf"
 * that the live edits change, written into the parsed first configuration file. Everything else
 * the file holds (RSSI calibration, TX gain tables, fine-timestamp settings and key) stays, so
 * the daemon started on the rewritten file runs the same boards with the new plan.
 */
#ifndef CORE_V2_BREVAN_WRITE_H
#define CORE_V2_BREVAN_WRITE_H

#include "config.h"
#include "core_config.h"

/* Element b of the array is enabled board b, as the parser reads it. Throws the JSON library's
 * type error for a document whose "SX1301_array_conf" is not an array of objects, which the
 * core's commit reports as a failure. */
void brevan_write_boards(const core_config *cc, config_json &doc);

#endif
