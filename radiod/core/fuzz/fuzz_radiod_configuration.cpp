/* One JSON configuration file, read over a fresh configuration record the way radiod reads each
 * file of its command line (comments allowed), the back-end's own object included, then judged by
 * the back-end's check of a whole configuration and handed over as the start hands it. The same
 * source is linked with the receive-nothing back-end (fuzz_radiod_configuration) and with
 * radiod-vnta's (fuzz_radiod_vnta_configuration: its SX1301_conf reader, the HAL's checks and its
 * setters). Oracle, where the back-end checks (FUZZ_CHECKED_START): a file the radio would start
 * with, written back as a commit writes an unchanged clone into the file it came from, is read
 * again to what it held and still starts. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <nlohmann/json.hpp>

#include "config.h"
#include "core.h"
#include "core_config.h"
#include "fuzz_file.h"
#include "log.h"

namespace {

#ifdef FUZZ_CHECKED_START
[[noreturn]] void fail(const char *what, const std::string &document)
{
    fprintf(stderr, "fuzz: %s:\n%s\n", what, document.c_str());
    abort();
}

/* What the commit writes of the record, compared where the writer carries it over. */
bool same_written(const config *a, const config *b)
{
    const core_config *x = a->core, *y = b->core;
    for (int r = 0; r < LGW_RF_CHAIN_NB; r++)
        if (x->rxrf[r].enable != y->rxrf[r].enable || x->rxrf[r].freq_hz != y->rxrf[r].freq_hz)
            return false;
    if (x->rfchains[0].tx_freq_min != y->rfchains[0].tx_freq_min ||
        x->rfchains[0].tx_freq_max != y->rfchains[0].tx_freq_max)
        return false;
    for (int i = 0; i < LGW_IF_CHAIN_NB; i++) {
        const rxif_config &f = x->rxif[i], &g = y->rxif[i];
        if (f.enable != g.enable)
            return false;
        if (!f.enable)
            continue;
        if (f.rf_chain != g.rf_chain || f.freq_hz != g.freq_hz)
            return false;
        if (i >= LGW_IF_CHAIN_NB - 2 && (f.bandwidth != g.bandwidth || f.datarate != g.datarate))
            return false;
    }
    if (x->lbt.enable != y->lbt.enable)
        return false;
    if (x->lbt.enable) {
        if (x->lbt.rssi_target != y->lbt.rssi_target || x->lbt.nb_channel != y->lbt.nb_channel)
            return false;
        for (unsigned i = 0; i < x->lbt.nb_channel && i < LBT_CHANNEL_NB_MAX; i++)
            if (x->lbt.channels[i].freq_hz != y->lbt.channels[i].freq_hz ||
                x->lbt.channels[i].scan_time_us != y->lbt.channels[i].scan_time_us)
                return false;
    }
    const beacon_config &p = a->beacon, &q = b->beacon;
    if (p.enable != q.enable || p.period != q.period || p.frequency != q.frequency || p.frequencies != q.frequencies ||
        p.frequency_step != q.frequency_step || p.spreading_factor != q.spreading_factor ||
        p.bandwidth != q.bandwidth || p.power != q.power || p.coordinate_count != q.coordinate_count ||
        p.has_netid != q.has_netid || (p.has_netid && (p.netid != q.netid || p.gwid != q.gwid)))
        return false;
    for (uint32_t i = 0; i < p.coordinate_count && i < BEACON_COORDINATES_MAX; i++)
        if (p.coordinates[i].latitude != q.coordinates[i].latitude ||
            p.coordinates[i].longitude != q.coordinates[i].longitude)
            return false;
    return true;
}
#endif

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    util_set_log_level(LOG_EMERG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FuzzFile file, rewritten;
    /* Reading a file uses the core only to reach the back-end's reader; nothing is started. */
    static core c;
    config *target = config_init();
    if (!target)
        abort();
    if (config_parse_file_into(&c, target, file.hold(data, size).c_str()) != 0) {
        config_destroy(target);
        return 0;
    }
    const bool startable = core_check_configuration(&c, target) == 0;
#ifdef FUZZ_CHECKED_START
    if (startable) {
        config_json doc = config_json::parse(data, data + size, nullptr, false, true);
        bool written = !doc.is_discarded();
        try {
            if (written)
                config_build_document(target, doc);
        } catch (const nlohmann::json::exception &) {
            /* A first file of another shape fails the commit, which says so. */
            written = false;
        }
        if (written) {
            const std::string text = doc.dump(4);
            config *again = config_init();
            if (!again)
                abort();
            if (config_parse_file_into(&c, again, rewritten.hold((const uint8_t *)text.data(), text.size()).c_str()) != 0)
                fail("the rewritten file no longer parses", text);
            if (core_check_configuration(&c, again) != 0)
                fail("the radio would not start with the rewritten file", text);
            if (!same_written(target, again))
                fail("the rewritten file reads back to other values", text);
            config_destroy(again);
        }
    }
#endif
    if (startable) {
        /* The hand-over of the start (it corrects the offsets in place: last). */
        c.config = target;
        core_apply_configuration(&c);
        c.config = NULL;
    }
    config_destroy(target);
    return 0;
}
