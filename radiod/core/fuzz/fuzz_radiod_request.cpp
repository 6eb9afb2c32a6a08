/* One request of the remote-call socket, answered as the remote-call thread answers it: the
 * envelope and the service's payload unpacked, the service run against the core, the reply
 * packed. The reply must unpack as a reply envelope. A request that edited the clone is followed by
 * apply_configuration, as a client ends its edits, so that the commit rewrites and reads back a
 * file with the request's values. After each request the core is brought back to its start (window closed, clone reset, log level lowered, first file rewritten), so that
 * every input replays alone. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "api.h"
#include "config.h"
#include "fuzz_core.h"

#include "protos/control-rpc.pb-c.h"

static core *fuzz_request_core;
static std::string fuzz_request_dir;
static std::string fuzz_request_file;

static void fuzz_request_cleanup(void)
{
    unlink(fuzz_request_file.c_str());
    rmdir(fuzz_request_dir.c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* A commit writes beside the first file: it lives in a directory of its own. */
    char dir[] = "/tmp/fuzz-radiod-request.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        abort();
    }
    fuzz_request_dir = dir;
    fuzz_request_file = fuzz_request_dir + "/radiod.json";
    fuzz_request_core = fuzz_core_new(fuzz_request_file);
    atexit(fuzz_request_cleanup);
    return 0;
}

/* Answers one request; true when the daemon would stop after answering. */
static bool fuzz_request_answer(core *c, const uint8_t *data, size_t size)
{
    uint8_t *reply = NULL;
    size_t reply_size = 0;
    bool stop = api_handle_request(c, data, size, &reply, &reply_size);
    Proto__Control__Reply *answer = proto__control__reply__unpack(NULL, reply_size, reply);
    if (!answer) {
        fprintf(stderr, "fuzz: the reply of %zu bytes is no reply envelope\n", reply_size);
        abort();
    }
    proto__control__reply__free_unpacked(answer, NULL);
    free(reply);
    return stop;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* service: "apply_configuration" */
    static const uint8_t apply[] = {0x0a, 0x13, 'a', 'p', 'p', 'l', 'y', '_', 'c', 'o', 'n',
                                    'f',  'i',  'g', 'u', 'r', 'a', 't', 'i', 'o', 'n'};
    core *c = fuzz_request_core;
    bool stop = fuzz_request_answer(c, data, size);
    if (c->config_changed && !stop)
        stop = fuzz_request_answer(c, apply, sizeof(apply));

    config_close_window(c);
    config_join_commit();
    config_reset_clone(c);
    util_set_log_level(LOG_EMERG);
    if (stop)
        fuzz_core_write_configuration(fuzz_request_file);
    return 0;
}
