/*
 * Binds ZeroMQ sockets at the endpoints radiod serves and moves serialized protobuf containers
 * through them. The caller's thread publishes and reads subscriptions on one socket and collects
 * downlinks from another, while a thread of its own answers remote calls on a third. ZeroMQ
 * sockets are not thread-safe, so publish and wait_subscriber, which share a socket, must not run
 * at the same time. The two threads meet in the statistics, guarded by the mutex, and in two
 * atomics.
 */
#include "fake_radiod.h"

#include "protos/control-rpc.pb.h"

#include <stdexcept>
#include <zmq.h>

namespace {

void* bind_socket(void* context, int type, const char* endpoint)
{
    void* socket = zmq_socket(context, type);
    if (!socket)
        throw std::runtime_error("zmq_socket failed");
    // With no linger, unsent messages are dropped at close instead of holding up zmq_ctx_term.
    int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    // Set before the bind, since ZeroMQ applies the marks to later binds; a publisher at its mark
    // silently drops messages, so a burst needs the room.
    int hwm = 1000000;
    zmq_setsockopt(socket, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(socket, ZMQ_RCVHWM, &hwm, sizeof hwm);
    if (zmq_bind(socket, endpoint) != 0)
        throw std::runtime_error(std::string("zmq_bind failed: ") + endpoint + ": " + zmq_strerror(zmq_errno()));
    return socket;
}

// False covers a time-out as well as an error, and `bytes` then stays as it was.
bool receive(void* socket, std::string& bytes, int timeout_ms)
{
    zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, timeout_ms) <= 0)
        return false;
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, socket, 0) < 0) {
        zmq_msg_close(&msg);
        return false;
    }
    bytes.assign((const char*)zmq_msg_data(&msg), zmq_msg_size(&msg));
    zmq_msg_close(&msg);
    return true;
}

}  // namespace

FakeRadiod::FakeRadiod(bool with_control)
{
    context = zmq_ctx_new();
    // XPUB instead of PUB, because it hands subscriptions to the application, which
    // wait_subscriber reads.
    uplink = bind_socket(context, ZMQ_XPUB, uplink_endpoint);
    downlink = bind_socket(context, ZMQ_PULL, downlink_endpoint);
    if (with_control) {
        control = bind_socket(context, ZMQ_REP, control_endpoint);
        control_thread = std::thread([this] { serve_control(); });
    }
}

FakeRadiod::~FakeRadiod()
{
    // The thread must be gone before its socket is closed here; its 100 ms poll bounds the join.
    stopping = true;
    if (control_thread.joinable())
        control_thread.join();
    if (control)
        zmq_close(control);
    zmq_close(downlink);
    zmq_close(uplink);
    zmq_ctx_term(context);
}

bool FakeRadiod::wait_subscriber(std::chrono::milliseconds timeout)
{
    std::string message;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A subscription arrives as byte 1 followed by the topic, an unsubscription as byte 0.
        // Reading consumes it, so a second call waits for another one.
        if (receive(uplink, message, 100) && !message.empty() && message[0] == 1)
            return true;
    }
    return false;
}

bool FakeRadiod::publish(const proto::uplink::Container& container)
{
    std::string bytes;
    if (!container.SerializeToString(&bytes))
        return false;
    // True means queued in full, not that a subscriber got it.
    return zmq_send(uplink, bytes.data(), bytes.size(), 0) == (int)bytes.size();
}

std::optional<proto::downlink::Container> FakeRadiod::receive_downlink(std::chrono::milliseconds timeout)
{
    std::string bytes;
    if (!receive(downlink, bytes, (int)timeout.count()))
        return std::nullopt;
    proto::downlink::Container container;
    if (!container.ParseFromString(bytes))
        return std::nullopt;
    return container;
}

void FakeRadiod::set_statistics(std::optional<proto::statistic::Reply> reply)
{
    std::lock_guard<std::mutex> lock(mutex);
    statistics = std::move(reply);
}

void FakeRadiod::serve_control()
{
    while (!stopping) {
        std::string bytes;
        if (!receive(control, bytes, 100))
            continue;
        proto::control::Request request;
        proto::control::Reply reply;
        // Each request taken needs an answer, even a malformed one, because a REP socket cannot
        // receive again before it has sent.
        reply.set_status(proto::control::Reply::BAD_REQUEST);
        if (request.ParseFromString(bytes) && request.service() == "get_statistics") {
            requests++;
            // Held while the reply is filled, released before the send.
            std::lock_guard<std::mutex> lock(mutex);
            if (statistics) {
                reply.set_status(proto::control::Reply::OK);
                reply.set_protobuf(statistics->SerializeAsString());
            } else {
                reply.set_status(proto::control::Reply::FAILED);
            }
        }
        std::string answer = reply.SerializeAsString();
        zmq_send(control, answer.data(), answer.size(), 0);
    }
}

proto::uplink::Container lora_uplink(uint32_t message_id, const std::string& payload)
{
    proto::uplink::Container container;
    auto* lora = container.mutable_lora();
    lora->set_message_id(message_id);
    auto* data = lora->mutable_data();
    data->set_payload(payload);
    data->set_frequency(868100000);
    data->set_crc(proto::uplink::CRC_OK);
    data->set_bandwidth(proto::lora::BW_125K);
    data->set_spreading_factor(proto::lora::SF_7);
    data->set_coding_rate(proto::lora::CR_4_5);
    auto* radio = lora->add_radios();
    radio->set_radio_id(0);
    auto* demodulator = radio->mutable_demodulator();
    // The message id doubles as the counter, so each uplink gets its own.
    demodulator->set_counter(message_id);
    demodulator->set_rssi(-80.0f);
    demodulator->mutable_snr()->set_snr(9.5f);
    return container;
}

proto::uplink::Container transmission_event(uint32_t message_id, uint32_t status, std::optional<float> power)
{
    proto::uplink::Container container;
    auto* transmission = container.mutable_event()->mutable_transmission();
    transmission->set_message_id(message_id);
    transmission->set_transmission_id(0);
    transmission->set_status((proto::event::Transmission::Status)status);
    if (power)
        transmission->set_power(*power);
    return container;
}
