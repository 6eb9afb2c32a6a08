// Configuration: TOML files read over the defaults, against the printed configuration.
#include "configuration.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Feeds TOML texts to Configuration::parse and checks three results: the configuration that comes
// out, the records logged on the way, and whether parsing succeeded. A text travels through a
// TomlFile, which writes it to a temporary file and removes that file when it goes out of scope,
// so the object has to outlive the parse call that takes its path. The configuration is then read
// back through its own print output, which printed() splits into a map to compare with the table
// of defaults plus the differences a case names. Successive parse calls on one Configuration build
// on each other, so the order of the files matters.
class TomlFile {
public:
    explicit TomlFile(const std::string& text)
    {
        // The counter is shared by all objects of the process, so two files alive at once, as in
        // the statistics test, get different names. The process id in the name keeps test binaries
        // running at the same time apart.
        static int counter = 0;
        path = "/tmp/skyrelay-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
               ".toml";
        // The stream is a temporary, destroyed at the end of this statement. The text is therefore
        // flushed and the file closed before a test can open the path.
        std::ofstream(path) << text;
    }
    ~TomlFile() { unlink(path.c_str()); }
    std::string path;
};

// The printed configuration as key -> value.
std::map<std::string, std::string> printed(const Configuration& c)
{
    std::ostringstream os;
    c.print(os);
    std::map<std::string, std::string> values;
    std::istringstream lines(os.str());
    std::string line;
    // The heading has no key, so it is taken off before the loop.
    std::getline(lines, line);
    EXPECT_EQ(line, "Using configuration:");
    while (std::getline(lines, line)) {
        EXPECT_EQ(line[0], ' ');
        EXPECT_EQ(line.substr(41, 2), ": ") << line;
        std::string key = line.substr(1, 40);
        // Cuts the padding after the last character that is not a blank. For an all-blank key,
        // find_last_not_of gives npos, and npos + 1 wraps to 0, so the key becomes empty instead
        // of the erase going out of range.
        key.erase(key.find_last_not_of(' ') + 1);
        // A key printed twice would keep just its last value here, and the map sorts the keys.
        // Repetition and order are therefore checked separately in DefaultsPrintInFixedLayout.
        values[key] = line.substr(43);
    }
    return values;
}

// What an untouched Configuration prints, and the base for the expectations of the Files test. An
// unset filter list prints as empty while its "(set)" line spans the full range, so no list means
// everything matches. A list configured as [] prints the same empty list but an empty set. A new
// printed key has to be added here and to the ordered list below.
const std::map<std::string, std::string> defaults = {
    {"gateway.id", "0000000000000000"},
    {"filter.crc.valid", "true"},
    {"filter.crc.invalid", "false"},
    {"filter.crc.none", "false"},
    {"filter.lorawan.downlink", "false"},
    {"filter.lorawan.netid", "[  ]"},
    {"filter.lorawan.netid (set)", "[ [00000000, FFFFFFFF] ]"},
    {"filter.lorawan.joineui", "[  ]"},
    {"filter.lorawan.joineui (set)", "[ [0000000000000000, FFFFFFFFFFFFFFFF] ]"},
    {"filter.lorawan.deveui", "[  ]"},
    {"filter.lorawan.deveui (set)", "[ [0000000000000000, FFFFFFFFFFFFFFFF] ]"},
    {"filter.lorawan.proprietary", "true"},
    {"database.enable", "false"},
    {"database.limit.messages", "200"},
    {"database.delay.cooldown", "100 msec"},
    {"gwmp.node", "localhost"},
    {"gwmp.timeout", "3 sec"},
    {"gwmp.service.uplink", "0"},
    {"gwmp.service.downlink", "0"},
    {"gwmp.period.heartbeat", "10 sec"},
    {"gwmp.period.statistics", "30 sec"},
    {"gwmp.autorestart", "10"},
    {"gwmp.limit.datagram", "20000"},
    {"gwmp.radiod.control", "ipc:///var/run/lora/radiod"},
    {"gwmp.report_tx_power", "false"},
    {"api.uplink", "[ ipc:///var/run/lora/uplink ]"},
    {"api.downlink", "[ ipc:///var/run/lora/downlink ]"},
    {"api.control", "[ ipc:///var/run/lora/skyrelay ]"},
    {"api.filters", "[  ]"},
};

// One row of the Files test. Whatever is left out of the changed values is still checked, because
// it must then equal the default.
struct Case {
    const char* name;
    // Texts of the files, parsed in this order into one Configuration.
    std::vector<std::string> files;
    // Result of the last parse call made. The first failure ends the case, so false means that the
    // files after it are not read.
    bool ok;
    std::map<std::string, std::string> changed;  // printed values that differ from the defaults
    std::vector<std::string> log;                // records expected in the log
};

}  // namespace

TEST(Configuration, DefaultsPrintInFixedLayout)
{
    Configuration c;
    std::ostringstream os;
    c.print(os);
    std::string text = os.str();
    // These searches take whole raw lines, including the padding and the line ends, since
    // printed() strips the padding before anything is compared.
    EXPECT_NE(text.find("\n gateway.id                              : 0000000000000000\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n filter.lorawan.netid (set)              : [ [00000000, FFFFFFFF] ]\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n database.delay.cooldown                 : 100 msec\n"), std::string::npos);
    EXPECT_EQ(printed(c), defaults);
    // The order of the keys is fixed.
    std::vector<std::string> order;
    std::istringstream lines(text);
    std::string line;
    // Drops the heading, which would otherwise be taken for a key.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::string key = line.substr(1, 40);
        // erase returns the string itself, so the trimmed key is what gets stored.
        order.push_back(key.erase(key.find_last_not_of(' ') + 1));
    }
    // A vector keeps the sequence and any repeated key, both of which the map from printed()
    // loses.
    const std::vector<std::string> expected = {
        "gateway.id", "filter.crc.valid", "filter.crc.invalid", "filter.crc.none",
        "filter.lorawan.downlink", "filter.lorawan.netid", "filter.lorawan.netid (set)",
        "filter.lorawan.joineui", "filter.lorawan.joineui (set)", "filter.lorawan.deveui",
        "filter.lorawan.deveui (set)", "filter.lorawan.proprietary", "database.enable",
        "database.limit.messages", "database.delay.cooldown", "gwmp.node", "gwmp.timeout",
        "gwmp.service.uplink", "gwmp.service.downlink", "gwmp.period.heartbeat",
        "gwmp.period.statistics", "gwmp.autorestart", "gwmp.limit.datagram",
        "gwmp.radiod.control", "gwmp.report_tx_power", "api.uplink", "api.downlink",
        "api.control", "api.filters"};
    EXPECT_EQ(order, expected);
}

// Rows fall into three outcomes. A value of the wrong kind, or a zero duration, is warned about
// and leaves the earlier value, and parse still succeeds. A number that a key cannot hold, such as
// a negative limit or port 65536, makes parse fail, yet the keys read before it stay set. A syntax
// error fails before any key is taken. Two inputs are adjusted instead: a datagram limit above
// 65507 is lowered to it, and a gateway id that is not clean hexadecimal keeps its leading digits,
// so "0011-2233" becomes 11 and "xyz" becomes 0, even over an id from an earlier file.
TEST(Configuration, Files)
{
    // Filter entries are a value with an optional prefix length. In "0x1000/20", 20 of 32 bits are
    // fixed and 12 are free, giving 00001000 to 00001FFF. "!0x0/1" is everything outside the lower
    // half of 64 bits, so 8000000000000000 upwards. The set prints in ascending order, which puts
    // {00000005} ahead of the range although "5" is listed second. Places in the messages are line
    // and column of the value: after "gwmp.service.uplink = ", 22 characters, it starts at 1:23.
    // Log texts are broken off around the file name, because that name changes from run to run.
    const Case cases[] = {
        {"every key",
         {R"(
[gateway]
id = "0011223344aabbcc"
[filter.crc]
valid = false
invalid = true
none = true
[filter.lorawan]
downlink = true
netid = ["0x1000/20", "5"]
joineui = "!0x0/1"
deveui = []
proprietary = false
[database]
enable = true
limit.messages = 50
delay.cooldown = 250
[gwmp]
node = "ns.example.org"
timeout = 7
service.uplink = 1700
service.downlink = "1701"
period.heartbeat = 5
period.statistics = 60
autorestart = 3
limit.datagram = 1400
radiod.control = "ipc:///tmp/radiod"
report_tx_power = true
[api]
uplink = ["ipc:///tmp/up1", "ipc:///tmp/up2"]
downlink = "ipc:///tmp/down"
control = ["tcp://127.0.0.1:5555"]
filters = ["lora", "FSK"]
)"},
         true,
         {{"gateway.id", "0011223344AABBCC"},
          {"filter.crc.valid", "false"},
          {"filter.crc.invalid", "true"},
          {"filter.crc.none", "true"},
          {"filter.lorawan.downlink", "true"},
          {"filter.lorawan.netid", "[ 0x1000/20, 5 ]"},
          {"filter.lorawan.netid (set)", "[ {00000005}, [00001000, 00001FFF] ]"},
          {"filter.lorawan.joineui", "[ !0x0/1 ]"},
          {"filter.lorawan.joineui (set)", "[ [8000000000000000, FFFFFFFFFFFFFFFF] ]"},
          {"filter.lorawan.deveui", "[  ]"},
          {"filter.lorawan.deveui (set)", "[  ]"},
          {"filter.lorawan.proprietary", "false"},
          {"database.enable", "true"},
          {"database.limit.messages", "50"},
          {"database.delay.cooldown", "250 msec"},
          {"gwmp.node", "ns.example.org"},
          {"gwmp.timeout", "7 sec"},
          {"gwmp.service.uplink", "1700"},
          {"gwmp.service.downlink", "1701"},
          {"gwmp.period.heartbeat", "5 sec"},
          {"gwmp.period.statistics", "60 sec"},
          {"gwmp.autorestart", "3"},
          {"gwmp.limit.datagram", "1400"},
          {"gwmp.radiod.control", "ipc:///tmp/radiod"},
          {"gwmp.report_tx_power", "true"},
          {"api.uplink", "[ ipc:///tmp/up1, ipc:///tmp/up2 ]"},
          {"api.downlink", "[ ipc:///tmp/down ]"},
          {"api.control", "[ tcp://127.0.0.1:5555 ]"},
          {"api.filters", "[ lora, FSK ]"}},
         {"<7> Configuring \"gateway.id\" with 0011223344AABBCC\n",
          "<7> Configuring \"gwmp.timeout\" with 7 sec\n",
          "<7> Configuring \"database.delay.cooldown\" with 250 msec\n",
          "<7> Configuring \"filter.lorawan.netid\" with [ 0x1000/20, 5 ]\n",
          "<7> Configuring \"filter.crc.valid\" with false\n",
          "<7> Configuring \"gwmp.service.uplink\" with 1700\n"}},
        {"empty file", {""}, true, {}, {}},
        {"dotted keys written out", {"gwmp.period.heartbeat = 20\n\"gwmp\".node = \"a\"\n"}, true,
         {{"gwmp.period.heartbeat", "20 sec"}, {"gwmp.node", "a"}}, {}},
        {"gateway.id as integer", {"gateway.id = 4660"}, true, {{"gateway.id", "0000000000001234"}}, {}},
        {"gateway.id with 0x prefix and blanks", {"gateway.id = \"  0XfF\""}, true,
         {{"gateway.id", "00000000000000FF"}}, {}},
        {"gateway.id without digits", {"gateway.id = 4660", "gateway.id = \"xyz\""}, true, {},
         {"<4> \"gateway.id\" in /tmp/skyrelay-test-", ": \"xyz\" is not a hexadecimal number, using 0000000000000000\n"}},
        {"gateway.id with trailing characters", {"gateway.id = \"0011-2233\""}, true,
         {{"gateway.id", "0000000000000011"}},
         {": \"0011-2233\" is not a hexadecimal number, using 0000000000000011\n"}},
        {"gateway.id overflowing", {"gateway.id = \"1FFFFFFFFFFFFFFFF\""}, true,
         {{"gateway.id", "FFFFFFFFFFFFFFFF"}}, {}},
        {"gateway.id negative", {"gateway.id = -1"}, false, {},
         {"<3> Failed to parse \"gateway.id\": -1 in /tmp/skyrelay-test-",
          ".toml:1:14 is negative, expected a non-negative integer or a string of hexadecimal digits\n"}},
        {"bool of another kind ignored with a warning", {"filter.crc.valid = \"yes\""}, true, {},
         {"<4> Ignoring \"filter.crc.valid\" in /tmp/skyrelay-test-", ": expected a boolean, found a string\n"}},
        {"backlog switch in quotes", {"[database]\nenable = \"true\""}, true, {},
         {"<4> Ignoring \"database.enable\" in /tmp/skyrelay-test-", ": expected a boolean, found a string\n"}},
        {"count of another kind", {"database.limit.messages = \"50\""}, true, {},
         {"<4> Ignoring \"database.limit.messages\" in ", ": expected an integer, found a string\n"}},
        {"list of another kind", {"api.uplink = 5"}, true, {},
         {"<4> Ignoring \"api.uplink\" in ", ": expected a string or an array of strings, found an integer\n"}},
        {"autorestart of another kind", {"gwmp.autorestart = \"yes\""}, true, {},
         {"<4> Ignoring \"gwmp.autorestart\" in ", ": expected an integer or a boolean, found a string\n"}},
        {"netid as one string", {"filter.lorawan.netid = \"0x1000/20\""}, true,
         {{"filter.lorawan.netid", "[ 0x1000/20 ]"},
          {"filter.lorawan.netid (set)", "[ [00001000, 00001FFF] ]"}}, {}},
        {"netid array with an integer ignored",
         {"filter.lorawan.netid = [\"5\"]", "filter.lorawan.netid = [\"6\", 7]"}, true,
         {{"filter.lorawan.netid", "[ 5 ]"}, {"filter.lorawan.netid (set)", "[ {00000005} ]"}},
         {": expected a string or an array of strings, found an array holding an integer\n"}},
        {"netid empty array", {"filter.lorawan.netid = []"}, true,
         {{"filter.lorawan.netid (set)", "[  ]"}}, {}},
        {"invalid filter entry skipped", {"filter.lorawan.netid = [\"abc\", \"7\"]"}, true,
         {{"filter.lorawan.netid", "[ abc, 7 ]"}, {"filter.lorawan.netid (set)", "[ {00000007} ]"}},
         {"<4> Invalid filter: \"abc\": stoul\n"}},
        {"service as integer and string", {"gwmp.service.uplink = 1700", "gwmp.service.downlink = \"1700\""},
         true, {{"gwmp.service.uplink", "1700"}, {"gwmp.service.downlink", "1700"}}, {}},
        {"service of another kind", {"gwmp.service.uplink = 1.5"}, true, {},
         {"<4> Ignoring \"gwmp.service.uplink\" in ", ": expected a string or an integer, found a floating-point number\n"}},
        {"service names and the port bounds",
         {"gwmp.service.uplink = 1\ngwmp.service.downlink = \"65535\"", "gwmp.node = \"n\"\ngwmp.service.uplink = \"lora-up\""},
         true, {{"gwmp.node", "n"}, {"gwmp.service.uplink", "lora-up"}, {"gwmp.service.downlink", "65535"}}, {}},
        {"port 0", {"gwmp.service.downlink = 0"}, false, {},
         {"<3> Failed to parse \"gwmp.service.downlink\": 0 in /tmp/skyrelay-test-",
          ".toml:1:25 is out of range, expected a port from 1 to 65535\n"}},
        {"port above 65535", {"gwmp.service.uplink = 65536"}, false, {},
         {"<3> Failed to parse \"gwmp.service.uplink\": 65536 in /tmp/skyrelay-test-",
          ".toml:1:23 is out of range, expected a port from 1 to 65535\n"}},
        {"port above 65535 as text", {"gwmp.service.uplink = \"99999999999999999999\""}, false, {},
         {"<3> Failed to parse \"gwmp.service.uplink\": \"99999999999999999999\" in /tmp/skyrelay-test-",
          ".toml:1:23 is out of range, expected a port from 1 to 65535\n"}},
        {"autorestart true", {"gwmp.autorestart = 4", "gwmp.autorestart = true"}, true, {}, {}},
        {"autorestart false", {"gwmp.autorestart = false"}, true, {{"gwmp.autorestart", "false"}},
         {"<7> Configuring \"gwmp.autorestart\" with false\n"}},
        {"autorestart 0", {"gwmp.autorestart = 0"}, true, {{"gwmp.autorestart", "false"}}, {}},
        // A value that a key cannot hold is told as the file writes it, with its place.
        {"negative limit", {"database.limit.messages = -1"}, false, {},
         {"<3> Failed to parse \"database.limit.messages\": -1 in /tmp/skyrelay-test-",
          ".toml:1:27 is negative, expected an integer from 0 to 4294967295\n"}},
        {"negative datagram limit in its table", {"[gwmp]\nnode = \"x\"\n\n[gwmp.limit]\ndatagram = -20000"},
         false, {{"gwmp.node", "x"}},
         {"<3> Failed to parse \"gwmp.limit.datagram\": -20000 in /tmp/skyrelay-test-",
          ".toml:5:12 is negative, expected an integer from 0 to 4294967295\n"}},
        {"limit too large", {"gwmp.limit.datagram = 4294967296"}, false, {},
         {"<3> Failed to parse \"gwmp.limit.datagram\": 4294967296 in /tmp/skyrelay-test-",
          ".toml:1:23 is too large, expected an integer from 0 to 4294967295\n"}},
        {"negative duration", {"[database]\ndelay.cooldown = -100"}, false, {},
         {"<3> Failed to parse \"database.delay.cooldown\": -100 in /tmp/skyrelay-test-",
          ".toml:2:18 is negative, expected an integer from 0 to 4294967295\n"}},
        {"negative service", {"gwmp.service.uplink = -5"}, false, {},
         {"<3> Failed to parse \"gwmp.service.uplink\": -5 in /tmp/skyrelay-test-",
          ".toml:1:23 is out of range, expected a port from 1 to 65535\n"}},
        {"negative autorestart", {"gwmp.autorestart = -5"}, false, {},
         {"<3> Failed to parse \"gwmp.autorestart\": -5 in /tmp/skyrelay-test-",
          ".toml:1:20 is negative, expected an integer from 0 to 4294967295\n"}},
        // A datagram above the largest UDP payload cannot be sent at all.
        {"datagram limit of the largest UDP payload", {"gwmp.limit.datagram = 65507"}, true,
         {{"gwmp.limit.datagram", "65507"}}, {"<7> Configuring \"gwmp.limit.datagram\" with 65507\n"}},
        {"datagram limit above the largest UDP payload", {"[gwmp]\nlimit.datagram = 70000"}, true,
         {{"gwmp.limit.datagram", "65507"}},
         {"<4> \"gwmp.limit.datagram\" in /tmp/skyrelay-test-",
          ".toml:2:18: 70000 is above the largest UDP payload of 65507 bytes, using 65507\n",
          "<7> Configuring \"gwmp.limit.datagram\" with 65507\n"}},
        {"largest datagram limit", {"gwmp.limit.datagram = 4294967295"}, true,
         {{"gwmp.limit.datagram", "65507"}}, {": 4294967295 is above the largest UDP payload"}},
        {"range error keeps the keys read before it",
         {"gwmp.node = \"kept\"\ngwmp.timeout = 9\ngwmp.period.heartbeat = -1\ngwmp.limit.datagram = 5"},
         false, {{"gwmp.node", "kept"}, {"gwmp.timeout", "9 sec"}}, {}},
        {"zero durations refused",
         {"gwmp.timeout = 0\ngwmp.period.heartbeat = 0\ngwmp.period.statistics = 0\ndatabase.delay.cooldown = 0"},
         true, {},
         {"<4> Refusing 0 for \"gwmp.timeout\", keeping 3 sec\n",
          "<4> Refusing 0 for \"gwmp.period.heartbeat\", keeping 10 sec\n",
          "<4> Refusing 0 for \"gwmp.period.statistics\", keeping 30 sec\n",
          "<4> Refusing 0 for \"database.delay.cooldown\", keeping 100 msec\n"}},
        {"zero keeps the earlier file's value", {"gwmp.timeout = 5", "gwmp.timeout = 0"}, true,
         {{"gwmp.timeout", "5 sec"}}, {"<4> Refusing 0 for \"gwmp.timeout\", keeping 5 sec\n"}},
        {"later file replaces, lists whole",
         {"gwmp.node = \"first\"\napi.uplink = [\"a\", \"b\"]\nfilter.lorawan.netid = \"5\"",
          "gwmp.node = \"second\"\napi.uplink = [\"c\"]"},
         true,
         {{"gwmp.node", "second"}, {"api.uplink", "[ c ]"}, {"filter.lorawan.netid", "[ 5 ]"},
          {"filter.lorawan.netid (set)", "[ {00000005} ]"}}, {}},
        {"second file sets only the node",
         {"gwmp.timeout = 8\nfilter.lorawan.joineui = \"1\"", "gwmp.node = \"n\""}, true,
         {{"gwmp.timeout", "8 sec"}, {"gwmp.node", "n"}, {"filter.lorawan.joineui", "[ 1 ]"},
          {"filter.lorawan.joineui (set)", "[ {0000000000000001} ]"}}, {}},
        {"syntax error", {"gwmp.node = "}, false, {}, {"<3> Failed to parse file: "}},
        {"syntax error leaves the record unchanged", {"gwmp.node = \"x\"\n[[[", }, false, {}, {}},
    };
    for (const auto& c : cases) {
        // Adds the case name to failure messages, as all rows fail at the same few lines.
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Made anew for each row, so no value carries over from one case to the next, while the
        // files within a row share it.
        Configuration configuration;
        Statistics statistics;
        bool ok = true;
        for (const auto& text : c.files) {
            // Lives for one pass of the loop: the file is removed before the next one is written,
            // so a later parse can keep earlier values only through the configuration itself.
            TomlFile file(text);
            ok = configuration.parse(file.path, statistics);
            // Without this stop, a later file that parses well would overwrite the failure in ok.
            if (!ok)
                break;
        }
        EXPECT_EQ(ok, c.ok);
        // auto drops the const and makes a copy, so the changes of one case do not reach the
        // shared defaults.
        auto expected = defaults;
        for (const auto& [key, value] : c.changed)
            expected[key] = value;
        // Compares all keys, also after a failed parse, which shows both the values kept and those
        // not reached. In the range error row, gwmp.limit.datagram stays at 20000 although the
        // file sets it to 5 after the bad heartbeat.
        EXPECT_EQ(printed(configuration), expected);
        // Looks for each text anywhere in the log. A row with no texts makes no claim about the
        // log, not even that it is empty.
        for (const auto& record : c.log)
            EXPECT_TRUE(log.contains(record)) << record << "\nlog:\n" << log.text();
    }
}

// Failure to open is told by the return value and a log record; an exception leaving parse would
// fail the test.
TEST(Configuration, MissingFileFails)
{
    LogCapture log;
    Configuration c;
    Statistics s;
    EXPECT_FALSE(c.parse("/tmp/does-not-exist.toml", s));
    EXPECT_TRUE(log.contains("<3> Failed to parse file: ")) << log.text();
}

// The second file has no filter keys, yet the texts must still describe the filters in force,
// which come from the first. Unlike the printed "(set)" values, these texts end in a newline.
TEST(Configuration, StatisticsTextsFollowTheLastFile)
{
    LogCapture log;
    Configuration c;
    Statistics s;
    EXPECT_EQ(s.devaddr_filter, "");
    EXPECT_EQ(s.join_eui_filter, "");
    TomlFile first("filter.lorawan.netid = \"0x1000/20\"\nfilter.lorawan.joineui = [\"5\"]");
    TomlFile second("gwmp.node = \"x\"");
    // ASSERT rather than EXPECT, since the texts and sets below mean nothing if either file was
    // not read.
    ASSERT_TRUE(c.parse(first.path, s));
    ASSERT_TRUE(c.parse(second.path, s));
    EXPECT_EQ(s.devaddr_filter, "[ [00001000, 00001FFF] ]\n");
    EXPECT_EQ(s.join_eui_filter, "[ {0000000000000005} ]\n");
    // 0x1234 lies between 0x1000 and 0x1FFF; 0xA1B2C3 lies far above, which shows that the default
    // full range has been replaced and not added to.
    EXPECT_TRUE(c.netid_set.contains(0x1234));
    EXPECT_FALSE(c.netid_set.contains(0xA1B2C3));
}

// Both tables are known but empty, so neither a "Configuring" record nor an unknown-table warning
// may appear.
TEST(Configuration, NothingLoggedForAbsentKeys)
{
    LogCapture log;
    Configuration c;
    Statistics s;
    TomlFile file("[gwmp]\n[filter.lorawan]\n");
    ASSERT_TRUE(c.parse(file.path, s));
    EXPECT_EQ(log.text(), "");
}

// Misspelt keys and tables would leave their values at the defaults without a word.
TEST(Configuration, UnknownKeysAndTablesAreToldWithFileAndPlace)
{
    LogCapture log;
    Configuration c;
    Statistics s;
    TomlFile file("[database]\nenabel = true\n[gwmpp]\nnode = \"x\"\n[gwmp.service]\nuplink = 1700\nup = 1\n"
                  "[filter.crc.valid]\nx = 1\n[api]\nfilters = [\"a\"]\nextra.deep = 2\n");
    ASSERT_TRUE(c.parse(file.path, s));
    // The texts end after the line number, leaving the column open. The path is part of them, so
    // they are built at run time.
    for (const std::string& line : {
             "<4> Ignoring unknown key \"database.enabel\" in " + file.path + ":2:",
             "<4> Ignoring unknown table \"gwmpp\" in " + file.path + ":3:",
             "<4> Ignoring unknown key \"gwmp.service.up\" in " + file.path + ":7:",
             "<4> Ignoring unknown table \"api.extra\" in " + file.path + ":12:",
         })
        EXPECT_TRUE(log.contains(line)) << line << "\nlog:\n" << log.text();
    // A known key of another kind is told as such, once.
    EXPECT_TRUE(log.contains("<4> Ignoring \"filter.crc.valid\" in " + file.path + ": expected a boolean, found a table"))
        << log.text();
    // Guards against a second report: filter.crc.valid is a known key that happens to hold a table
    // here, and must not also count as an unknown table.
    EXPECT_FALSE(log.contains("unknown table \"filter.crc.valid\"")) << log.text();
    EXPECT_FALSE(c.database_enable);
    // Valid keys next to the unknown ones still take effect, while the misspelt "enabel" leaves
    // database.enable at false.
    EXPECT_EQ(c.gwmp_service_uplink, "1700");
    EXPECT_EQ(c.api_filters, std::vector<std::string>{"a"});
}

// The kind of file has to be checked before reading, as /dev/zero would deliver bytes without end.
TEST(Configuration, AnythingButARegularFileFails)
{
    LogCapture log;
    Statistics s;
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        {"/tmp", "<3> Failed to parse file: /tmp is not a regular file"},
        {"/dev/zero", "<3> Failed to parse file: /dev/zero is not a regular file"},
        {"/tmp/does-not-exist.toml", "<3> Failed to parse file: /tmp/does-not-exist.toml: No such file or directory"},
    };
    // The log is shared by the three passes, which works because each expected text names its own
    // path.
    for (const auto& c : cases) {
        Configuration configuration;
        EXPECT_FALSE(configuration.parse(c.path, s)) << c.path;
        EXPECT_TRUE(log.contains(c.text)) << c.text << "\nlog:\n" << log.text();
    }
    // 2 << 20 is 2097152 bytes, twice the limit. The content is one long TOML comment and thus
    // valid syntax, so the size is the only ground for refusal.
    TomlFile large(std::string(2 << 20, '#'));
    Configuration configuration;
    EXPECT_FALSE(configuration.parse(large.path, s));
    EXPECT_TRUE(log.contains("is larger than 1048576 bytes")) << log.text();
}

// missing() names one key at a time, uplink before downlink, and gives nullopt once both are set.
// The initial services, printed as 0, count as missing. A service name such as "lora-down"
// satisfies it as well as a port number.
TEST(Configuration, TheNetworkServerPortsAreNeeded)
{
    Configuration c;
    EXPECT_EQ(c.missing(), std::optional<std::string>("gwmp.service.uplink"));
    c.gwmp_service_uplink = "1700";
    EXPECT_EQ(c.missing(), std::optional<std::string>("gwmp.service.downlink"));
    c.gwmp_service_downlink = "lora-down";
    EXPECT_EQ(c.missing(), std::nullopt);
}

TEST(Configuration, ShippedFilesReadWithoutWarnings)
{
    for (const char* name : {"/testing/gateway/conf/skyrelay.toml", "/dist/etc/lora/skyrelay.toml"}) {
        SCOPED_TRACE(name);
        // Captured per file, so a warning is attributed to the file named in the trace.
        LogCapture log;
        Configuration c;
        Statistics s;
        const char* source = std::getenv("GW_SOURCE_DIR");
        // Has to come before the path is built, because constructing a std::string from a null
        // pointer is undefined. The variable must therefore be set in the environment of the test
        // run.
        ASSERT_NE(source, nullptr);
        ASSERT_TRUE(c.parse(std::string(source) + name, s));
        // Warnings carry the prefix <4>; the <7> records for configured keys are expected and do
        // not matter here.
        EXPECT_FALSE(log.contains("<4>")) << log.text();
    }
}
