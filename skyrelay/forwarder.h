// The Forwarder: the service that joins the radio API client, the uplink filter, the uplink
// backlog and the network-server client. Its uplink worker takes every message of the radio
// daemon, its downlink worker every downlink of the network server, and its backlog worker feeds
// stored uplinks to the network server in batches paced by the acknowledgements.
#pragma once

#include "message.h"
#include "service.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

class API;
class Configuration;
class Database;
class Filter;
class GWMP;

class Forwarder : public service::Service {
public:
    Forwarder(const Configuration& configuration, API& api, Filter& filter, Database& database, GWMP& gwmp);
    ~Forwarder() override;

    // Most messages one pass of the uplink worker takes from the subscription, and so most
    // uplinks stored in one transaction.
    static constexpr std::size_t uplink_batch_limit = 500;

    bool start() override;

    bool uplink_worker();
    bool downlink_worker();
    bool backlog_worker();

    // Pacing: an acknowledged uplink datagram doubles the batch (up to the message limit) and
    // halves the pause (down to the cooldown); a lost one does the reverse (down to one message,
    // up to the acknowledgement time-out).
    void on_ack();
    void on_timeout();

    uint32_t batch_size() const { return batch.load(); }
    int64_t pause_ms() const { return pause.load(); }

private:
    // Logs, filters and dispatches one received message; an uplink bound for the backlog is
    // appended to `batch`. False when the worker is to end.
    bool dispatch(message::uplink::Variant& received, std::vector<message::uplink::Variant>& batch);
    // One uplink to the network server at once; false when the worker is to end.
    bool send_directly(const message::uplink::Variant& uplink);

    const Configuration* configuration;
    API* api;
    Filter* filter;
    Database* database;
    GWMP* gwmp;
    std::atomic<uint32_t> batch;
    std::atomic<int64_t> pause;  // milliseconds
    bool storing_refused = false;  // uplink worker only: the last push failed
};
