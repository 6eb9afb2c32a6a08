/*
 * Configuration: the JSON files, the active record and its clone, the
 * editors of the remote calls and the commit that rewrites the first file.
 */
#ifndef RADIOD_CONFIG_H
#define RADIOD_CONFIG_H

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <nlohmann/json_fwd.hpp>

#include "core.h"

#define CONFIG_LIVE_FILE "/tmp/radiod_config.json"
#define CONFIG_DEFAULT_UPLINK "ipc:///var/run/lora/uplink"
#define CONFIG_DEFAULT_DOWNLINK "ipc:///var/run/lora/downlink"
#define CONFIG_DEFAULT_CONTROL "ipc:///var/run/lora/radiod"
#define CONFIG_COMMIT_WAITS 150
#define CONFIG_COMMIT_WAIT_MS 200
#define CONFIG_BEACON_PERIOD_MIN 6

using config_json = nlohmann::ordered_json;

/* Provided by the back-end: reads its own object of one file into target->core. */
int core_parse_configuration(core *c, config *target, const config_json &root);
/* Provided by the back-end: writes the keys it manages of its own object into the document
 * that a commit makes of the first configuration file. */
void core_write_configuration(const core_config *cc, config_json &doc);

config *config_init(void);
/* Parses one file into the active configuration. */
int config_parse_file(core *c, const char *path);
/* Parses one file into any configuration record (the commit checks into a scratch one). */
int config_parse_file_into(core *c, config *target, const char *path);
int config_activate(core *c);
int config_init_clone(core *c);
void config_reset_clone(core *c);
void config_free(core *c);
void config_free_clone(core *c);
/* Frees a record that config_init made. */
void config_destroy(config *cfg);

/* The clone as it was before an edit, to undo an edit that the back-end refuses. */
typedef struct config_clone_backup {
    config record;
    core_config *core; /* the back-end's part, copied with the clone hooks */
    bool changed;
} config_clone_backup;
/* Both under config_mutex(), held from the backup to the check; every backup is followed by the
 * check, which releases it. */
void config_backup_clone(core *c, config_clone_backup *backup);
/* Keeps the edited clone when the back-end would start with it (core_check_configuration): 0;
 * else restores the backup and returns 1. */
int config_keep_clone_if_startable(core *c, const config_clone_backup *backup);
/* Serialises the clone's edits, resets and the commit. */
std::recursive_mutex &config_mutex(void);
/* Runs an editor on the clone and keeps its edit only when the back-end would start with it. */
template <typename Edit> static inline int config_checked_edit(core *c, Edit edit)
{
    std::lock_guard<std::recursive_mutex> lock(config_mutex());
    config_clone_backup backup;
    config_backup_clone(c, &backup);
    int r = edit();
    if (r != 0) {
        core_free_clone_configuration(backup.core);
        return r;
    }
    return config_keep_clone_if_startable(c, &backup);
}

/* The end of a channel-plan edit, under config_mutex() after config_backup_clone: keeps a changed
 * plan the radio would start with and asks for the commit window (*start_commit, to open with
 * config_start_commit once the lock is let go) unless one is pending. 0, or 1 when refused. */
int config_keep_plan(core *c, const config_clone_backup *backup, bool changed, bool *start_commit);

int config_update_beacons(core *c, beacon_config beacon);
/* Refuses only what an enabled plan cannot carry (the rewritten file would no longer parse, the
 * beacon would be malformed, or no frequency would carry it); a plan that disables beacons stores
 * nothing else and passes. coordinates is the count as received. */
bool config_check_beacon(const beacon_config *beacon, size_t coordinates);
/* A beacon power (dBm, toward zero) that the signed byte of the record holds, in a file or a remote
 * call alike. */
bool config_beacon_power_valid(double dbm);

/* Writes the keys a commit manages, with the values of cfg, into doc (a copy of the first file);
 * throws nlohmann::json's exceptions when doc has another shape than those keys need. */
void config_build_document(const config *cfg, config_json &doc);

int config_apply_if_changed(core *c);
int config_apply(core *c);
/* Opens the commit window: starts the commit thread; -1 when it cannot start. */
int config_start_commit(core *c);
/* Closes the commit window (apply_configuration, abort_configuration). */
void config_close_window(core *c);
/* Number of the commit window open now (or of the next one). */
unsigned config_current_window(void);
/* Ends the commit window numbered window: commits the clone when the window ran out (ran_out)
 * and is still open; true when the daemon must stop for a committed change. The commit thread
 * calls it as its last step. */
bool config_end_window(core *c, unsigned window, bool ran_out);
/* Waits for a commit thread that is still running. */
void config_join_commit(void);
int config_copy_file(const char *source, const char *destination);

/* A channel-plan edit of the clone, as every back-end's config_update_channels runs it: under
 * config_mutex(), with the clone backed up, plan() computes and writes the plan through the
 * config_update_* editors (it returns non-zero, having written nothing, to refuse the request);
 * config_keep_plan then keeps a changed plan the radio would start with, and the commit window
 * opens once the lock is let go (the commit thread takes it on its way out; a window that cannot
 * open, logged there, leaves the plan in the clone for apply_configuration or the next window).
 * 0, or 1 when refused. */
template <typename Plan> static inline int config_edit_plan(core *c, Plan plan)
{
    bool start_commit = false;
    {
        std::lock_guard<std::recursive_mutex> lock(config_mutex());
        config_clone_backup backup;
        config_backup_clone(c, &backup);
        const bool before = c->config_changed;
        c->config_changed = false;
        if (plan() != 0) {
            core_free_clone_configuration(backup.core);
            c->config_changed = before;
            return 1;
        }
        const bool changed = c->config_changed;
        c->config_changed = changed || before;
        if (config_keep_plan(c, &backup, changed, &start_commit) != 0)
            return 1;
    }
    if (start_commit)
        config_start_commit(c);
    return 0;
}

/* Serialises the clone's edits, resets and the commit. */
std::recursive_mutex &config_mutex(void);

/* Editors' field updates: log the change and mark the clone changed. */
void config_set_unsigned(core *c, const char *path, uint32_t old_value, uint32_t value, uint32_t *out_changed);

template <typename T> static inline void config_update_unsigned(core *c, const char *path, T *field, uint32_t value)
{
    uint32_t changed = 0;
    config_set_unsigned(c, path, (uint32_t)*field, value, &changed);
    if (changed)
        *field = (T)value;
}

template <typename T> static inline void config_update_signed(core *c, const char *path, T *field, int32_t value)
{
    if ((int32_t)*field != value) {
        LOG(LOG_INFO, "Updating configuration parameter: %s: %i -> %i", path, (int)*field, (int)value);
        *field = (T)value;
        c->config_changed = true;
    }
}

#endif
