#include "configuration.h"

#include "logr.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sys/stat.h>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace {

using Node = toml::node_view<const toml::node>;

// A value that a key cannot hold; ends the parse of the file. Its text tells the value as the
// file writes it, what is wrong with it and what the key takes; the file and the place are added
// where the key is known.
struct RangeError : std::runtime_error {
    RangeError(const Node& node, const std::string& problem)
        : std::runtime_error(problem), value(written(node)), where(node.node()->source().begin) {}
    std::string value;
    toml::source_position where;

    static std::string written(const Node& node)
    {
        if (node.is_string())
            return "\"" + node.as_string()->get() + "\"";
        std::ostringstream text;
        text << node;
        return text.str();
    }
};

const char* const unsigned_range_text = "expected an integer from 0 to 4294967295";

const char* bool_text(bool value)
{
    return value ? "true" : "false";
}

void log_configuring(const std::string& key, const std::string& value)
{
    logr::debug << "Configuring \"" << key << "\" with " << value << std::endl;
}

std::string list_text(const std::vector<std::string>& list)
{
    std::ostringstream text;
    print_list(text, list);
    return text.str();
}

// The integer of `node` when it holds a 32-bit unsigned value; throws RangeError when it is an
// integer out of range; empty when the node is absent or of another kind.
std::optional<uint32_t> unsigned_of(const Node& node)
{
    if (!node.is_integer())
        return std::nullopt;
    int64_t value = node.as_integer()->get();
    if (value < 0)
        throw RangeError(node, std::string("is negative, ") + unsigned_range_text);
    if (value > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        throw RangeError(node, std::string("is too large, ") + unsigned_range_text);
    return static_cast<uint32_t>(value);
}

// One configuration file being read: its document and its name for the warnings.
struct Source {
    const toml::table& table;
    const std::string& path;
    Node at(const std::string& key) const { return table.at_path(key); }
};

const char* kind_text(const Node& node)
{
    switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
    }
}

// A value of another kind than the key takes is ignored, as it always was, but never silently:
// `enable = "true"` in quotes would otherwise turn the backlog off without a word.
void ignored(const Source& in, const std::string& key, const Node& node, const char* expected)
{
    if (!node)
        return;
    logr::warning << "Ignoring \"" << key << "\" in " << in.path << ": expected " << expected << ", found "
                  << kind_text(node) << std::endl;
}

// Where a value of this file is written, for the operator: "path:line:column".
std::string place(const Source& in, const toml::source_position& where)
{
    std::ostringstream text;
    text << in.path;
    if (where)
        text << ":" << where.line << ":" << where.column;
    return text.str();
}

// A configuration file is a few kilobytes; anything far larger is not one.
constexpr off_t max_file_size = 1 << 20;

// Ports of a UDP service written as numbers.
constexpr uint32_t lowest_port = 1;
constexpr uint32_t highest_port = 65535;
const char* const port_range_text = "is out of range, expected a port from 1 to 65535";

// The largest payload of one UDP datagram over IPv4 (65535 less the IP and UDP headers); a
// datagram above it cannot be sent at all, so a batch cut to a larger limit would fail for ever.
constexpr uint32_t largest_udp_payload = 65507;

void read_bool(const Source& doc, const std::string& key, bool& field)
{
    Node node = doc.at(key);
    if (!node.is_boolean())
        return ignored(doc, key, node, "a boolean");
    field = node.as_boolean()->get();
    log_configuring(key, bool_text(field));
}

void read_unsigned(const Source& doc, const std::string& key, uint32_t& field)
{
    auto value = unsigned_of(doc.at(key));
    if (!value)
        return ignored(doc, key, doc.at(key), "an integer");
    field = *value;
    log_configuring(key, std::to_string(field));
}

// Periods, time-outs and the cooldown of 0 would turn the workers into busy loops or floods:
// a zero is refused and the value in force is kept.
template <class Duration>
void read_duration(const Source& doc, const std::string& key, Duration& field,
                   const char* unit)
{
    auto value = unsigned_of(doc.at(key));
    if (!value)
        return ignored(doc, key, doc.at(key), "an integer");
    if (*value == 0) {
        logr::warning << "Refusing 0 for \"" << key << "\", keeping " << field.count() << " "
                      << unit << std::endl;
        return;
    }
    field = Duration(*value);
    log_configuring(key, std::to_string(field.count()) + " " + unit);
}

void read_seconds(const Source& doc, const std::string& key, std::chrono::seconds& field)
{
    read_duration(doc, key, field, "sec");
}

void read_string(const Source& doc, const std::string& key, std::string& field)
{
    Node node = doc.at(key);
    if (!node.is_string())
        return ignored(doc, key, node, "a string");
    field = node.as_string()->get();
    log_configuring(key, field);
}

void read_service(const Source& doc, const std::string& key, std::string& field)
{
    Node node = doc.at(key);
    if (node.is_string()) {
        const std::string text = node.as_string()->get();
        // A service name is looked up later; a number must be a port.
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
            (text.size() > 5 || std::stoul(text) < lowest_port || std::stoul(text) > highest_port))
            throw RangeError(node, port_range_text);
        field = text;
    } else {
        if (node.is_integer() && node.as_integer()->get() < 0)
            throw RangeError(node, port_range_text);
        auto value = unsigned_of(node);
        if (!value)
            return ignored(doc, key, node, "a string or an integer");
        if (*value < lowest_port || *value > highest_port)
            throw RangeError(node, port_range_text);
        field = std::to_string(*value);
    }
    log_configuring(key, field);
}

void read_list(const Source& doc, const std::string& key, std::vector<std::string>& field)
{
    Node node = doc.at(key);
    if (const toml::array* array = node.as_array()) {
        std::vector<std::string> list;
        for (const toml::node& element : *array) {
            if (!element.is_string()) {
                logr::warning << "Ignoring \"" << key << "\" in " << doc.path
                              << ": expected a string or an array of strings, found an array holding "
                              << kind_text(Node(&element)) << std::endl;
                return;
            }
            list.push_back(element.as_string()->get());
        }
        field = std::move(list);
    } else if (node.is_string()) {
        field = {node.as_string()->get()};
    } else {
        return ignored(doc, key, node, "a string or an array of strings");
    }
    log_configuring(key, list_text(field));
}

void read_gateway_id(const Source& doc, uint64_t& field)
{
    const std::string key = "gateway.id";
    Node node = doc.at(key);
    if (node.is_integer()) {
        int64_t value = node.as_integer()->get();
        if (value < 0)
            throw RangeError(node, "is negative, expected a non-negative integer or a string of hexadecimal digits");
        field = static_cast<uint64_t>(value);
    } else if (node.is_string()) {
        // Read as a hexadecimal stream extraction does: no digit gives 0, overflow all ones.
        const std::string& written = node.as_string()->get();
        std::istringstream text(written);
        uint64_t value = 0;
        text >> std::hex >> value;
        field = value;
        // A gateway EUI of 0 (or a truncated one) is no EUI the network server knows.
        if (text.fail() || !(text >> std::ws).eof())
            logr::warning << "\"" << key << "\" in " << doc.path << ": \"" << written
                          << "\" is not a hexadecimal number, using " << hex(field, 16) << std::endl;
    } else {
        return ignored(doc, key, node, "a string of hexadecimal digits or an integer");
    }
    std::ostringstream text;
    text << hex(field, 16);
    log_configuring(key, text.str());
}

void read_autorestart(const Source& doc, uint32_t& field)
{
    const std::string key = "gwmp.autorestart";
    Node node = doc.at(key);
    if (auto value = unsigned_of(node))
        field = *value;
    else if (node.is_boolean())
        field = node.as_boolean()->get() ? 10 : 0;
    else
        return ignored(doc, key, node, "an integer or a boolean");
    log_configuring(key, field == 0 ? "false" : std::to_string(field));
}

// The datagram limit: a limit above the largest UDP payload is taken as that payload, with a
// warning, so that a file written with a large limit still works.
void read_datagram_limit(const Source& doc, uint32_t& field)
{
    const std::string key = "gwmp.limit.datagram";
    Node node = doc.at(key);
    auto value = unsigned_of(node);
    if (!value)
        return ignored(doc, key, node, "an integer");
    field = *value;
    if (field > largest_udp_payload) {
        logr::warning << "\"" << key << "\" in " << place(doc, node.node()->source().begin) << ": " << field
                      << " is above the largest UDP payload of " << largest_udp_payload << " bytes, using "
                      << largest_udp_payload << std::endl;
        field = largest_udp_payload;
    }
    log_configuring(key, std::to_string(field));
}

// Every key of the configuration, and the tables that hold them.
const char* const known_keys[] = {
    "gateway.id", "filter.crc.valid", "filter.crc.invalid", "filter.crc.none", "filter.lorawan.downlink",
    "filter.lorawan.netid", "filter.lorawan.joineui", "filter.lorawan.deveui", "filter.lorawan.proprietary",
    "database.enable", "database.limit.messages", "database.delay.cooldown", "gwmp.node", "gwmp.timeout",
    "gwmp.service.uplink", "gwmp.service.downlink", "gwmp.period.heartbeat", "gwmp.period.statistics",
    "gwmp.autorestart", "gwmp.limit.datagram", "gwmp.radiod.control", "gwmp.report_tx_power", "api.uplink",
    "api.downlink", "api.control", "api.filters",
};

bool known_key(const std::string& path)
{
    for (const char* key : known_keys)
        if (path == key)
            return true;
    return false;
}

bool known_table(const std::string& path)
{
    for (const char* key : known_keys) {
        const std::string k = key;
        if (k.size() > path.size() && k.compare(0, path.size(), path) == 0 && k[path.size()] == '.')
            return true;
    }
    return false;
}

// A key or table that skyrelay does not know is most likely a misspelt one (`enabel`, `[gwmpp]`),
// whose value would otherwise be left at its default without a word: each is told, with the
// file and its place.
void warn_unknown(const Source& in, const toml::table& table, const std::string& prefix)
{
    for (const auto& [name, node] : table) {
        const std::string path = prefix.empty() ? std::string(name.str()) : prefix + "." + std::string(name.str());
        if (known_key(path))
            continue;
        if (const toml::table* inner = node.as_table(); inner != nullptr && known_table(path)) {
            warn_unknown(in, *inner, path);
            continue;
        }
        logr::warning << "Ignoring unknown " << (node.is_table() ? "table" : "key") << " \"" << path << "\" in "
                      << place(in, node.source().begin) << std::endl;
    }
}

void build_ranges(RangeSet32& set, const std::vector<std::string>& entries)
{
    build_ranges32(set, entries);
}

void build_ranges(RangeSet64& set, const std::vector<std::string>& entries)
{
    build_ranges64(set, entries);
}

// A filter list and its set, built again from the list in force after every file.
template <class Set>
void read_filter(const Source& doc, const std::string& key, std::vector<std::string>& list, Set& set)
{
    read_list(doc, key, list);
    set.reset();
    build_ranges(set, list);
}

template <class Set>
std::string set_text(const Set& set)
{
    std::ostringstream text;
    print_set(text, set);
    text << '\n';
    return text.str();
}

}  // namespace

std::ostream& print_list(std::ostream& os, const std::vector<std::string>& list)
{
    os << "[ ";
    if (!(list.size() == 1 && list[0].empty())) {
        for (std::size_t i = 0; i < list.size(); i++)
            os << (i == 0 ? "" : ", ") << list[i];
    }
    return os << " ]";
}

Configuration::Configuration()
{
    build_ranges(netid_set, filter_lorawan_netid);
    build_ranges(joineui_set, filter_lorawan_joineui);
    build_ranges(deveui_set, filter_lorawan_deveui);
}

bool Configuration::parse(const std::string& path, Statistics& statistics)
{
    // A directory or a device would read as an empty file, or without end: every default would
    // be in force, or the start would never come.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        logr::error << "Failed to parse file: " << path << ": " << std::strerror(errno) << std::endl;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        logr::error << "Failed to parse file: " << path << " is not a regular file" << std::endl;
        return false;
    }
    if (st.st_size > max_file_size) {
        logr::error << "Failed to parse file: " << path << " is larger than " << max_file_size << " bytes"
                    << std::endl;
        return false;
    }
    toml::table doc;
    try {
        doc = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        logr::error << "Failed to parse file: " << e.description();
        if (where)
            logr::error << " (" << path << ":" << where.line << ":" << where.column << ")";
        logr::error << std::endl;
        return false;
    }

    const Source source{doc, path};
    warn_unknown(source, doc, "");
    std::string key;
    try {
        key = "gateway.id";
        read_gateway_id(source, gateway_id);
        read_bool(source, key = "filter.crc.valid", filter_crc_valid);
        read_bool(source, key = "filter.crc.invalid", filter_crc_invalid);
        read_bool(source, key = "filter.crc.none", filter_crc_none);
        read_bool(source, key = "filter.lorawan.downlink", filter_lorawan_downlink);
        read_filter(source, key = "filter.lorawan.netid", filter_lorawan_netid, netid_set);
        statistics.devaddr_filter = set_text(netid_set);
        read_filter(source, key = "filter.lorawan.joineui", filter_lorawan_joineui, joineui_set);
        statistics.join_eui_filter = set_text(joineui_set);
        read_filter(source, key = "filter.lorawan.deveui", filter_lorawan_deveui, deveui_set);
        read_bool(source, key = "filter.lorawan.proprietary", filter_lorawan_proprietary);
        read_bool(source, key = "database.enable", database_enable);
        read_unsigned(source, key = "database.limit.messages", database_limit_messages);
        read_duration(source, key = "database.delay.cooldown", database_delay_cooldown, "msec");
        read_string(source, key = "gwmp.node", gwmp_node);
        read_seconds(source, key = "gwmp.timeout", gwmp_timeout);
        read_service(source, key = "gwmp.service.uplink", gwmp_service_uplink);
        read_service(source, key = "gwmp.service.downlink", gwmp_service_downlink);
        read_seconds(source, key = "gwmp.period.heartbeat", gwmp_period_heartbeat);
        read_seconds(source, key = "gwmp.period.statistics", gwmp_period_statistics);
        key = "gwmp.autorestart";
        read_autorestart(source, gwmp_autorestart);
        key = "gwmp.limit.datagram";
        read_datagram_limit(source, gwmp_limit_datagram);
        read_string(source, key = "gwmp.radiod.control", gwmp_radiod_control);
        read_bool(source, key = "gwmp.report_tx_power", gwmp_report_tx_power);
        read_list(source, key = "api.uplink", api_uplink);
        read_list(source, key = "api.downlink", api_downlink);
        read_list(source, key = "api.control", api_control);
        read_list(source, key = "api.filters", api_filters);
    } catch (const RangeError& e) {
        // The value as written, where it is written and what the key takes: "Failed to parse
        // "gwmp.limit.datagram": -1 in /etc/skyrelay.toml:3:22 is negative, expected ...".
        logr::error << "Failed to parse \"" << key << "\": " << e.value << " in " << place(source, e.where) << " "
                    << e.what() << std::endl;
        return false;
    }
    return true;
}

std::optional<std::string> Configuration::missing() const
{
    // "0" is no port: every datagram would fail ("Invalid argument") without naming the cause.
    if (gwmp_service_uplink == "0")
        return std::string("gwmp.service.uplink");
    if (gwmp_service_downlink == "0")
        return std::string("gwmp.service.downlink");
    return std::nullopt;
}

std::ostream& Configuration::print(std::ostream& os) const
{
    auto line = [&os](const std::string& name) -> std::ostream& {
        std::ostringstream padded;
        padded << ' ' << std::left << std::setw(40) << name << ": ";
        return os << padded.str();
    };
    auto filter = [&line](const std::string& name, const std::vector<std::string>& list, const auto& set) {
        print_list(line(name), list) << std::endl;
        print_set(line(name + " (set)"), set) << std::endl;
    };
    os << "Using configuration:" << std::endl;
    line("gateway.id") << hex(gateway_id, 16) << std::endl;
    line("filter.crc.valid") << bool_text(filter_crc_valid) << std::endl;
    line("filter.crc.invalid") << bool_text(filter_crc_invalid) << std::endl;
    line("filter.crc.none") << bool_text(filter_crc_none) << std::endl;
    line("filter.lorawan.downlink") << bool_text(filter_lorawan_downlink) << std::endl;
    filter("filter.lorawan.netid", filter_lorawan_netid, netid_set);
    filter("filter.lorawan.joineui", filter_lorawan_joineui, joineui_set);
    filter("filter.lorawan.deveui", filter_lorawan_deveui, deveui_set);
    line("filter.lorawan.proprietary") << bool_text(filter_lorawan_proprietary) << std::endl;
    line("database.enable") << bool_text(database_enable) << std::endl;
    line("database.limit.messages") << database_limit_messages << std::endl;
    line("database.delay.cooldown") << database_delay_cooldown.count() << " msec" << std::endl;
    line("gwmp.node") << gwmp_node << std::endl;
    line("gwmp.timeout") << gwmp_timeout.count() << " sec" << std::endl;
    line("gwmp.service.uplink") << gwmp_service_uplink << std::endl;
    line("gwmp.service.downlink") << gwmp_service_downlink << std::endl;
    line("gwmp.period.heartbeat") << gwmp_period_heartbeat.count() << " sec" << std::endl;
    line("gwmp.period.statistics") << gwmp_period_statistics.count() << " sec" << std::endl;
    if (gwmp_autorestart == 0)
        line("gwmp.autorestart") << "false" << std::endl;
    else
        line("gwmp.autorestart") << gwmp_autorestart << std::endl;
    line("gwmp.limit.datagram") << gwmp_limit_datagram << std::endl;
    line("gwmp.radiod.control") << gwmp_radiod_control << std::endl;
    line("gwmp.report_tx_power") << bool_text(gwmp_report_tx_power) << std::endl;
    print_list(line("api.uplink"), api_uplink) << std::endl;
    print_list(line("api.downlink"), api_downlink) << std::endl;
    print_list(line("api.control"), api_control) << std::endl;
    print_list(line("api.filters"), api_filters) << std::endl;
    return os;
}
