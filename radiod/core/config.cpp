/*
 * Loads JSON configuration files into a record, keeps an editable clone beside the active record,
 * and writes accepted edits back to the first file. Files are parsed one after another into the
 * same record; config_activate then applies it and fills in missing endpoints. Editors work on the
 * clone and raise config_changed, and a commit window run by a thread gives them time before
 * config_apply writes the result. That step builds a live file, reads it back into a scratch
 * record and has it checked before the first file is replaced. The recursive lock, commit_pending
 * and the window number keep editors, thread and window closing in step. The active record must
 * exist before the clone, which is copied from it.
 */
#include "config.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "api.h"
#include "daemon.h"
#include "saturate.h"
#include <nlohmann/json.hpp>

// Size of one read. A file over the limit is held in memory up to at most one such buffer beyond
// CONFIG_FILE_MAX.
#define CONFIG_COPY_BUFFER 4096
/* Largest configuration file read: radiod-brevan's four boards with every gain table full, written
 * pretty, stay below 1 MiB. */
#define CONFIG_FILE_MAX (4 * 1024 * 1024)
// Room for the longest parameter path built below:
// "core->cloneconfig->beacon.coordinates[N].longitude" with a ten-digit index takes 59 characters
// and the terminator.
#define CONFIG_PATH_SIZE 96

// Recursive because the calls nest: config_end_window holds it while config_apply_if_changed,
// config_apply and, after a failure, config_reset_clone take it again.
static std::recursive_mutex config_lock;
/* The commit thread is joinable so that no commit outlives the core. */
static pthread_t config_commit_handle;
// True while there is a thread to join. config_join_commit swaps it back to false, so one thread
// is joined once even when several callers ask.
static std::atomic<bool> config_commit_started{false};
/* Number of the current commit window. A call that closes a window moves it
 * on, so that a commit thread still sleeping in a closed window can tell it
 * from a new window opened right after. */
static std::atomic<unsigned> config_window{0};
/* The window the commit thread serves, taken when the window opens. */
static unsigned config_thread_window;

std::recursive_mutex &config_mutex(void)
{
    // Returned by reference so that a caller can hold the same lock across several calls here; an
    // edit must not be seen half done.
    return config_lock;
}

void config_set_unsigned(core *c, const char *path, uint32_t old_value, uint32_t value, uint32_t *out_changed)
{
    *out_changed = 0;
    // Equal values leave config_changed as it was, so setting a parameter to its present value
    // never causes a commit. The new value is not stored here; *out_changed reports the
    // difference.
    if (old_value == value)
        return;
    LOG(LOG_INFO, "Updating configuration parameter: %s: %u -> %u", path, old_value, value);
    c->config_changed = true;
    *out_changed = 1;
}

/* ---- reading files ---- */

config *config_init(void)
{
    // Zeroed memory gives the start state the parser counts on: no coordinates, no netid, beacons
    // disabled and a period of 0.
    config *cfg = (config *)calloc(1, sizeof(*cfg));
    if (!cfg) {
        LOG(LOG_ERR, "Failed to allocate configuration: %s", strerror(errno));
        return NULL;
    }
    // The back-end allocates its own part; from here on the record owns it, and config_destroy
    // gives it back.
    cfg->core = core_init_configuration();
    if (!cfg->core) {
        LOG(LOG_ERR, "Failed to initialize core configuration");
        free(cfg);
        return NULL;
    }
    util_vector_init(&cfg->api.uplink);
    util_vector_init(&cfg->api.downlink);
    util_vector_init(&cfg->api.control);
    // Defaults for keys that no file sets. The parser overwrites a field only when its key is
    // present, so a file without "beacon_freq_nb" keeps one frequency.
    cfg->beacon.frequency = 869525000;
    cfg->beacon.frequencies = 1;
    cfg->beacon.bandwidth = 125000;
    cfg->beacon.spreading_factor = 9;
    cfg->beacon.power = 14;
    return cfg;
}

/* Reads a whole configuration file into *out, or logs why not: only a regular file is read (a
 * FIFO would hold the start, a device such as /dev/zero would grow the daemon without end), and at
 * most CONFIG_FILE_MAX bytes of it. follow: a link at path is followed. */
static bool config_read_file(const char *path, bool follow, std::string *out)
{
    /* Non-blocking: opening a FIFO for reading would wait for a writer. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        LOG(LOG_ERR, "Failed to open %s: %s", path, strerror(errno));
        return false;
    }
    struct stat st;
    // The check is made on the open descriptor, not on the path, so the file tested is the one
    // that is read even if the path is replaced meanwhile.
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        LOG(LOG_ERR, "Not a regular file: %s", path);
        close(fd);
        return false;
    }
    char buffer[CONFIG_COPY_BUFFER];
    ssize_t r;
    out->clear();
    /* The size is read, not trusted: the file may grow while it is read. */
    while ((r = read(fd, buffer, sizeof(buffer))) > 0 && out->size() <= CONFIG_FILE_MAX)
        out->append(buffer, (size_t)r);
    // Saved before close, which may set errno itself, so that the message below names the read
    // error.
    int error = errno;
    close(fd);
    if (r < 0) {
        LOG(LOG_ERR, "Failed to read %s: %s", path, strerror(error));
        return false;
    }
    // The loop stops once the size has passed the limit, so this test tells a large file from a
    // complete one. A file of exactly 4194304 bytes is accepted; with one byte more the last read
    // brings the size to 4194305 and it is refused.
    if (out->size() > CONFIG_FILE_MAX) {
        LOG(LOG_ERR, "File too large: %s (more than %u bytes)", path, (unsigned)CONFIG_FILE_MAX);
        return false;
    }
    return true;
}

/* Line and column (from 1) of the byte at offset in text. */
static void config_text_position(const std::string &text, size_t offset, size_t *line, size_t *column)
{
    *line = 1;
    *column = 1;
    for (size_t i = 0; i < offset && i < text.size(); i++) {
        if (text[i] == '\n') {
            (*line)++;
            *column = 1;
        } else {
            (*column)++;
        }
    }
}

/* Parses text as one JSON object; a syntax error is logged with its line and column. */
static bool config_parse_text(const char *path, const std::string &text, bool comments, config_json *out)
{
    // The arguments ask for no callback, for exceptions on errors, and for comments to be skipped
    // or refused as the caller wishes.
    try {
        *out = config_json::parse(text, nullptr, true, comments);
    } catch (const config_json::parse_error &e) {
        /* e.byte counts from 1 and names the byte the parser stopped at. */
        size_t line, column;
        config_text_position(text, e.byte > 0 ? e.byte - 1 : 0, &line, &column);
        LOG(LOG_ERR, "Syntax error in %s at line %zu, column %zu", path, line, column);
        return false;
    } catch (const std::exception &e) {
        // Catches what is not a syntax error, so that no exception leaves this function and
        // callers need only test the result.
        LOG(LOG_ERR, "Failed to parse %s: %s", path, e.what());
        return false;
    }
    // Text such as "[]" or "3" is valid JSON but has no members to look up, so it is refused here
    // once for the later steps.
    if (!out->is_object()) {
        LOG(LOG_ERR, "Not a JSON object: %s", path);
        return false;
    }
    return true;
}

// The pointer returned leads into object itself, so it holds only as long as that document lives
// unchanged. A key whose value is null is found; a missing key, or an object argument of another
// type, gives nullptr.
static const config_json *config_member(const config_json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

/* Number lookup: absent → false quietly, wrong type → warning naming the key. */
static bool config_get_number(const config_json &object, const char *key, double *out)
{
    const config_json *v = config_member(object, key);
    if (!v)
        return false;
    // Integers and fractions both count as numbers. A double holds each 32-bit integer exactly, so
    // passing frequencies through it loses nothing.
    if (!v->is_number()) {
        LOG(LOG_WARNING, "Wrong data type for \"%s\"", key);
        return false;
    }
    *out = v->get<double>();
    return true;
}

// Absent keys leave their fields alone, so values from an earlier file survive a later one that
// does not name them. A wrong type is mostly a warning and the old value stays; a value out of
// range returns -1. Fields are written as they are read, so after a failure the record is partly
// updated and must not be used.
static int config_parse_beacon(config *cfg, const config_json &gw)
{
    beacon_config *b = &cfg->beacon;
    const config_json *v;
    double n;
    if ((v = config_member(gw, "beacon_enable"))) {
        if (v->is_boolean()) {
            b->enable = v->get<bool>();
            LOG(LOG_DEBUG, "Value \"beacon_enable\" configured to: %s", b->enable ? "true" : "false");
        } else {
            LOG(LOG_WARNING, "Wrong data type for \"beacon_enable\"");
        }
    }
    if (config_get_number(gw, "beacon_period", &n)) {
        b->period = saturate_u32(n);
        LOG(LOG_DEBUG, "Value \"beacon_period\" configured to: %.10g", (double)b->period);
    }
    if (config_get_number(gw, "beacon_freq_hz", &n)) {
        b->frequency = saturate_u32(n);
        LOG(LOG_DEBUG, "Value \"beacon_freq_hz\" configured to: %.10g", (double)b->frequency);
    }
    if (config_get_number(gw, "beacon_freq_nb", &n)) {
        b->frequencies = saturate_u32(n);
        LOG(LOG_DEBUG, "Value \"beacon_freq_nb\" configured to: %.10g", (double)b->frequencies);
    }
    if (config_get_number(gw, "beacon_freq_step", &n)) {
        b->frequency_step = saturate_u32(n);
        LOG(LOG_DEBUG, "Value \"beacon_freq_step\" configured to: %.10g", (double)b->frequency_step);
    }
    if (config_get_number(gw, "beacon_power", &n)) {
        /* Refused, not wrapped: 300 dBm is no 44 dBm. */
        if (!config_beacon_power_valid(n)) {
            LOG(LOG_ERR, "Invalid beacon power: %.10g", n);
            return -1;
        }
        // The check above has limited the truncated value to what int8_t holds, so the narrowing
        // cannot wrap.
        b->power = (int8_t)saturate_i32(n);
        LOG(LOG_DEBUG, "Value \"beacon_power\" configured to: %.10g", (double)b->power);
    }
    if (config_get_number(gw, "beacon_bw_hz", &n)) {
        b->bandwidth = saturate_u32(n);
        LOG(LOG_DEBUG, "Value \"beacon_bw_hz\" configured to: %.10g", (double)b->bandwidth);
        if (b->bandwidth != 500000 && b->bandwidth != 125000) {
            LOG(LOG_ERR, "Invalid beacon bandwidth: %u", b->bandwidth);
            return -1;
        }
    }
    if (config_get_number(gw, "beacon_datarate", &n)) {
        b->spreading_factor = saturate_u32(n);
        LOG(LOG_DEBUG, "Value \"beacon_datarate\" configured to: %.10g", (double)b->spreading_factor);
        uint32_t sf = b->spreading_factor;
        // These are the values accepted here, and config_check_beacon holds an edit to the same
        // set; 11, for example, is refused. The two lists must stay alike, or an edit could be
        // written that the next parse rejects.
        if (sf != 8 && sf != 9 && sf != 10 && sf != 12) {
            LOG(LOG_ERR, "Invalid beacon spreading factor: %u", sf);
            return -1;
        }
    }
    const config_json *info = config_member(gw, "beacon_infodesc");
    if (info && !info->is_array()) {
        LOG(LOG_WARNING, "Wrong data type for \"beacon_infodesc\"");
    } else if (info) {
        LOG(LOG_DEBUG, "Parsing array: \"gateway_conf.beacon_infodesc\"");
        // An element serves either as a coordinate or as the carrier of netid and gwid.
        // Coordinates are added behind those already in the record, as the count is not reset
        // here. Elements that are not objects are skipped.
        for (size_t i = 0; i < info->size(); i++) {
            const config_json &e = (*info)[i];
            if (!e.is_object())
                continue;
            LOG(LOG_DEBUG, "Parsing object: \"gateway_conf.beacon_infodesc[%zu]\"", i);
            // Once the list is full, further coordinates are not stored: such an element goes on
            // to the netid lookup below, and is passed over if it has none.
            if (b->coordinate_count < BEACON_COORDINATES_MAX) {
                beacon_coordinate *co = &b->coordinates[b->coordinate_count];
                double lat, lon;
                bool has_lat = config_get_number(e, "latitude", &lat);
                // An element with a numeric latitude is treated as a coordinate and is not
                // searched for a netid. Its values go into the next free slot, but the slot counts
                // only once both are present and in range.
                if (has_lat) {
                    co->latitude = lat;
                    const config_json *lv = config_member(e, "longitude");
                    if (lv && lv->is_number()) {
                        co->longitude = lv->get<double>();
                        if (co->latitude > 90 || co->latitude < -90) {
                            LOG(LOG_ERR, "Invalid latitude: %.10g", co->latitude);
                            return -1;
                        }
                        if (co->longitude > 180 || co->longitude < -180) {
                            LOG(LOG_ERR, "Invalid longitude: %.10g", co->longitude);
                            return -1;
                        }
                        // Advanced last, so a slot with a missing or mistyped longitude stays
                        // uncounted and the next element overwrites it.
                        b->coordinate_count++;
                    } else if (lv) {
                        LOG(LOG_WARNING, "Wrong data type for \"longitude\"");
                    }
                    continue;
                }
                if (config_get_number(e, "longitude", &lon)) {
                    co->longitude = lon;
                    continue;
                }
            }
            // The first netid found wins, also over one in a file parsed later into the same
            // record.
            if (b->has_netid)
                continue;
            const config_json *nv = config_member(e, "netid");
            unsigned value;
            if (nv && nv->is_number()) {
                b->netid = saturate_u32(nv->get<double>());
                b->has_netid = true;
            } else if (nv && nv->is_string()) {
                // Strings are read as hexadecimal with or without "0x": "1A" and "0x1A" both give
                // 26. A JSON number is taken by its value, so 26 means the same netid. Reading
                // stops at the first character that is no hex digit.
                if (sscanf(nv->get<std::string>().c_str(), "%x", &value) == 1) {
                    b->netid = value;
                    b->has_netid = true;
                } else {
                    LOG(LOG_WARNING, "Wrong format for \"netid\"");
                }
            }
            if (!b->has_netid)
                continue;
            LOG(LOG_DEBUG, "Value \"netid\" configured to: %X", b->netid);
            // Reached only for the element that has just supplied the netid, so a gwid standing in
            // an element of its own is not picked up.
            const config_json *gv = config_member(e, "gwid");
            if (gv && gv->is_number()) {
                b->gwid = saturate_u32(gv->get<double>());
                LOG(LOG_DEBUG, "Value \"gwid\" configured to: %X", b->gwid);
            } else if (gv && gv->is_string()) {
                if (sscanf(gv->get<std::string>().c_str(), "%x", &value) == 1) {
                    b->gwid = value;
                    LOG(LOG_DEBUG, "Value \"gwid\" configured to: %X", b->gwid);
                } else {
                    LOG(LOG_WARNING, "Wrong format for \"gwid\"");
                }
            } else if (gv) {
                LOG(LOG_WARNING, "Wrong data type for \"gwid\"");
            }
        }
    }
    // Period 0 passes, since config_activate takes it as beacons being off. The check looks at the
    // record, so it also covers a period that came from an earlier file.
    if (b->period > 0 && b->period < CONFIG_BEACON_PERIOD_MIN) {
        LOG(LOG_ERR, "Invalid configuration for beacon period, must be >= 6s");
        return -1;
    }
    return 0;
}

// Endpoints are appended, so those from several files add up in the order of parsing. A missing
// "api" object or list is no error, because config_activate supplies defaults later.
static int config_parse_endpoints(config *cfg, const config_json &root)
{
    const config_json *apiv = config_member(root, "api");
    if (!apiv || !apiv->is_object())
        return 0;
    static const char *const keys[] = {"uplink", "downlink", "control"};
    // Must keep the order of keys above: the same index picks the name in the file and the list it
    // fills.
    string_vector *lists[] = {&cfg->api.uplink, &cfg->api.downlink, &cfg->api.control};
    for (int k = 0; k < 3; k++) {
        const config_json *list = config_member(*apiv, keys[k]);
        if (!list || !list->is_array())
            continue;
        for (const auto &e : *list) {
            // A list of the wrong type is passed over, but a wrong entry inside a list fails the
            // whole file. Entries added before it stay in the record.
            if (!e.is_string()) {
                LOG(LOG_ERR, "Invalid JSON file: Endpoint is not a string");
                return -1;
            }
            std::string s = e.get<std::string>();
            if (!util_vector_append_string(lists[k], s.c_str())) {
                LOG(LOG_ERR, "Failed to allocate endpoint: %s", strerror(errno));
                return -1;
            }
            LOG(LOG_DEBUG, "Value \"api.%s\" configured to: \"%s\"", keys[k], s.c_str());
        }
    }
    return 0;
}

// Reads and parses the text first, then fills target in three steps: the back-end's part, the
// beacon, the endpoints. Taking target apart from c->config lets config_apply try a new file on a
// scratch record. A failure leaves target partly filled, so the caller has to give it up.
int config_parse_file_into(core *c, config *target, const char *path)
{
    if (access(path, R_OK) != 0) {
        LOG(LOG_ERR, "Cannot read file: %s", strerror(errno));
        return -1;
    }
    std::string text;
    if (!config_read_file(path, true, &text))
        return -1;
    config_json root;
    if (!config_parse_text(path, text, true, &root)) {
        LOG(LOG_ERR, "Invalid JSON file");
        return -1;
    }
    if (core_parse_configuration(c, target, root) < 0) {
        LOG(LOG_ERR, "Failed to parse core configuration");
        return -1;
    }
    // A file without "gateway_conf" is valid; the beacon then keeps its defaults or what an
    // earlier file set.
    const config_json *gw = config_member(root, "gateway_conf");
    if (gw && gw->is_object()) {
        LOG(LOG_DEBUG, "Parsing object: \"gateway_conf\"");
        if (config_parse_beacon(target, *gw) < 0) {
            LOG(LOG_ERR, "Failed to parse beacon");
            LOG(LOG_ERR, "Failed to parse gateway configuration");
            return -1;
        }
    }
    if (config_parse_endpoints(target, root) < 0) {
        LOG(LOG_ERR, "Failed to parse API configuration");
        return -1;
    }
    return 0;
}

int config_parse_file(core *c, const char *path)
{
    // Fills the active record directly, so calling this for several files in turn merges them,
    // later numbers replacing earlier ones.
    return config_parse_file_into(c, c->config, path);
}

// To be called after the last file is parsed. Defaults go only into empty lists, and later parsing
// appends, so an earlier call would leave a default endpoint standing beside the configured one.
int config_activate(core *c)
{
    if (core_apply_configuration(c) < 0) {
        LOG(LOG_ERR, "Failed to apply core configuration");
        return -1;
    }
    const beacon_config *b = &c->config->beacon;
    // Beacons need all three: enabled, a period and at least one frequency. With "beacon_enable"
    // true and period 0 the log therefore reads "enable=false".
    if (b->enable && b->period && b->frequencies) {
        if (b->frequencies >= 2)
            LOG(LOG_INFO, "Using beacon: enable=true period=%u freq_hz=%u:%u:%zu bw=%u sf=%u power=%i", b->period,
                b->frequency, b->frequency_step, (size_t)b->frequencies, b->bandwidth, b->spreading_factor, b->power);
        else
            LOG(LOG_INFO, "Using beacon: enable=true period=%u freq_hz=%u bw=%u sf=%u power=%i", b->period,
                b->frequency, b->bandwidth, b->spreading_factor, b->power);
        for (uint32_t i = 0; i < b->coordinate_count; i++)
            LOG(LOG_INFO, "Using beacon: infodesc=%zu latitude=%.10g longitude=%.10g", (size_t)i,
                b->coordinates[i].latitude, b->coordinates[i].longitude);
        if (b->has_netid)
            LOG(LOG_INFO, "Using beacon: infodesc=3 netid=%.6X gwid=%.6X", b->netid, b->gwid);
    } else {
        LOG(LOG_INFO, "Using beacon: enable=false");
        if (b->enable && b->frequencies == 0)
            LOG(LOG_WARNING, "Beacons are enabled with \"beacon_freq_nb\" 0: no beacon is sent");
    }
    string_vector *lists[] = {&c->config->api.uplink, &c->config->api.downlink, &c->config->api.control};
    static const char *const defaults[] = {CONFIG_DEFAULT_UPLINK, CONFIG_DEFAULT_DOWNLINK, CONFIG_DEFAULT_CONTROL};
    static const char *const names[] = {"uplink", "downlink", "control"};
    for (int k = 0; k < 3; k++) {
        // A list with one configured endpoint is left as it is; the default does not join it.
        if (lists[k]->count == 0 && !util_vector_append_string(lists[k], defaults[k])) {
            LOG(LOG_ERR, "Failed to allocate endpoint: %s", strerror(errno));
            return -1;
        }
        for (size_t i = 0; i < lists[k]->count; i++)
            LOG(LOG_INFO, "Using api: %s=\"%s\"", names[k], lists[k]->items[i]);
    }
    return 0;
}

/* ---- clone ---- */

int config_init_clone(core *c)
{
    // The back-end's part comes first, so that a failure of the second allocation has just this
    // one to undo.
    core_config *cc = core_alloc_clone_configuration();
    if (!cc) {
        LOG(LOG_ERR, "Failed to allocate clone core configuration: %s", strerror(errno));
        return -1;
    }
    config *clone = (config *)calloc(1, sizeof(*clone));
    if (!clone) {
        LOG(LOG_ERR, "Failed to allocate clone configuration: %s", strerror(errno));
        core_free_clone_configuration(cc);
        return -1;
    }
    clone->core = cc;
    c->cloneconfig = clone;
    // Runs after c->cloneconfig is set, since the reset returns at once without a clone. It copies
    // from c->config, which must be loaded by now.
    config_reset_clone(c);
    c->commit_pending = false;
    return 0;
}

void config_reset_clone(core *c)
{
    std::lock_guard<std::recursive_mutex> lock(config_lock);
    if (!c->cloneconfig)
        return;
    // The structure copy below overwrites the core pointer too. The clone's own one is kept aside
    // and put back, otherwise edits to the clone would reach the active core configuration and the
    // clone's own memory would be lost.
    core_config *own = c->cloneconfig->core;
    /* The endpoint lists and the file list are shared with the active record. */
    *c->cloneconfig = *c->config;
    core_copy_clone_configuration(own, c->config->core);
    c->cloneconfig->core = own;
    // Clone and active record are equal again, so there is nothing left to commit.
    c->config_changed = false;
}

void config_destroy(config *cfg)
{
    if (!cfg)
        return;
    // For full records such as those from config_init, not for the clone: its lists are shared
    // with the active record and would be freed twice. The back-end's part is released through the
    // record, so it must go before the record itself.
    core_free_configuration(cfg);
    util_vector_free(&cfg->api.control);
    util_vector_free(&cfg->api.downlink);
    util_vector_free(&cfg->api.uplink);
    free(cfg);
}

void config_free(core *c)
{
    if (!c)
        return;
    // The commit thread reads the active record when it applies a change, so it must have ended
    // before the record goes. A thread asleep in an open window is waited for.
    config_join_commit();
    config_destroy(c->config);
    c->config = NULL;
}

void config_free_clone(core *c)
{
    if (!c || !c->cloneconfig)
        return;
    config_join_commit();
    // Frees just the two blocks that config_init_clone allocated. The lists belong to the active
    // record and are freed with it.
    core_free_clone_configuration(c->cloneconfig->core);
    free(c->cloneconfig);
    c->cloneconfig = NULL;
}

/* ---- editors ---- */

void config_backup_clone(core *c, config_clone_backup *backup)
{
    // The structure copy still points at the clone's own core, so the contents of that core are
    // copied separately into backup->core. One of the two keep functions below must follow, as
    // they release that copy.
    backup->record = *c->cloneconfig;
    backup->core = core_alloc_clone_configuration();
    if (backup->core)
        core_copy_clone_configuration(backup->core, c->cloneconfig->core);
    backup->changed = c->config_changed;
}

int config_keep_clone_if_startable(core *c, const config_clone_backup *backup)
{
    int r = 0;
    // Returns 0 when the edit is kept and 1 when it is refused. A refusal puts back the contents
    // of the core part, the record and the changed flag, while the clone keeps its own core block,
    // so pointers to it stay valid.
    if (core_check_configuration(c, c->cloneconfig) != 0) {
        LOG(LOG_ERR, "The radio would not start with this configuration: change refused");
        core_config *own = c->cloneconfig->core;
        if (backup->core)
            core_copy_clone_configuration(own, backup->core);
        *c->cloneconfig = backup->record;
        c->cloneconfig->core = own;
        c->config_changed = backup->changed;
        r = 1;
    }
    // The backup is used up on both paths, so a caller must not hand it in a second time.
    core_free_clone_configuration(backup->core);
    return r;
}

int config_keep_plan(core *c, const config_clone_backup *backup, bool changed, bool *start_commit)
{
    *start_commit = false;
    // config_keep_clone_if_startable, which normally releases the backup, is not reached on this
    // path, so it is released here.
    if (!changed) {
        core_free_clone_configuration(backup->core);
        LOG(LOG_INFO, "No change in channel plan, nothing to do");
        return 0;
    }
    /* A plan the radio would not start with is not kept, so that it is never committed. */
    if (config_keep_clone_if_startable(c, backup) != 0)
        return 1;
    LOG(LOG_INFO, "Channel plan updated");
    // A window is already open and its thread applies the clone as it stands at the end, so this
    // change goes along with it and no second thread is asked for.
    if (c->commit_pending)
        return 0;
    // Set before the caller starts the thread, so that a second plan arriving in between joins
    // this window.
    c->commit_pending = true;
    *start_commit = true;
    return 0;
}

bool config_beacon_power_valid(double dbm)
{
    // Judged after cutting the fraction: 127.9 counts as 127 and passes, 128 does not, and -128.9
    // counts as -128 and passes. NaN fails both comparisons.
    return trunc(dbm) >= INT8_MIN && trunc(dbm) <= INT8_MAX;
}

bool config_check_beacon(const beacon_config *b, size_t coordinates)
{
    bool valid = true;
    // A disabled beacon is not looked at further. For an enabled one the checks do not stop at the
    // first error, so that one log shows what has to be corrected.
    if (!b->enable)
        return true;
    /* Enabled beacons on no frequency would be written, and the next start would quietly send none. */
    if (b->frequencies == 0) {
        LOG(LOG_ERR, "Invalid number of beacon frequencies: 0");
        valid = false;
    }
    // Bandwidth and period are optional in an edit; without their has_ flag config_edit_beacons
    // ignores them, so their values do not matter here.
    if (b->has_bandwidth && b->bandwidth != 125000 && b->bandwidth != 500000) {
        LOG(LOG_ERR, "Invalid beacon bandwidth: %u", b->bandwidth);
        valid = false;
    }
    uint32_t sf = b->spreading_factor;
    if (sf != 8 && sf != 9 && sf != 10 && sf != 12) {
        LOG(LOG_ERR, "Invalid beacon spreading factor: %u", sf);
        valid = false;
    }
    if (b->has_period && b->period > 0 && b->period < CONFIG_BEACON_PERIOD_MIN) {
        LOG(LOG_ERR, "Invalid configuration for beacon period, must be >= 6s");
        valid = false;
    }
    // The count given by the caller is tested here, while the loop below runs over
    // b->coordinate_count, the entries held in the record.
    if (coordinates > BEACON_COORDINATES_MAX) {
        LOG(LOG_ERR, "Invalid number of beacon coordinates: %zu", coordinates);
        valid = false;
    }
    for (uint32_t i = 0; i < b->coordinate_count; i++) {
        // Written as "not inside the range" so that NaN is refused as well: a test for above 90 or
        // below -90 would let it through.
        if (!(b->coordinates[i].latitude <= 90 && b->coordinates[i].latitude >= -90)) {
            LOG(LOG_ERR, "Invalid latitude: %.10g", b->coordinates[i].latitude);
            valid = false;
        }
        if (!(b->coordinates[i].longitude <= 180 && b->coordinates[i].longitude >= -180)) {
            LOG(LOG_ERR, "Invalid longitude: %.10g", b->coordinates[i].longitude);
            valid = false;
        }
    }
    return valid;
}

static void config_update_double(core *c, const char *path, double *field, double value)
{
    // Exact comparison: the slightest difference counts as a change. The message is logged before
    // the field is overwritten, while the old value is still there.
    if (*field != value) {
        LOG(LOG_INFO, "Updating configuration parameter: %s: %f -> %f", path, *field, value);
        *field = value;
        c->config_changed = true;
    }
}

static int config_edit_beacons(core *c, const beacon_config &nb)
{
    beacon_config *b = &c->cloneconfig->beacon;
    // Off before and off after: the other fields of the request are not taken over, as they have
    // no effect while beacons are off.
    if (nb.enable == b->enable && !nb.enable) {
        LOG(LOG_INFO, "No change in beacon plan, nothing to do");
        return 0;
    }
    // config_changed serves here as the answer to "did this edit change anything", so it is
    // cleared and the earlier state kept aside. While it is cleared the configuration lock must be
    // held, or a commit window could end without seeing an earlier edit.
    bool before = c->config_changed;
    c->config_changed = false;
    config_update_unsigned(c, "core->cloneconfig->beacon.enable", &b->enable, nb.enable);
    // Switching off touches no other field, so frequency, period and coordinates stay in the clone
    // and are still written. The flag can be set outright: the case of no change has returned
    // above.
    if (!nb.enable) {
        LOG(LOG_INFO, "Beacon plan updated");
        c->config_changed = true;
        return 0;
    }
    config_update_unsigned(c, "core->cloneconfig->beacon.frequency", &b->frequency, nb.frequency);
    if (b->frequencies != nb.frequencies) {
        LOG(LOG_INFO, "Updating configuration parameter: %s: %zu -> %zu", "core->cloneconfig->beacon.frequencies",
            (size_t)b->frequencies, (size_t)nb.frequencies);
        b->frequencies = nb.frequencies;
        c->config_changed = true;
    }
    config_update_unsigned(c, "core->cloneconfig->beacon.frequency_step", &b->frequency_step, nb.frequency_step);
    config_update_unsigned(c, "core->cloneconfig->beacon.spreading_factor", &b->spreading_factor,
                           nb.spreading_factor);
    // Fields the request does not carry keep the clone's values.
    if (nb.has_bandwidth)
        config_update_unsigned(c, "core->cloneconfig->beacon.bandwidth", &b->bandwidth, nb.bandwidth);
    if (nb.has_power)
        config_update_signed(c, "core->cloneconfig->beacon.power", &b->power, nb.power);
    if (nb.has_period)
        config_update_unsigned(c, "core->cloneconfig->beacon.period", &b->period, nb.period);
    // A shorter list leaves old entries behind the new count; they are neither written nor
    // compared. A longer one has its new slots filled by the loop below.
    if (b->coordinate_count != nb.coordinate_count) {
        b->coordinate_count = nb.coordinate_count;
        c->config_changed = true;
    }
    char path[CONFIG_PATH_SIZE];
    for (uint32_t i = 0; i < nb.coordinate_count && i < BEACON_COORDINATES_MAX; i++) {
        snprintf(path, sizeof(path), "core->cloneconfig->beacon.coordinates[%u].latitude", i);
        config_update_double(c, path, &b->coordinates[i].latitude, nb.coordinates[i].latitude);
        snprintf(path, sizeof(path), "core->cloneconfig->beacon.coordinates[%u].longitude", i);
        config_update_double(c, path, &b->coordinates[i].longitude, nb.coordinates[i].longitude);
        LOG(LOG_DEBUG, "beacon %u coordinates {%.6f;%.6f}\n", i, b->coordinates[i].latitude,
            b->coordinates[i].longitude);
    }
    // The gwid is not part of this update: the clone keeps its own, and config_build_document
    // writes it beside the new netid.
    config_update_unsigned(c, "core->cloneconfig->beacon.has_netid", &b->has_netid, nb.has_netid);
    config_update_unsigned(c, "core->cloneconfig->beacon.netid", &b->netid, nb.netid);
    if (c->config_changed)
        LOG(LOG_INFO, "Beacon plan updated");
    else
        LOG(LOG_INFO, "No change in beacon plan, nothing to do");
    // Merges in the earlier state. With a channel change already waiting and no beacon change, the
    // log says "No change" while the flag returns to true, so the channel change is still
    // committed.
    c->config_changed = c->config_changed || before;
    return 0;
}

int config_update_beacons(core *c, beacon_config nb)
{
    return config_checked_edit(c, [&] { return config_edit_beacons(c, nb); });
}

/* ---- commit ---- */

/* The end of a commit window, decided in one hold of the lock: the editors run under that lock
 * and clear config_changed for the time of an edit, so a flag read after the lock is let go may
 * catch an edit half-way and leave a rewritten first file with the daemon running on the old
 * configuration. True when the daemon must stop. */
bool config_end_window(core *c, unsigned window, bool ran_out)
{
    std::lock_guard<std::recursive_mutex> lock(config_lock);
    if (window != config_window.load()) {
        /* Closed by apply_configuration or abort_configuration, which did
         * what had to be done (a later window may be open already). */
        if (!c->config_changed)
            LOG(LOG_INFO, "Configuration not updated. Continuing..");
        return false;
    }
    // Applies only after the full wait, with the daemon running and the commit still pending.
    // config_apply leaves config_changed set when it succeeds and clears it through
    // config_reset_clone when it fails.
    if (ran_out && c->running && c->commit_pending) {
        config_apply_if_changed(c);
        c->commit_pending = false;
    }
    // So after a successful write this returns true and the daemon stops; after a failed one the
    // flag is down and it continues on the old configuration.
    if (c->config_changed)
        return true;
    LOG(LOG_INFO, "Configuration not updated. Continuing..");
    return false;
}

static void *config_commit_thread(void *arg)
{
    core *c = (core *)arg;
    // Needs no lock: config_start_commit writes the number before it creates the thread, and joins
    // the previous thread before writing it again.
    unsigned window = config_thread_window;
    /* The window is measured from when the daemon answers; a plan sent while
     * the daemon was still starting waits for it rather than being dropped. */
    int waits = 0;
    while (waits < CONFIG_COMMIT_WAITS && c->commit_pending && window == config_window.load() &&
           api_is_running(c)) {
        // Sleeps in short steps so that a closed window or a stopping API is noticed within one
        // step. Steps during which the daemon is not yet running are not counted.
        util_sleep_ms(CONFIG_COMMIT_WAIT_MS);
        if (c->running)
            waits++;
    }
    // The lock is already released when daemon_stop is called, so stopping does not hold up others
    // waiting for it.
    if (config_end_window(c, window, waits >= CONFIG_COMMIT_WAITS))
        daemon_stop();
    return NULL;
}

void config_close_window(core *c)
{
    std::lock_guard<std::recursive_mutex> lock(config_lock);
    // Both changes are made in one hold of the lock, so config_end_window sees the window either
    // open or closed. If the thread serves window 4, the number becomes 5, and it leaves without
    // applying anything.
    c->commit_pending = false;
    config_window++;
}

unsigned config_current_window(void)
{
    return config_window.load();
}

void config_join_commit(void)
{
    // Only the caller that turns the flag from true to false joins; others return at once. A
    // failed exchange writes the value it found into started, hence the local variable. The lock
    // must not be held here, because the thread takes it in config_end_window before it can end.
    bool started = true;
    if (config_commit_started.compare_exchange_strong(started, false))
        pthread_join(config_commit_handle, NULL);
}

int config_start_commit(core *c)
{
    /* A finished earlier window is reaped before a new one opens. */
    config_join_commit();
    c->commit_pending = true;
    // Stored before the thread exists, as the thread reads it first thing.
    config_thread_window = config_window.load();
    if (pthread_create(&config_commit_handle, NULL, config_commit_thread, c) != 0) {
        LOG(LOG_ERR, "Failed to start cloneconfig application thread");
        LOG(LOG_ERR, "Failed to request cloneconfig application");
        // Taken back so that a later plan can open a window; left set, config_keep_plan would wait
        // for a thread that does not exist. The edits stay in the clone.
        c->commit_pending = false;
        return -1;
    }
    // Set only after the thread was created, so that a join never uses a handle without a thread.
    config_commit_started = true;
    return 0;
}

int config_apply_if_changed(core *c)
{
    std::lock_guard<std::recursive_mutex> lock(config_lock);
    // Nothing to do returns 0, like a successful write; a caller that must tell them apart has to
    // look at config_changed.
    if (!c->config_changed) {
        LOG(LOG_INFO, "No change in configuration, nothing to do");
        return 0;
    }
    return config_apply(c);
}

/* Writes data to a temporary file beside path, syncs it and renames it over
 * path, so that a crash leaves either the old or the new file, and a link
 * planted at path is replaced rather than followed. */
static int config_write_atomic(const char *path, const char *data, size_t size)
{
    std::string tmp = std::string(path) + ".XXXXXX";
    // dirname may change the string it is given and return a pointer into it, so it works on a
    // copy that lives as long as dir is used.
    std::string dir_copy(path);
    const char *dir = dirname(&dir_copy[0]);
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        LOG(LOG_ERR, "Failed to create temporary file for %s: %s", path, strerror(errno));
        return -1;
    }
    struct stat st;
    // mkostemp creates the file readable by its owner alone, so the mode of the file being
    // replaced is carried over. A new file, or one that takes the place of a link, gets 0644.
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode))
        fchmod(fd, st.st_mode & 07777);
    else
        fchmod(fd, 0644);
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from where it stopped; a call
    // interrupted by a signal is repeated.
    while (done < size) {
        ssize_t w = write(fd, data + done, size - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += (size_t)w;
    }
    // The data must reach the disk before the rename: otherwise a crash could leave the new name
    // on a file whose contents were never written. On failure the file at path is untouched.
    if (done != size || fsync(fd) < 0) {
        LOG(LOG_ERR, "Failed to write %s: %s", tmp.c_str(), strerror(errno));
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    close(fd);
    if (rename(tmp.c_str(), path) < 0) {
        LOG(LOG_ERR, "Failed to replace %s: %s", path, strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    // Syncing the directory makes the rename itself last through a crash. Its failure is not
    // reported, since the new file is already in place.
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

int config_copy_file(const char *source, const char *destination)
{
    std::string data;
    if (!config_read_file(source, true, &data))
        return -1;
    // The contents pass through memory, so the size limit applies to copies too. A link at the
    // source is followed, one at the destination is replaced.
    return config_write_atomic(destination, data.data(), data.size());
}

void config_build_document(const config *clone, config_json &doc)
{
    // Works on the document parsed from the existing file, so gateway keys not named below keep
    // their values.
    core_write_configuration(clone->core, doc);

    const beacon_config *b = &clone->beacon;
    // Creates the object if it is missing. If the file holds another type there, the assignments
    // throw, and config_apply catches that.
    config_json &gw = doc["gateway_conf"];
    gw["beacon_enable"] = b->enable;
    gw["beacon_period"] = b->period;
    gw["beacon_freq_hz"] = b->frequency;
    gw["beacon_freq_nb"] = b->frequencies;
    gw["beacon_freq_step"] = b->frequency_step;
    gw["beacon_datarate"] = b->spreading_factor;
    gw["beacon_bw_hz"] = b->bandwidth;
    gw["beacon_power"] = b->power;
    // Built anew and assigned whole, so coordinates removed from the clone vanish from the file as
    // well.
    config_json info = config_json::array();
    for (uint32_t i = 0; i < b->coordinate_count && i < BEACON_COORDINATES_MAX; i++) {
        LOG(LOG_DEBUG, "add coordinate {%.4f;%.4f}", b->coordinates[i].latitude, b->coordinates[i].longitude);
        info.push_back({{"latitude", b->coordinates[i].latitude}, {"longitude", b->coordinates[i].longitude}});
    }
    /* The NetID element carries the gwid too: both are read back only from
     * this element, and a commit must not drop either. */
    if (b->has_netid) {
        char netid[16], gwid[16];
        // Strings in the array are read back as hexadecimal, so they are written that way: 26
        // becomes "1A" and returns as 26. Eight digits and the terminator are the most needed.
        snprintf(netid, sizeof(netid), "%X", b->netid);
        snprintf(gwid, sizeof(gwid), "%X", b->gwid);
        info.push_back({{"netid", netid}, {"gwid", gwid}});
    }
    gw["beacon_infodesc"] = info;
}

int config_apply(core *c)
{
    std::lock_guard<std::recursive_mutex> lock(config_lock);
    LOG(LOG_INFO, "Applying configuration...");
    const string_vector *files = core_configuration_files(c->config->core);
    // Starts as failure, so that a jump to the end reports -1 unless the last step is reached.
    // These variables stand before the first goto because C++ does not allow a jump past an
    // initialisation into its scope.
    int result = -1;
    config *scratch = NULL;
    std::string text;
    config_json doc;
    if (files->count == 0) {
        LOG(LOG_ERR, "Failed to generate the new configuration");
        goto fail;
    }
    // The live file is a working copy of the first file. It is read back without following a link,
    // since the copy has just put a regular file there.
    if (config_copy_file(files->items[0], CONFIG_LIVE_FILE) < 0 || !config_read_file(CONFIG_LIVE_FILE, false, &text)) {
        LOG(LOG_ERR, "Failed to generate the new configuration");
        goto fail;
    }
    /* Comments are allowed in every configuration file, the first one too;
     * the rewritten file keeps the values, not the comments. */
    if (!config_parse_text(CONFIG_LIVE_FILE, text, true, &doc)) {
        LOG(LOG_ERR, "Failed to generate the new configuration");
        goto fail;
    }
    // The library reports by exception a member of unexpected type or a string that is not valid
    // UTF-8. Nothing has been written at that point except the plain copy.
    try {
        config_build_document(c->cloneconfig, doc);
        text = doc.dump(4);
        text.push_back('\n');
    } catch (...) {
        LOG(LOG_DEBUG, "Error to set channel config");
        LOG(LOG_ERR, "Failed to generate the new configuration");
        goto fail;
    }
    if (config_write_atomic(CONFIG_LIVE_FILE, text.data(), text.size()) < 0) {
        LOG(LOG_ERR, "Failed to generate the new configuration");
        goto fail;
    }
    /* The check reads the new file into a scratch record: the running
     * daemon's configuration stays as it is whatever the file holds. */
    scratch = config_init();
    if (!scratch || config_parse_file_into(c, scratch, CONFIG_LIVE_FILE) < 0) {
        LOG(LOG_ERR, "Failed to parse the new configuration file");
        goto fail;
    }
    /* What the restart will read: the new first file, then the others in order, checked by the
     * back-end as its start checks them. A file radiod could not start with is never written. */
    for (size_t i = 1; i < files->count; i++) {
        if (config_parse_file_into(c, scratch, files->items[i]) < 0) {
            LOG(LOG_ERR, "Failed to parse the new configuration file");
            goto fail;
        }
    }
    // Checks the merged result of the files, since a later file may override values of the first
    // and only the combination is what the start sees.
    if (core_check_configuration(c, scratch) < 0) {
        LOG(LOG_ERR, "The radio would not start with the new configuration: %s left unchanged", files->items[0]);
        goto fail;
    }
    {
        /* A first file reached through a link is replaced where it really lives. */
        char *target = realpath(files->items[0], NULL);
        // Writes the same text that was parsed and checked above. If the path cannot be resolved,
        // the listed name is used.
        int written = config_write_atomic(target ? target : files->items[0], text.data(), text.size());
        free(target);
        if (written < 0)
            goto fail;
    }
    result = 0;
fail:
    // scratch is still NULL after an early jump, which config_destroy accepts.
    config_destroy(scratch);
    // A failed commit drops the pending edits: the clone becomes a copy of the active record again
    // and config_changed is cleared, so the same rejected change is not tried once more.
    if (result < 0)
        config_reset_clone(c);
    return result;
}
