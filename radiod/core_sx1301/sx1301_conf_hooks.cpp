/*
 * The configuration hooks of the daemon core, served by the SX1301_conf record: both small-cell
 * builds link these.
 */
#include <stdlib.h>

#include "config.h"
#include "core.h"
#include "core_config.h"
#include "sx1301_conf.h"

core_config *core_init_configuration(void)
{
    return sx1301_conf_new_calibrated();
}

void core_free_configuration(config *cfg)
{
    if (cfg == NULL)
        return;
    sx1301_conf_free(cfg->core);
    // Cleared so that a second call passes null, which sx1301_conf_free accepts.
    cfg->core = NULL;
}

int core_parse_configuration(core *c, config *target, const config_json &root)
{
    (void)c;
    return sx1301_conf_parse(target->core, root);
}

string_vector *core_configuration_files(core_config *cc)
{
    // Points into the record, so it is valid only as long as cc is.
    return &cc->files;
}

core_config *core_alloc_clone_configuration(void)
{
    return (core_config *)calloc(1, sizeof(core_config));
}

void core_copy_clone_configuration(core_config *clone, const core_config *active)
{
    *clone = *active;
}

void core_free_clone_configuration(core_config *clone)
{
    // Not sx1301_conf_free: the structure copy shares the active record's file list, and freeing
    // that here would take it from the active record.
    free(clone);
}
