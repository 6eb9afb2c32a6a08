// The Forwarder service: uplinks from the radio daemon to the backlog or the network server,
// transmission events to TX_ACK, downlinks from the network server to the radio daemon, and the
// paced drain of the backlog.
#include "forwarder.h"

#include "api.h"
#include "configuration.h"
#include "database.h"
#include "filter.h"
#include "gwmp.h"
#include "logr.h"
#include "message_text.h"

#include <algorithm>
#include <chrono>
#include <syslog.h>

Forwarder::Forwarder(const Configuration& configuration, API& api, Filter& filter, Database& database, GWMP& gwmp)
    : configuration(&configuration),
      api(&api),
      filter(&filter),
      database(&database),
      gwmp(&gwmp),
      batch(std::max<uint32_t>(1, configuration.database_limit_messages)),
      pause(configuration.database_delay_cooldown.count())
{
}

Forwarder::~Forwarder()
{
    shutdown();
}

bool Forwarder::start()
{
    if (!add_worker(&Forwarder::backlog_worker, this))
        return false;
    if (!add_worker(&Forwarder::downlink_worker, this))
        return false;
    if (!add_worker(&Forwarder::uplink_worker, this))
        return false;
    return true;
}

void Forwarder::on_ack()
{
    uint32_t limit = std::max<uint32_t>(1, configuration->database_limit_messages);
    uint32_t size = batch.load();
    batch.store(size > limit / 2 ? limit : size * 2);
    int64_t cooldown = configuration->database_delay_cooldown.count();
    pause.store(std::max<int64_t>(pause.load() / 2, cooldown));
}

void Forwarder::on_timeout()
{
    uint32_t size = batch.load();
    batch.store(size < 2 ? 1 : size / 2);
    int64_t ceiling = std::chrono::duration_cast<std::chrono::milliseconds>(configuration->gwmp_timeout).count();
    int64_t doubled = pause.load() > ceiling / 2 ? ceiling : pause.load() * 2;
    pause.store(std::min<int64_t>(doubled, ceiling));
}

bool Forwarder::uplink_worker()
{
    message::uplink::Variant received;
    if (!api->receive(received)) {
        if (api->running()) {
            logr::error << "Failed to receive uplink message" << std::flush;
            return true;
        }
        return false;
    }
    // What arrived while the last batch was being stored is waiting in the subscription: it is
    // taken now and stored in one transaction. One commit per uplink would bound the backlog to
    // the disk's commit rate, and the subscription would overflow and lose uplinks unseen.
    std::vector<message::uplink::Variant> batch;
    bool go_on = dispatch(received, batch);
    for (std::size_t taken = 1; go_on && taken < uplink_batch_limit && api->receive_queued(received); taken++)
        go_on = dispatch(received, batch);
    if (batch.empty())
        return go_on;
    std::size_t taken = 0;
    if (database->push(batch, &taken)) {
        if (storing_refused) {
            storing_refused = false;
            logr::notice << "Storing uplink messages again" << std::flush;
        }
        return go_on;
    }
    if (!database->running())
        return false;
    if (!database->refusing()) {
        // Only the messages that collide with stored ones were dropped, as the backlog said.
        logr::error << "Failed to insert uplink message" << std::flush;
        return go_on;
    }
    // A full file system costs the backlog its oldest messages, which it drops to store the new
    // ones. Only a file that refuses every store (read-only, failing, or a file system so full
    // that not one row can be deleted) leaves uplinks unstored: they go to the network server at
    // once, unprotected against an outage, as without a backlog.
    if (!storing_refused) {
        storing_refused = true;
        logr::error << "Failed to insert uplink message" << std::flush;
        logr::warning << "Sending uplink messages directly until they can be stored again" << std::flush;
    }
    for (std::size_t i = taken; i < batch.size(); i++) {
        if (!send_directly(batch[i]))
            return false;
    }
    return go_on;
}

bool Forwarder::dispatch(message::uplink::Variant& received, std::vector<message::uplink::Variant>& batch)
{
    // Composing the text costs about as much as storing the uplink; by default it is dropped.
    if (log_enabled(LOG_INFO)) {
        logr::info << "Received uplink message: ";
        message::print_uplink(logr::info, received) << std::flush;
    }
    if (filter->check(received))
        return true;

    if (auto event = std::get_if<message::event::Event>(&received)) {
        auto transmission = std::get_if<message::event::Transmission>(event);
        if (!transmission)
            return true;  // system events are only logged
        if (gwmp->send_tx_ack(*transmission))
            return true;
        if (!gwmp->running())
            return false;
        logr::error << "Failed to send uplink event" << std::flush;
        return true;
    }
    if (configuration->database_enable) {
        batch.push_back(std::move(received));
        return true;
    }
    return send_directly(received);
}

bool Forwarder::send_directly(const message::uplink::Variant& uplink)
{
    if (gwmp->send_uplink(uplink))
        return true;
    if (!gwmp->running())
        return false;
    logr::error << "Failed to send uplink messages" << std::flush;
    return true;
}

bool Forwarder::downlink_worker()
{
    message::downlink::Variant downlink;
    if (!gwmp->receive_downlink(downlink)) {
        if (gwmp->running()) {
            logr::error << "Failed to receive downlink message" << std::flush;
            return true;
        }
        return false;
    }
    logr::info << "Received downlink message: ";
    message::print_downlink(logr::info, downlink) << std::flush;
    if (api->send(downlink))
        return true;
    if (!api->running())
        return false;
    logr::error << "Failed to send downlink message" << std::flush;
    return true;
}

bool Forwarder::backlog_worker()
{
    if (!configuration->database_enable)
        return false;
    // Never more rows than one datagram can carry: the rest would only be read to be left out.
    uint32_t count = std::min(batch.load(), gwmp->max_uplinks_per_datagram());
    std::vector<message::uplink::Variant> fetched;
    // Rows that a full file system could not erase yet are passed over by the backlog itself.
    if (!database->wait_fetch(fetched, (int32_t)std::min<uint32_t>(count, INT32_MAX))) {
        if (!database->running())
            return false;
        logr::error << "Failed to fetch uplink messages" << std::flush;
        return true;
    }
    bool sent = gwmp->send_uplinks(fetched);
    if (!sleep(std::chrono::milliseconds(pause.load())))
        return false;
    if (sent)
        return true;
    if (!gwmp->running())
        return false;
    logr::error << "Failed to send uplink messages" << std::flush;
    return true;
}
