// A stand-in for radiod's three endpoints, built with the plain-function binding as radiod is:
// a publisher of uplink containers, a pull socket for downlinks and a reply socket for remote
// calls.
#pragma once

#include "protos/control-rpc.pb-c.h"
#include "protos/control-statistic.pb-c.h"
#include "protos/downlink-container.pb-c.h"
#include "protos/uplink-container.pb-c.h"

#include <zmq.h>

#include <string>

class RadiodStub {
public:
    RadiodStub(const std::string& uplink = "ipc:///var/run/lora/uplink",
               const std::string& downlink = "ipc:///var/run/lora/downlink",
               const std::string& control = "ipc:///var/run/lora/radiod")
    {
        context = zmq_ctx_new();
        publisher = open(ZMQ_PUB, uplink);
        puller = open(ZMQ_PULL, downlink);
        replier = open(ZMQ_REP, control);
    }
    ~RadiodStub()
    {
        zmq_close(replier);
        zmq_close(puller);
        zmq_close(publisher);
        zmq_ctx_term(context);
    }
    RadiodStub(const RadiodStub&) = delete;
    RadiodStub& operator=(const RadiodStub&) = delete;

    void publish(const std::string& bytes) { zmq_send(publisher, bytes.data(), bytes.size(), 0); }

    void publish(const Proto__Uplink__Container& container)
    {
        std::string bytes(proto__uplink__container__get_packed_size(&container), '\0');
        proto__uplink__container__pack(&container, reinterpret_cast<uint8_t*>(&bytes[0]));
        publish(bytes);
    }

    // The next message on the downlink socket, waiting at most `ms`; empty on time-out.
    std::string pull(int ms = 2000) { return receive(puller, ms); }

    // The next remote-call request, waiting at most `ms`.
    std::string request(int ms = 2000) { return receive(replier, ms); }
    void reply(const std::string& bytes) { zmq_send(replier, bytes.data(), bytes.size(), 0); }

    void* context = nullptr;
    void* publisher = nullptr;
    void* puller = nullptr;
    void* replier = nullptr;

private:
    void* open(int type, const std::string& endpoint)
    {
        void* s = zmq_socket(context, type);
        int zero = 0;
        zmq_setsockopt(s, ZMQ_LINGER, &zero, sizeof zero);
        zmq_bind(s, endpoint.c_str());
        return s;
    }

    static std::string receive(void* socket, int ms)
    {
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &ms, sizeof ms);
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        std::string bytes;
        if (zmq_msg_recv(&msg, socket, 0) >= 0)
            bytes.assign(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
        zmq_msg_close(&msg);
        return bytes;
    }
};
