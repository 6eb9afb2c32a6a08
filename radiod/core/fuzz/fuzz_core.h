/* The core that the radiod fuzz targets feed: built by the receive-nothing back-end from one
 * configuration file, its configuration active and its clone taken, no thread started. */
#ifndef RADIOD_FUZZ_CORE_H
#define RADIOD_FUZZ_CORE_H

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "config.h"
#include "core.h"
#include "utils.h"

/* A start configuration without comments, so that a commit can rewrite it. */
static const char fuzz_core_configuration[] = R"({
    "SX1301_conf": {
        "lorawan_public": true,
        "antenna_gain": 2,
        "insertion_loss": 1,
        "lbt_cfg": {"enable": false},
        "radio_0": {"enable": true, "freq": 867500000, "tx_enable": true,
                    "tx_freq_min": 863000000, "tx_freq_max": 870000000},
        "radio_1": {"enable": true, "freq": 868500000, "tx_enable": false},
        "chan_multiSF_0": {"enable": true, "radio": 1, "if": -400000},
        "chan_multiSF_1": {"enable": true, "radio": 1, "if": -200000},
        "chan_multiSF_2": {"enable": true, "radio": 1, "if": 0},
        "chan_Lora_std": {"enable": true, "radio": 1, "if": -200000, "bandwidth": 250000, "spread_factor": 7},
        "chan_FSK": {"enable": true, "radio": 1, "if": 300000, "bandwidth": 125000, "datarate": 50000}
    },
    "gateway_conf": {
        "beacon_enable": true,
        "beacon_period": 128,
        "beacon_infodesc": [{"latitude": 48.85, "longitude": 2.35}, {"netid": "C00053", "gwid": "ABCDEF"}]
    }
}
)";

/* Writes the start configuration to path (again after a commit rewrote it). */
static inline void fuzz_core_write_configuration(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f || fputs(fuzz_core_configuration, f) < 0 || fclose(f) != 0) {
        perror(path.c_str());
        abort();
    }
}

/* The core, or abort: a target without its core has nothing to fuzz. */
static inline core *fuzz_core_new(const std::string &path)
{
    /* Only emergencies reach the system log; set_verbosity may raise it, the targets lower it again. */
    util_set_log_level(LOG_EMERG);
    fuzz_core_write_configuration(path);
    string_vector files;
    util_vector_init(&files);
    util_vector_append_string(&files, path.c_str());
    core *c = core_init(&files, NULL, 0x1A2B3C4D);
    util_vector_free(&files);
    if (!c || config_activate(c) < 0 || config_init_clone(c) < 0) {
        fprintf(stderr, "fuzz: the start configuration does not give a core\n");
        abort();
    }
    return c;
}

#endif
