/*
 * Carries traffic between skyrelay and radiod over ZeroMQ sockets, translating between protobuf
 * messages and the program's own message types, and answers control requests from outside. Uplinks
 * come in through a subscription, are parsed and converted, and are checked for gaps in their ids;
 * downlinks take the reverse path and are refused before sending if an enum value is outside the
 * schema. Blocking calls run in short timeout slices, so that a stop or a deadline is noticed
 * between two slices. The constructor makes the context, start() must then set up the sockets
 * before anything can be sent or received, and the destructor ends the workers before it closes
 * those sockets.
 */
#include "api.h"

#include "logr.h"

#include "protos/control-rpc.pb.h"
#include "protos/control-statistic.pb.h"
#include "protos/control-verbosity.pb.h"
#include "protos/control-version.pb.h"
#include "protos/downlink-container.pb.h"
#include "protos/uplink-container.pb.h"

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/unknown_field_set.h>
#include <zmq.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <syslog.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned dump_width = 32;
const std::string version_text = std::string("skyrelay ") + SKYRELAY_VERSION;

// Appends ": " and ZeroMQ's text of the current error, then ends the record.
std::ostream& zmq_error(std::ostream& os)
{
    // Written as a stream manipulator, so it is passed to << without parentheses. It reads the
    // error when it is reached, so no other ZeroMQ call may come between the failing one and the
    // log statement.
    return os << ": " << zmq_strerror(zmq_errno()) << std::endl;
}

// The level of a "set_verbosity" payload, read as radiod reads it: the last value of field 1
// taken as a 32-bit integer, also one outside the enum, which the class binding would set aside
// and then refuse the message for a missing level. Empty when the payload is no message or holds
// no level.
std::optional<int32_t> verbosity_level(const std::string& payload)
{
    // Parsing into an UnknownFieldSet keeps the raw wire values without any schema check. That is
    // what lets a level outside the enum reach the caller.
    google::protobuf::UnknownFieldSet fields;
    if (!fields.ParseFromString(payload))
        return std::nullopt;
    std::optional<int32_t> level;
    for (int i = 0; i < fields.field_count(); i++) {
        const google::protobuf::UnknownField& field = fields.field(i);
        // Fields of another number or wire type are passed over. The narrowing cast restores
        // negative levels: -1 travels as the 64-bit varint with all bits set, and its low 32 bits
        // are again -1.
        if (field.number() == proto::verbosity::Request::kLevelFieldNumber &&
            field.type() == google::protobuf::UnknownField::TYPE_VARINT)
            level = static_cast<int32_t>(field.varint());
    }
    return level;
}

// The steady clock counts from an arbitrary point and does not jump when the system time is set.
// These values suit differences between each other, not conversion to a calendar time.
int64_t steady_milliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               Clock::now().time_since_epoch())
        .count();
}

message::Time to_time(const proto::time::Time& t)
{
    message::Time time;
    time.format = t.format();
    time.time = t.time();
    // Microseconds are optional in the message. An absent value stays distinguishable from a
    // transmitted zero only because the field is left alone here.
    if (t.has_microseconds())
        time.microseconds = t.microseconds();
    return time;
}

// A template because the LoRa and FSK data messages are separate generated classes that merely
// share getter names. The fields found in just one of them, such as the spreading factor or the
// bitrate, are set by the calling to_model.
template <class Data>
void fill_data(message::uplink::AbstractData& data, const Data& d, int64_t recv_time)
{
    data.recv_time = recv_time;
    data.payload = d.payload();
    if (d.has_frequency())
        data.frequency = d.frequency();
    data.crc = d.crc();
}

// Shared by both modulations like fill_data. Time and RSSI are copied only when radiod sent them;
// the counter is copied without a presence test, so a missing one reads as the protobuf default.
template <class Demodulator>
void fill_demodulator(message::uplink::AbstractRadioDemodulator& demodulator,
                      const Demodulator& d, int64_t recv_time)
{
    demodulator.recv_time = recv_time;
    demodulator.counter = d.counter();
    if (d.has_time())
        demodulator.time = to_time(d.time());
    if (d.has_rssi())
        demodulator.rssi = d.rssi();
}

// One recv_time is stamped on the data, on each demodulator and on each localization, so all parts
// of an uplink carry the same moment of arrival.
message::lora::Uplink to_model(const proto::lora::Uplink& u, int64_t recv_time)
{
    message::lora::Uplink m;
    m.message_id = u.message_id();
    // m.data exists whether or not the message had data, so readers must test has_data first;
    // without data its fields keep their defaults. has_demodulator plays the same part for each
    // radio below.
    m.has_data = u.has_data();
    if (u.has_data()) {
        fill_data(m.data, u.data(), recv_time);
        m.data.bandwidth = u.data().bandwidth();
        m.data.spreading_factor = u.data().spreading_factor();
        m.data.coding_rate = u.data().coding_rate();
    }
    for (const auto& r : u.radios()) {
        message::lora::Radio radio;
        radio.radio_id = r.radio_id();
        radio.has_demodulator = r.has_demodulator();
        if (r.has_demodulator()) {
            fill_demodulator(radio.demodulator, r.demodulator(), recv_time);
            // SNR is built apart and assigned as a whole, so a radio without one keeps the field
            // empty. The minimum and maximum are optional on their own even when the SNR itself is
            // there.
            if (r.demodulator().has_snr()) {
                const auto& s = r.demodulator().snr();
                message::lora::SNR snr;
                snr.snr = s.snr();
                if (s.has_max())
                    snr.max = s.max();
                if (s.has_min())
                    snr.min = s.min();
                radio.demodulator.snr = snr;
            }
        }
        if (r.has_localization()) {
            const auto& l = r.localization();
            message::lora::Localization localization;
            localization.recv_time = recv_time;
            // The type of the chosen getter decides which kind of Nanoseconds is constructed. The
            // encrypted form is tested first, and with neither form present the field keeps its
            // default while the rest of the localization is still delivered.
            if (l.has_encrypted())
                localization.nanoseconds = message::lora::Nanoseconds(l.encrypted());
            else if (l.has_decrypted())
                localization.nanoseconds = message::lora::Nanoseconds(l.decrypted());
            if (l.has_rssi())
                localization.rssi = l.rssi();
            if (l.has_standard_deviation())
                localization.standard_deviation = l.standard_deviation();
            if (l.has_frequency_offset())
                localization.frequency_offset = l.frequency_offset();
            if (l.has_status())
                localization.status = l.status();
            if (l.has_version())
                localization.version = l.version();
            if (l.has_delta_alternate())
                localization.delta_alternate = l.delta_alternate();
            radio.localization = localization;
        }
        m.radios.push_back(std::move(radio));
    }
    return m;
}

message::gfsk::Uplink to_model(const proto::gfsk::Uplink& u, int64_t recv_time)
{
    message::gfsk::Uplink m;
    m.message_id = u.message_id();
    m.has_data = u.has_data();
    if (u.has_data()) {
        fill_data(m.data, u.data(), recv_time);
        m.data.bandwidth = u.data().bandwidth();
        m.data.bitrate = u.data().bitrate();
    }
    for (const auto& r : u.radios()) {
        message::gfsk::Radio radio;
        radio.radio_id = r.radio_id();
        radio.has_demodulator = r.has_demodulator();
        if (r.has_demodulator())
            fill_demodulator(radio.demodulator, r.demodulator(), recv_time);
        m.radios.push_back(std::move(radio));
    }
    return m;
}

message::event::Transmission to_model(const proto::event::Transmission& t)
{
    message::event::Transmission m;
    m.message_id = t.message_id();
    m.transmission_id = t.transmission_id();
    m.status = t.status();
    // Radio, time and power are copied only when present. A transmission event may lack them, and
    // the defaults left in the model must not be taken for reported values.
    if (t.has_radio_id())
        m.radio_id = t.radio_id();
    m.pre_delay = t.pre_delay();
    m.post_delay = t.post_delay();
    if (t.has_time())
        m.time = to_time(t.time());
    if (t.has_power())
        m.power = t.power();
    return m;
}

// Fills one radio API timing; false when the time format is none of the schema's.
bool fill_timing(proto::downlink::Timing& t, const message::downlink::Timing& timing)
{
    t.set_transmission_id(timing.transmission_id);
    t.set_priority(timing.priority);
    t.set_pre_delay(timing.pre_delay);
    t.set_post_delay(timing.post_delay);
    // The variant holds exactly one way to time a transmission: a bare counter value, a continuous
    // time, or a window. The branches test the first two, and the last takes what remains.
    if (auto* counter = std::get_if<uint32_t>(&timing.timing)) {
        t.set_counter(*counter);
    } else if (auto* time = std::get_if<message::downlink::ContinuousTime>(&timing.timing)) {
        // Tested before the cast, because the cast itself would accept any integer. On false the
        // message is left partly filled, which does no harm as long as the caller discards the
        // whole container, as send() does.
        if (!proto::time::AccurateContinuousTime_ContinuousTimeFormat_IsValid(
                static_cast<int>(time->format)))
            return false;
        auto* at = t.mutable_time();
        at->set_format(static_cast<proto::time::AccurateContinuousTime_ContinuousTimeFormat>(time->format));
        at->set_time(time->time);
        at->set_microseconds(time->microseconds);
    } else {
        // Either end of the window may be open. A missing bound is left unset rather than sent as
        // 0, since 0 is itself a possible counter value.
        const auto& b = std::get<message::downlink::TimeBoundaries>(timing.timing);
        auto* boundaries = t.mutable_boundaries();
        if (b.from_counter)
            boundaries->set_from_counter(*b.from_counter);
        if (b.to_counter)
            boundaries->set_to_counter(*b.to_counter);
    }
    return true;
}

// The generated LoRa and FSK configurations have no common typed base with these setters, hence
// the template. Power is passed on only if the caller chose one.
template <class Configuration, class Proto>
bool fill_common(Proto& c, const Configuration& configuration)
{
    c.set_radio_id(configuration.radio_id);
    c.set_frequency(configuration.frequency);
    if (configuration.power)
        c.set_power(*configuration.power);
    for (const auto& timing : configuration.timings) {
        // add_timings() appends an entry owned by the configuration and fill_timing writes into it
        // directly, so an invalid timing leaves its half-filled entry behind. The first failure
        // ends the loop and is handed up to send().
        if (!fill_timing(*c.add_timings(), timing))
            return false;
    }
    return true;
}

bool fill_downlink(proto::downlink::Container& container, const message::lora::Downlink& m)
{
    auto* d = container.mutable_lora();
    d->set_message_id(m.message_id);
    d->set_payload(m.payload);
    d->set_required_transmissions(m.required_transmissions);
    d->set_preamble(m.preamble);
    d->set_crc_enabled(m.crc_enabled);
    d->set_header_disabled(m.header_disabled);
    d->set_polarity_inverted(m.polarity_inverted);
    for (const auto& configuration : m.configurations) {
        // All three values are checked before an entry is added, so the casts below see only
        // values of the schema. A single bad configuration refuses the entire downlink, even if
        // the others are valid.
        if (!proto::lora::Bandwidth_IsValid(static_cast<int>(configuration.bandwidth)) ||
            !proto::lora::SpreadingFactor_IsValid(static_cast<int>(configuration.spreading_factor)) ||
            !proto::lora::CodingRate_IsValid(static_cast<int>(configuration.coding_rate)))
            return false;
        auto* c = d->add_configurations();
        c->set_bandwidth(static_cast<proto::lora::Bandwidth>(configuration.bandwidth));
        c->set_spreading_factor(static_cast<proto::lora::SpreadingFactor>(configuration.spreading_factor));
        c->set_coding_rate(static_cast<proto::lora::CodingRate>(configuration.coding_rate));
        if (!fill_common(*c, configuration))
            return false;
    }
    return true;
}

bool fill_downlink(proto::downlink::Container& container, const message::gfsk::Downlink& m)
{
    // CRC and encoding belong to the message and not to a configuration, so they are checked once,
    // before anything is written. Bitrate and frequency deviation are plain numbers and are passed
    // on without a check.
    if (!proto::gfsk::CRCType_IsValid(static_cast<int>(m.crc)) ||
        !proto::gfsk::EncodingType_IsValid(static_cast<int>(m.encoding)))
        return false;
    auto* d = container.mutable_gfsk();
    d->set_message_id(m.message_id);
    d->set_payload(m.payload);
    d->set_required_transmissions(m.required_transmissions);
    d->set_preamble(m.preamble);
    d->set_length_fixed(m.length_fixed);
    d->set_crc(static_cast<proto::gfsk::CRCType>(m.crc));
    d->set_encoding(static_cast<proto::gfsk::EncodingType>(m.encoding));
    for (const auto& configuration : m.configurations) {
        auto* c = d->add_configurations();
        c->set_bitrate(configuration.bitrate);
        c->set_frequency_deviation(configuration.frequency_deviation);
        if (!fill_common(*c, configuration))
            return false;
    }
    return true;
}

// Declared but not defined on purpose of type checking: a statistics field of a type without a
// specialization below fails to link instead of being converted silently. The specializations must
// stand before fill_statistic, which uses them.
template <class T>
void take(std::optional<T>& field, const proto::statistic::Reply_Statistic& s);

template <>
void take(std::optional<uint32_t>& field, const proto::statistic::Reply_Statistic& s)
{
    // A statistic that arrives with another value type still sets the field, to zero. If radiod
    // sent uplink_valid as a signed 5, the result would be 0 and not empty; empty means that the
    // name was never reported.
    field = s.has_unsigned_int() ? s.unsigned_int() : 0;
}

template <>
void take(std::optional<int32_t>& field, const proto::statistic::Reply_Statistic& s)
{
    field = s.has_signed_int() ? s.signed_int() : 0;
}

template <>
void take(std::optional<float>& field, const proto::statistic::Reply_Statistic& s)
{
    field = s.has_float_() ? s.float_() : 0.0f;
}

template <>
void take(std::optional<std::string>& field, const proto::statistic::Reply_Statistic& s)
{
    field = s.has_string() ? s.string() : std::string();
}

void fill_statistic(RadiodStatistics& out, const proto::statistic::Reply_Statistic& s)
{
    // The macro uses one token both as the text to compare and as the member to fill, so the
    // member names of RadiodStatistics must match radiod's names letter by letter. The member's
    // type picks the take specialization. Names not listed are ignored.
    const std::string& name = s.name();
#define RADIOD_STATISTIC(field)  \
    if (name == #field) {        \
        take(out.field, s);      \
        return;                  \
    }
    RADIOD_STATISTIC(uplink_received)
    RADIOD_STATISTIC(uplink_invalid)
    RADIOD_STATISTIC(uplink_valid)
    RADIOD_STATISTIC(uplink_bytes_received)
    RADIOD_STATISTIC(downlink_requested)
    RADIOD_STATISTIC(downlink_scheduled)
    RADIOD_STATISTIC(downlink_transmitted)
    RADIOD_STATISTIC(downlink_bytes_transmitted)
    RADIOD_STATISTIC(gps_latitude)
    RADIOD_STATISTIC(gps_longitude)
    RADIOD_STATISTIC(gps_altitude)
    RADIOD_STATISTIC(gps_lost_pulse)
    RADIOD_STATISTIC(radio_temperature)
    RADIOD_STATISTIC(version_fpga)
    RADIOD_STATISTIC(version_dsp)
    RADIOD_STATISTIC(version_hal)
#undef RADIOD_STATISTIC
}

// skyrelay's own counters, in their fixed order and under their reported names.
bool statistics_reply(const Statistics& s, std::string& bytes)
{
    proto::statistic::Reply reply;
    // Each counter is read by itself while other threads may go on counting. The reply is
    // therefore not one consistent snapshot: a sent and an acknowledged count may stem from
    // slightly different moments.
    auto counter = [&reply](const char* name, const std::atomic<uint32_t>& c) {
        auto* entry = reply.add_statistics();
        entry->set_name(name);
        entry->set_unsigned_int(value(c));
    };
    auto text = [&reply](const char* name, const std::string& t) {
        auto* entry = reply.add_statistics();
        entry->set_name(name);
        entry->set_string(t);
    };
    counter("uplink_forwarded", s.uplink_forwarded);
    counter("uplink_sent", s.uplink_sent);
    counter("uplink_acknowledged", s.uplink_acknowledged);
    counter("heartbeat_sent", s.heartbeat_sent);
    counter("heartbeat_acknowledged", s.heartbeat_acknowledged);
    counter("ping_status_sent", s.ping_status_sent);
    counter("ping_status_acknowledged", s.ping_status_acknowledged);
    counter("downlink_received", s.downlink_received);
    counter("downlink_acknowledged", s.downlink_acknowledged);
    counter("lorawan_uplink_msg_recv", s.lorawan_uplink_msg_recv);
    counter("lorawan_uplink_msg_sent", s.lorawan_uplink_msg_sent);
    counter("join_req_recv", s.join_req_recv);
    counter("join_req_sent", s.join_req_sent);
    text("devaddr_filter", s.devaddr_filter);
    text("join_eui_filter", s.join_eui_filter);
    counter("uplink_missed", s.uplink_missed);
    counter("uplink_dropped", s.uplink_dropped);
    counter("uplink_unacknowledged", s.uplink_unacknowledged);
    auto* time = reply.mutable_time();
    time->set_format(proto::time::Time_TimeFormat_UNIX_TIME);
    time->set_time(static_cast<int32_t>(std::time(nullptr)));
    return reply.SerializeToString(&bytes);
}

}  // namespace

namespace {

// Whether one subscription takes every uplink of radiod, LoRa and FSK alike, from one publisher.
bool takes_every_uplink(const Configuration& configuration)
{
    // With several publishers the ids of separate counters would be mixed, and the gaps between
    // them would say nothing about loss.
    if (configuration.api_uplink.size() != 1)
        return false;
    bool lora = false, fsk = false;
    for (const auto& word : configuration.api_filters) {
        std::string lower = word;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Follows the words that subscribe() understands: case is ignored, "fsk" and "gfsk" mean
        // the same, and an empty word subscribes to everything. Filters "LoRa" and "FSK" together
        // give true, "lora" alone gives false, and a word of another kind adds nothing to either
        // flag.
        lora = lora || lower.empty() || lower == "lora";
        fsk = fsk || lower.empty() || lower == "fsk" || lower == "gfsk";
    }
    return lora && fsk;
}

}  // namespace

// Creates the context but no socket, so running() stays false until start() has done its work. If
// the constructor throws, the destructor does not run, and there is no context left to release.
API::API(const Configuration& configuration, Statistics& statistics)
    : configuration(configuration), statistics(statistics), whole_stream(takes_every_uplink(configuration))
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    context = zmq_ctx_new();
    if (context == nullptr) {
        logr::error << "Failed to create context" << zmq_error;
        throw std::runtime_error(zmq_strerror(zmq_errno()));
    }
}

API::~API()
{
    // The workers may still use the sockets: end them before closing anything.
    Service::stop();
    shutdown();
    close_socket(radiod_socket);
    close_socket(uplink_socket);
    close_socket(downlink_socket);
    close_socket(control_socket);
    // Terminating a context blocks until all of its sockets are closed, so this must stay the last
    // step. Sockets that start() never created are null and are skipped by close_socket.
    if (zmq_ctx_term(context) != 0)
        logr::warning << "Failed to terminate context" << zmq_error;
}

// The socket is stored through the reference before its options are set. If an option fails, the
// member still holds the socket and the destructor closes it.
bool API::create_socket(void*& socket, int type)
{
    socket = zmq_socket(context, type);
    if (socket == nullptr) {
        logr::error << "Failed to create socket" << zmq_error;
        return false;
    }
    // No linger means that unsent messages are discarded on close; otherwise terminating the
    // context could wait for an absent peer. The same short timeout for both directions makes
    // blocking calls return with EAGAIN regularly, which is what the loops in send_bytes and
    // receive_bytes rely on.
    const int linger = 0;
    const int timeout = static_cast<int>(receive_timeout.count());
    if (zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger) != 0 ||
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        zmq_setsockopt(socket, ZMQ_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        logr::error << "Failed to configure socket" << zmq_error;
        return false;
    }
    return true;
}

// Clearing the caller's pointer makes a second call harmless and makes running() false as well.
void API::close_socket(void*& socket)
{
    if (socket == nullptr)
        return;
    if (zmq_close(socket) != 0)
        logr::warning << "Failed to close socket" << zmq_error;
    socket = nullptr;
}

// The order matters: sockets, then options, then endpoints, then subscriptions, and the worker
// last. A failure at any step stops the service and returns false, leaving the sockets already
// made to the destructor.
bool API::start()
{
    auto fail = [this] {
        stop();
        return false;
    };
    if (!create_socket(control_socket, ZMQ_REP) || !create_socket(downlink_socket, ZMQ_PUSH) ||
        !create_socket(uplink_socket, ZMQ_SUB) || !create_socket(radiod_socket, ZMQ_REQ))
        return fail();
    // The queue limit applies to connections made after it is set, so it has to come before the
    // connect calls below.
    if (zmq_setsockopt(uplink_socket, ZMQ_RCVHWM, &uplink_queue, sizeof uplink_queue) != 0) {
        logr::error << "Failed to configure socket" << zmq_error;
        return fail();
    }
    // A new request may follow one whose reply never came; a late reply to an abandoned
    // request is dropped instead of being taken for the answer to the next one.
    const int on = 1;
    if (zmq_setsockopt(radiod_socket, ZMQ_REQ_RELAXED, &on, sizeof on) != 0 ||
        zmq_setsockopt(radiod_socket, ZMQ_REQ_CORRELATE, &on, sizeof on) != 0) {
        logr::error << "Failed to configure socket" << zmq_error;
        return fail();
    }
    // Only the control socket binds, since skyrelay is the server there. The other three connect,
    // and a ZeroMQ connect succeeds before the peer is there, so radiod may start later.
    for (const auto& endpoint : configuration.api_control) {
        if (zmq_bind(control_socket, endpoint.c_str()) != 0) {
            logr::error << "Failed to bind socket: " << endpoint << zmq_error;
            return fail();
        }
    }
    auto connect = [](void* socket, const std::string& endpoint) {
        if (zmq_connect(socket, endpoint.c_str()) == 0)
            return true;
        logr::error << "Failed to connect socket: " << endpoint << zmq_error;
        return false;
    };
    for (const auto& endpoint : configuration.api_downlink) {
        if (!connect(downlink_socket, endpoint))
            return fail();
    }
    for (const auto& endpoint : configuration.api_uplink) {
        if (!connect(uplink_socket, endpoint))
            return fail();
    }
    if (!connect(radiod_socket, configuration.gwmp_radiod_control))
        return fail();
    for (const auto& word : configuration.api_filters) {
        if (!subscribe(word))
            return fail();
    }
    // Events are subscribed to whatever the filters say. They carry the transmission results, and
    // the start event on which count_missed resets its id.
    if (!subscribe("event"))
        return fail();
    // Started last because serve_control uses its socket at once, while a ZeroMQ socket must not
    // be used by two threads at the same time.
    return add_worker(&API::serve_control, this);
}

bool API::running()
{
    // The send and receive loops ask this after each timeout slice. The null checks keep it false
    // before start() has created all four sockets.
    return Service::running() && context != nullptr && control_socket != nullptr &&
           downlink_socket != nullptr && uplink_socket != nullptr && radiod_socket != nullptr;
}

void API::stop()
{
    Service::stop();
    // Gives calls blocked in a socket one timeout slice to return and see the stop. A failing
    // start() passes through here too and so takes at least this long to return.
    std::this_thread::sleep_for(receive_timeout);
}

bool API::subscribe(const std::string& word)
{
    std::string lower = word;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The schema calls the modulation gfsk, so the common word is mapped to it. Only the lowered
    // copy is changed; a word that is not recognized is used below as it was written.
    if (lower == "fsk")
        lower = "gfsk";
    std::string prefix;
    proto::uplink::Container container;
    if (lower == "lora") {
        container.mutable_lora()->set_message_id(0);
    } else if (lower == "gfsk") {
        container.mutable_gfsk()->set_message_id(0);
    } else if (lower == "event") {
        container.mutable_event()->mutable_system()->set_event(proto::event::System_Event_CONNECTED);
    }
    // ZeroMQ matches subscriptions against the first bytes of a message. A container with one
    // member set begins with that member's field tag, so the first byte selects the kind of
    // message whatever it contains. An empty word gives an empty prefix, which matches everything.
    if (container.messages_case() != proto::uplink::Container::MESSAGES_NOT_SET)
        prefix = container.SerializeAsString().substr(0, 1);
    else
        prefix = word;
    if (zmq_setsockopt(uplink_socket, ZMQ_SUBSCRIBE, prefix.data(), prefix.size()) != 0) {
        logr::error << "Failed to configure socket" << zmq_error;
        return false;
    }
    return true;
}

// Returns true once ZeroMQ has accepted the message into its queue, which does not mean that the
// peer has received it. Without a deadline it keeps trying until the service stops.
bool API::send_bytes(void* socket, const std::string& bytes,
                     std::optional<Clock::time_point> deadline)
{
    if (socket == nullptr)
        return false;
    zmq_msg_t msg;
    if (zmq_msg_init_size(&msg, bytes.size()) != 0) {
        logr::error << "Failed to initialize zmq message" << zmq_error;
        return false;
    }
    if (!bytes.empty())
        std::memcpy(zmq_msg_data(&msg), bytes.data(), bytes.size());
    for (;;) {
        // A successful send returns the byte count, which is 0 for an empty message, hence the
        // comparison with >= 0. It also takes over the message, so msg is closed only on failure;
        // until then the same msg can be tried again.
        if (zmq_msg_send(&msg, socket, 0) >= 0)
            return true;
        int error = zmq_errno();
        // A peer that does not take the message (radiod absent, its queue full) must not hold
        // the sending worker beyond a stop or the caller's deadline.
        bool waiting = error == EAGAIN && running() && (!deadline || Clock::now() < *deadline);
        if (waiting || error == EINTR)
            continue;
        // A timeout is left to the caller to report, and ETERM means that the context is being
        // ended, so neither is logged here.
        if (error != EAGAIN && error != ETERM)
            logr::error << "Failed to send message" << zmq_error;
        if (zmq_msg_close(&msg) != 0)
            logr::warning << "Failed to close zmq message" << zmq_error;
        // Closing the message may change errno, so the error of the failed send is put back for
        // the caller.
        errno = error;
        return false;
    }
}

// With wait false, one attempt is made and an empty queue returns false at once. With wait true,
// the call lasts until a message, a stop or the deadline, which it may overrun by up to one
// timeout slice. On failure bytes is left unchanged.
bool API::receive_bytes(void* socket, std::string& bytes,
                        std::optional<Clock::time_point> deadline, bool wait)
{
    if (socket == nullptr)
        return false;
    zmq_msg_t msg;
    if (zmq_msg_init(&msg) != 0) {
        logr::error << "Failed to initialize zmq message" << zmq_error;
        return false;
    }
    bool ok = false;
    for (;;) {
        if (zmq_msg_recv(&msg, socket, wait ? 0 : ZMQ_DONTWAIT) >= 0) {
            bytes.assign(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
            ok = true;
            break;
        }
        int error = zmq_errno();
        if (error == EAGAIN) {
            if (!wait || !running() || (deadline && Clock::now() >= *deadline))
                break;
            continue;
        }
        if (error == EINTR)
            continue;
        if (error != ETERM)
            logr::error << "Failed to receive message" << zmq_error;
        break;
    }
    // Unlike a sent message, a received one still belongs to this function after success, so it is
    // closed on both paths. Its content was copied into bytes before.
    if (zmq_msg_close(&msg) != 0)
        logr::warning << "Failed to close zmq message" << zmq_error;
    return ok;
}

bool API::receive(message::uplink::Variant& out)
{
    return receive_uplink(out, true);
}

bool API::receive_queued(message::uplink::Variant& out)
{
    return receive_uplink(out, false);
}

// Writes to out only when it returns Received::message, so after skipped or failed the caller's
// old value is still there. A valid container of a kind not handled here counts as failed, while a
// scan is known and merely skipped.
Received convert_uplink(const std::string& bytes, int64_t recv_time, message::uplink::Variant& out)
{
    proto::uplink::Container container;
    if (!container.ParseFromString(bytes)) {
        logr::error << "Failed to de-serialize message" << std::endl;
        return Received::failed;
    }
    switch (container.messages_case()) {
    case proto::uplink::Container::kLora:
        out = to_model(container.lora(), recv_time);
        return Received::message;
    case proto::uplink::Container::kGfsk:
        out = to_model(container.gfsk(), recv_time);
        return Received::message;
    case proto::uplink::Container::kEvent: {
        const auto& event = container.event();
        if (event.has_system()) {
            out = message::event::Event(message::event::System{static_cast<uint32_t>(event.system().event())});
            return Received::message;
        }
        if (event.has_transmission()) {
            out = message::event::Event(to_model(event.transmission()));
            return Received::message;
        }
        logr::error << "Unknown event message" << std::endl;
        return Received::failed;
    }
    case proto::uplink::Container::kScan:
        logr::debug << "Dropping scan message" << std::endl;
        return Received::skipped;
    default:
        logr::error << "Unknown uplink message" << std::endl;
        return Received::failed;
    }
}

// False may mean an empty queue, a stop or a message that could not be converted; the caller can't
// tell them apart. Skipped messages are passed over, and with wait false the loop ends once the
// queue is empty. Both public receive methods use the same socket, so they must not run in two
// threads at once.
bool API::receive_uplink(message::uplink::Variant& out, bool wait)
{
    for (;;) {
        if (!running())
            return false;
        std::string bytes;
        if (!receive_bytes(uplink_socket, bytes, std::nullopt, wait))
            return false;
        // Composing the dump of every uplink costs more than converting it; by default it is dropped.
        if (log_enabled(LOG_DEBUG))
            logr::debug << HexDump(bytes, "api.recv", dump_width);
        // The arrival time is taken here, after the message has left the queue. Time spent waiting
        // in the queue is therefore not visible in recv_time.
        switch (convert_uplink(bytes, steady_milliseconds(), out)) {
        case Received::message:
            count_missed(out);
            return true;
        case Received::skipped:
            continue;
        case Received::failed:
            return false;
        }
    }
}

// radiod numbers its uplinks from a counter, one by one: what the subscription never delivered
// (its queue overflowed, or radiod's publisher dropped them for a slow subscriber) shows as a gap
// in the ids. Only where every uplink comes through one subscription, and within a bound: a
// restart of radiod (its STARTED event, or a jump) starts the count again.
void API::count_missed(const message::uplink::Variant& received)
{
    if (!whole_stream)
        return;
    if (auto event = std::get_if<message::event::Event>(&received)) {
        auto system = std::get_if<message::event::System>(event);
        if (system != nullptr && system->event == started_event)
            last_id.reset();
        return;
    }
    // Events have returned above, so the 0 is never used. The branch is there because the visitor
    // has to compile for each alternative of the variant, and an event has no message_id of its
    // own.
    const uint32_t id = std::visit(
        [](const auto& uplink) -> uint32_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(uplink)>, message::event::Event>)
                return 0;
            else
                return uplink.message_id;
        },
        received);
    // Modulo 2^32: the counter wraps. Anything but a step forward within the bound (the same id
    // again, a restart whose event was not seen) counts nothing and starts from the new id.
    const uint32_t step = last_id ? id - *last_id : 0;
    // With last_id 10 and a new id 13 the step is 3 and 2 uplinks are missed. Across the wrap,
    // 4294967295 followed by 1 gives step 2 and 1 missed. An older id gives a huge step, beyond
    // the bound. Relaxed order is enough because the counter guards no other data.
    if (step > 1 && step <= largest_gap)
        statistics.uplink_missed.fetch_add(step - 1, std::memory_order_relaxed);
    last_id = id;
}

bool API::send(const message::downlink::Variant& message)
{
    proto::downlink::Container container;
    // The visitor picks the fill_downlink overload by the type of the message. The container is
    // local, so a partly filled one is dropped when a value is refused.
    bool valid = std::visit([&container](const auto& m) { return fill_downlink(container, m); },
                            message);
    if (!valid) {
        logr::error << "Invalid downlink message" << std::endl;
        return false;
    }
    std::string bytes;
    if (!container.SerializeToString(&bytes)) {
        logr::error << "Failed to serialize message" << std::endl;
        return false;
    }
    logr::debug << HexDump(bytes, "api.send", dump_width);
    return send_bytes(downlink_socket, bytes, std::nullopt);
}

bool API::get_statistics(RadiodStatistics& out)
{
    proto::control::Request request;
    request.set_service("get_statistics");
    std::string bytes;
    if (!request.SerializeToString(&bytes)) {
        logr::error << "Failed to serialize message" << std::endl;
        return false;
    }
    // One deadline covers both halves of the exchange: time spent sending is taken from the wait
    // for the answer. A caller is thus held for about radiod_timeout in all, not twice that.
    auto deadline = Clock::now() + radiod_timeout;
    if (!send_bytes(radiod_socket, bytes, deadline)) {
        // During a stop a broken-off exchange is expected, so it is reported to the caller but not
        // logged as an error.
        if (running())
            logr::error << "Failed to send radiod message" << std::endl;
        return false;
    }
    std::string answer;
    if (!receive_bytes(radiod_socket, answer, deadline)) {
        if (running())
            logr::error << "Failed to receive radiod message" << std::endl;
        return false;
    }
    proto::control::Reply reply;
    if (!reply.ParseFromString(answer)) {
        logr::error << "Failed to de-serialize message" << std::endl;
        return false;
    }
    if (reply.status() != proto::control::Reply_Status_OK) {
        logr::error << "Invalid reply status" << std::endl;
        return false;
    }
    proto::statistic::Reply statistics_reply;
    // The statistics are a message of their own, serialized inside the protobuf field of the
    // reply, so two parses are needed. Since out is touched only after both have succeeded, a
    // failed call leaves it as it was.
    if (!reply.has_protobuf() || !statistics_reply.ParseFromString(reply.protobuf())) {
        logr::error << "Failed to de-serialize message" << std::endl;
        return false;
    }
    for (const auto& s : statistics_reply.statistics())
        fill_statistic(out, s);
    return true;
}

// Handles one request per call and returns false only when the service is no longer running; other
// failures are logged and return true. A REP socket must alternate between receiving and sending,
// so malformed and unknown requests are answered with a status too.
bool API::serve_control()
{
    std::string bytes;
    if (!receive_bytes(control_socket, bytes, std::nullopt)) {
        if (!running())
            return false;
        logr::error << "Failed to receive control message" << std::endl;
        return true;
    }
    logr::debug << HexDump(bytes, "api.req", dump_width);

    proto::control::Request request;
    proto::control::Reply reply;
    if (!request.ParseFromString(bytes)) {
        logr::error << "Failed to de-serialize message" << std::endl;
        reply.set_status(proto::control::Reply_Status_BAD_REQUEST);
    } else if (request.service() == "set_verbosity") {
        // One rule with radiod: a level above debug counts as debug, one below emergency is none.
        std::optional<int32_t> level = verbosity_level(request.protobuf());
        if (level && *level < 0)
            logr::error << "Invalid verbosity level " << *level << std::endl;
        if (level && *level >= 0) {
            // LOG_DEBUG is 7 in syslog, so a level of 9 is applied as 7 and 0 stays emergency.
            // Negative values are excluded before the cast, which would otherwise turn them into
            // very large levels.
            set_log_level(static_cast<unsigned>(std::min<int32_t>(*level, LOG_DEBUG)));
            reply.set_status(proto::control::Reply_Status_OK);
        } else {
            // Reached by a negative level as well as by a payload without a level. Only the
            // negative one has been logged above.
            reply.set_status(proto::control::Reply_Status_BAD_REQUEST);
        }
    } else if (request.service() == "get_version") {
        proto::version::Reply version;
        version.set_version(version_text);
        // Serializes straight into the reply's own field. On failure the field is cleared, so that
        // a FAILED status never travels with partial content; the statistics branch does the same.
        if (version.SerializeToString(reply.mutable_protobuf())) {
            reply.set_status(proto::control::Reply_Status_OK);
        } else {
            reply.clear_protobuf();
            reply.set_status(proto::control::Reply_Status_FAILED);
        }
    } else if (request.service() == "get_statistics") {
        if (statistics_reply(statistics, *reply.mutable_protobuf())) {
            reply.set_status(proto::control::Reply_Status_OK);
        } else {
            reply.clear_protobuf();
            reply.set_status(proto::control::Reply_Status_FAILED);
        }
    } else {
        reply.set_status(proto::control::Reply_Status_NOT_IMPLEMENTED);
    }

    std::string answer;
    if (!reply.SerializeToString(&answer)) {
        logr::error << "Failed to serialize message" << std::endl;
        return true;
    }
    logr::debug << HexDump(answer, "api.rep", dump_width);
    // Without a deadline, this ends in success, a stop or a real socket error. Only the last is
    // logged here, and it does not end the service.
    if (!send_bytes(control_socket, answer, std::nullopt)) {
        if (!running())
            return false;
        logr::error << "Failed to send control message" << std::endl;
    }
    return true;
}
