/*
 * The configuration hooks of the daemon core, served by radiod-brevan's record: creation with
 * slot discovery, parsing, the hand-over to the HAL, the clone and the release.
 */
#include <stdlib.h>

#include "brevan_conf.h"
#include "brevan_write.h"
#include "config.h"
#include "core.h"
#include "hal_error.h"
#include "lbt.h"
#include "slots.h"

namespace {

/* The record whose discovery found the slots; later records copy what it found. */
const core_config *discovered = nullptr;

} // namespace

core_config *core_init_configuration(void)
{
    core_config *conf = brevan_conf_new();
    if (conf == nullptr)
        return nullptr;
    /* Only the first record walks the slots: a second discovery would power-cycle running boards. */
    if (slots_copy(conf, discovered) == 0)
        return conf;
    if (slots_discover(conf) != 0) {
        brevan_conf_free(conf);
        return nullptr;
    }
    discovered = conf;
    return conf;
}

void core_free_configuration(config *cfg)
{
    if (cfg == NULL || cfg->core == NULL)
        return;
    if (cfg->core == discovered)
        discovered = nullptr;
    slots_release(cfg->core);
    brevan_conf_free(cfg->core);
    cfg->core = NULL;
}

int core_parse_configuration(core *c, config *target, const config_json &root)
{
    (void)c;
    return brevan_conf_parse(target->core, root);
}

int core_apply_configuration(core *c)
{
    /* The same checks as before an edit or a commit is kept: what they refuse reaches no board. */
    if (core_check_configuration(c, c->config) != 0)
        return -1;
    core_config *conf = c->config->core;
    brevan_conf_correct(conf);
    for (uint32_t b = 0; b < conf->nb_boards_enabled; ++b) {
        brevan_board &board = conf->boards[b];
        if (board_setconf(b, &board.board) != 0) {
            LOG(LOG_ERR, "board #%zu: Failed to configure board: %s", static_cast<size_t>(b), hal_error_text(hal_errno));
            return -1;
        }
        if (lbt_setconf(b, &board.lbt) != 0) {
            LOG(LOG_ERR, "board #%zu: Failed to configure LBT: %s", static_cast<size_t>(b), hal_error_text(hal_errno));
            return -1;
        }
        for (size_t ch = 0; ch < HAL_CHIPS; ++ch) {
            if (chip_setconf(b, ch, &board.chips[ch].chip) != 0) {
                LOG(LOG_ERR, "board #%zu: Failed to configure chip %zu: %s", static_cast<size_t>(b), ch,
                    hal_error_text(hal_errno));
                return -1;
            }
            for (unsigned i = 0; i < HAL_IF_CHAINS; ++i) {
                const unsigned id = static_cast<unsigned>(16 * ch + i);
                if (channel_setconf(b, id, &board.chips[ch].chans[i]) != 0) {
                    LOG(LOG_ERR, "board #%zu: Failed to configure channel %u: %s", static_cast<size_t>(b), id,
                        hal_error_text(hal_errno));
                    return -1;
                }
            }
        }
    }
    return 0;
}

/* The HAL's checks without their storage (the boards may run): a plan they refuse is never kept
 * in the clone, so never committed. */
int core_check_configuration(core *c, const config *cfg)
{
    (void)c;
    return cfg != NULL && cfg->core != NULL ? brevan_conf_check(cfg->core, &cfg->beacon) : -1;
}

void core_write_configuration(const core_config *cc, config_json &doc)
{
    brevan_write_boards(cc, doc);
}

string_vector *core_configuration_files(core_config *cc)
{
    return &cc->files;
}

core_config *core_alloc_clone_configuration(void)
{
    return static_cast<core_config *>(calloc(1, sizeof(core_config)));
}

void core_copy_clone_configuration(core_config *clone, const core_config *active)
{
    *clone = *active;
    clone->owns_slots = false;
}

void core_free_clone_configuration(core_config *clone)
{
    free(clone);
}
