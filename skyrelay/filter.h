// The uplink filter: decides for every received message whether it is dropped before it reaches
// the uplink database or the network server (CRC policy, then the LoRaWAN header policies).
#pragma once

#include "configuration.h"
#include "lorawan.h"
#include "message.h"
#include "statistics.h"

class Filter {
public:
    Filter(const Configuration& configuration, Statistics& statistics);

    // True when the message is to be dropped (after one info record naming why). Events are
    // never dropped.
    bool check(const message::uplink::Variant& message);

private:
    template <class Uplink>
    bool check_uplink(const Uplink& uplink);

    const Configuration& configuration;
    Statistics& statistics;
};

// True when the identifier lies in no interval of its set (after the drop record).
bool check_devaddr(const Configuration& configuration, const LorawanHeader& header);
bool check_joineui(const Configuration& configuration, const LorawanHeader& header);
bool check_deveui(const Configuration& configuration, const LorawanHeader& header);
