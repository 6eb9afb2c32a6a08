/* Helpers of the core's tests: a core built by the receive-nothing back-end, and message capture. */
#ifndef RADIOD_TEST_CORE_H
#define RADIOD_TEST_CORE_H

#include <gtest/gtest.h>
#include <zmq.h>

#include <string>
#include <vector>

#include "api.h"
#include "config.h"
#include "core.h"

#include "protos/uplink-container.pb-c.h"

/* A core with its configuration active and its clone taken, no thread started. */
inline core *test_core_new(const std::string &file)
{
    string_vector files;
    util_vector_init(&files);
    util_vector_append_string(&files, file.c_str());
    core *c = core_init(&files, NULL, 0x1A2B3C4D);
    util_vector_free(&files);
    if (!c)
        return NULL;
    if (config_activate(c) < 0 || config_init_clone(c) < 0) {
        core_free(c);
        return NULL;
    }
    return c;
}

/* Publishes the core's uplinks on an in-process socket that a SUB socket reads. */
struct test_capture {
    void *sub = nullptr;

    explicit test_capture(core *c, const char *endpoint = "inproc://test-uplink")
    {
        void *pub = api_socket_new(c->api->context, ZMQ_PUB);
        EXPECT_EQ(zmq_bind(pub, endpoint), 0);
        c->api->sockets[API_SOCKET_UPLINK] = pub;
        c->api->running = true;
        sub = zmq_socket(c->api->context, ZMQ_SUB);
        int timeout = 500;
        zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
        int linger = 0;
        zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
        EXPECT_EQ(zmq_connect(sub, endpoint), 0);
    }
    ~test_capture() { zmq_close(sub); }

    /* Next container published, or null after the time-out. The caller frees it. */
    Proto__Uplink__Container *next()
    {
        zmq_msg_t m;
        zmq_msg_init(&m);
        if (zmq_msg_recv(&m, sub, 0) < 0) {
            zmq_msg_close(&m);
            return nullptr;
        }
        Proto__Uplink__Container *c =
            proto__uplink__container__unpack(NULL, zmq_msg_size(&m), (const uint8_t *)zmq_msg_data(&m));
        zmq_msg_close(&m);
        return c;
    }
};

#endif
