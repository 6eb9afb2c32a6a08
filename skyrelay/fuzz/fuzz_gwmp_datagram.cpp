// One datagram from the network server, handed to both receive paths of the GWMP service as
// its sockets would deliver it: PUSH_ACK on the uplink socket, PULL_ACK and PULL_RESP ("txpk")
// on the downlink socket. A downlink that parses is then written out the way the Forwarder
// logs it before passing it to the radio daemon.
#include "configuration.h"
#include "gwmp.h"
#include "logr.h"
#include "message_text.h"
#include "statistics.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

// The service as skyrelay builds it, without starting sockets or workers.
struct Relay {
    Configuration configuration;
    Statistics statistics;
    GWMP gwmp{configuration, statistics};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Records are still formatted; only emergencies would reach the system log.
    set_log_level(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // Kept for the whole run: the trackers' pending entries carry over like a live service's.
    static Relay* relay = new Relay;
    std::string datagram(reinterpret_cast<const char*>(data), size);
    if (size >= 3) {
        // An acknowledgement matters only for a token in flight: put this one in flight.
        uint16_t token = (uint16_t)(data[1] << 8 | data[2]);
        relay->gwmp.heartbeat_tracker().sent(token, {});
        relay->gwmp.uplink_tracker().sent(token, {token, 1u + token});
    }
    relay->gwmp.take_uplink_datagram(datagram);
    message::downlink::Variant downlink;
    if (relay->gwmp.take_downlink_datagram(datagram, downlink) == GWMP::Datagram::downlink) {
        std::ostringstream text;
        message::print_downlink(text, downlink);
    }
    return 0;
}
