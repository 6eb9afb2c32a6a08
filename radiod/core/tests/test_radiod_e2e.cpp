/*
 * radiod-null driven through its real interfaces: command line, PID file,
 * signals, the three ZeroMQ endpoints and the configuration file it rewrites.
 * Runs inside a private mount namespace (testing/inns), so the default paths
 * under /var/run/lora and /tmp are the test's own.
 */
#include <gtest/gtest.h>

#include "gwtest/inns.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "protos/control-beacon.pb-c.h"
#include "protos/control-channel.pb-c.h"
#include "protos/control-cw.pb-c.h"
#include "protos/control-lbt.pb-c.h"
#include "protos/control-rpc.pb-c.h"
#include "protos/control-scan.pb-c.h"
#include "protos/control-statistic.pb-c.h"
#include "protos/control-version.pb-c.h"
#include "protos/downlink-container.pb-c.h"
#include "protos/uplink-container.pb-c.h"

namespace {

// Tests pass only the configuration path to the daemon. The PID path is its built-in default, so a
// test can check that file without naming it on the command line.
const char *const pid_file = "/var/run/lora/radiod.pid";
const char *const config_file = "/tmp/radiod-test/radiod.json";

using clock_type = std::chrono::steady_clock;

// Gives an empty string when the file cannot be opened, so a loop that polls a log not yet created
// simply tries again. Reading through the stream buffer also works for /proc files, whose reported
// size is 0.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The old content is truncated, and the stream closes on return, so another process that opens the
// file afterwards reads the complete text.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// stat follows links, so a dangling link counts as absent. Where the link itself matters, lstat is
// needed instead.
bool exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// Takes the generic base of a generated message, hence the &r.base of the callers. The result is
// an independent copy: strings, arrays and submessages the message points to need to live only
// until this returns.
std::string pack(const ProtobufCMessage *m)
{
    std::string out(protobuf_c_message_get_packed_size(m), '\0');
    protobuf_c_message_pack(m, (uint8_t *)&out[0]);
    return out;
}

/* One radiod-null process with its standard error in a file. */
struct daemon_process {
    // Positive while a child is running or not yet reaped, otherwise -1. stop() relies on this to
    // do nothing for a process that never started or has already been waited for.
    pid_t pid = -1;
    std::string log;
    // Exit code of the last process that ended, or 128 plus the signal number when a signal ended
    // it. It is not reset by start(), so read it only after wait_exit() has returned true or
    // stop() has run.
    int status = -1;

    // Returns right after the fork without waiting for the daemon to be ready. The same object can
    // be started again once its process has ended; log then names the new process's file.
    void start(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        // Shared by all objects in the test program, so a second daemon or a restart never writes
        // over the log of an earlier one.
        static int count;
        log = "/tmp/radiod-test/radiod." + std::to_string(++count) + ".log";
        pid = fork();
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            // putenv keeps the pointer it is given, so each string needs a copy of its own. The
            // copies are never freed because execv replaces the whole memory image. The parent's
            // environment stays unchanged.
            for (const auto &e : env)
                putenv(strdup(e.c_str()));
            std::vector<char *> argv;
            argv.push_back((char *)RADIOD_NULL);
            for (auto &a : args)
                argv.push_back(strdup(a.c_str()));
            argv.push_back(nullptr);
            execv(RADIOD_NULL, argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and destructors the
            // child inherited from the test program, and the parent sees status 127.
            _exit(127);
        }
    }
    /* True when the process ended within the time; its status is kept. */
    bool wait_exit(double seconds)
    {
        auto end = clock_type::now() + std::chrono::duration<double>(seconds);
        while (clock_type::now() < end) {
            int st;
            // WNOHANG makes waitpid return 0 while the child still runs, so the loop can watch the
            // deadline. A short limit therefore also serves as a check that the process is still
            // alive.
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                // An exit(1) gives 1, while death by SIGTERM (15) gives 143 and by SIGKILL (9)
                // gives 137. A test that expects 0 thus also proves that the signal was handled
                // rather than fatal.
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                // Once reaped, the number may be given to another process, so it must not be
                // signalled again by stop() or the destructor.
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Asks with SIGTERM first and turns to SIGKILL only after 20 seconds. Calling it twice does no
    // harm, so a test may stop the daemon early to read its final status and files, and TearDown
    // still calls it.
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            if (!wait_exit(20)) {
                kill(pid, SIGKILL);
                wait_exit(20);
            }
        }
    }
    // Ends daemons that are local to a test, such as a second instance, even when a failed ASSERT
    // returns from the test early.
    ~daemon_process() { stop(); }
};

class E2E : public ::testing::Test {
protected:
    // One context serves all sockets of a test. It may be used from several threads at once, the
    // sockets made from it may not.
    void *context = nullptr;
    // Stays null unless subscribe() ran. next_uplink() and wait_event() need it, so a test that
    // starts with with_sub false must not call them.
    void *sub = nullptr;
    daemon_process radiod;

    void SetUp() override
    {
        // The result is ignored because the directory may remain from an earlier test. The
        // configuration is copied afresh each time, since a committed change rewrites it in place.
        mkdir("/tmp/radiod-test", 0755);
        write_file(config_file, read_file(FIXTURE_DIR "/radiod.json"));
        context = zmq_ctx_new();
    }
    void TearDown() override
    {
        // The order matters: zmq_ctx_term blocks until every socket of the context is closed, so
        // the subscriber goes first, and any socket a test opened must be closed by then too.
        radiod.stop();
        if (sub)
            zmq_close(sub);
        zmq_ctx_term(context);
    }
    void subscribe()
    {
        sub = zmq_socket(context, ZMQ_SUB);
        // The 200 ms receive time-out lets next_uplink() wake up and look at its deadline. With
        // linger 0, closing the socket does not hold back the end of the context.
        int linger = 0, timeout = 200;
        zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
        // A filter of length 0 matches every message. Without a subscription a SUB socket receives
        // nothing at all.
        zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
        // Connecting works before the daemon has bound the endpoint, because ZeroMQ keeps retrying
        // in the background.
        ASSERT_EQ(zmq_connect(sub, "ipc:///var/run/lora/uplink"), 0);
    }
    /* Starts radiod-null on the test configuration; waits until it answers. */
    void start(std::vector<std::string> env = {}, bool with_sub = true)
    {
        // Subscribing comes before the launch so that the events sent during start-up can be
        // received. A subscriber connected later would miss them, as PUB/SUB does not replay
        // messages.
        if (with_sub)
            subscribe();
        radiod.start({"-f", "-vvv", config_file}, env);
        auto end = clock_type::now() + std::chrono::seconds(20);
        while (clock_type::now() < end) {
            // get_version changes nothing, so it serves as the readiness probe. An answer proves
            // only that the request endpoint works; tests that need the running state also wait
            // for event 3.
            if (call_status("get_version") == 0)
                return;
        }
        FAIL() << "radiod-null does not answer; log:\n" << read_file(radiod.log);
    }
    /* Next uplink container within the time, or null. */
    Proto__Uplink__Container *next_uplink(double seconds)
    {
        auto end = clock_type::now() + std::chrono::duration<double>(seconds);
        while (clock_type::now() < end) {
            zmq_msg_t m;
            zmq_msg_init(&m);
            // A negative result is normally the 200 ms time-out, after which the loop checks its
            // deadline. The message is closed on both paths.
            if (zmq_msg_recv(&m, sub, 0) >= 0) {
                // Unpacking copies the data out of the ZeroMQ buffer, so that can be closed at
                // once. Bytes that do not decode are skipped; a decoded container belongs to the
                // caller, who frees it with free_unpacked.
                auto *c = proto__uplink__container__unpack(NULL, zmq_msg_size(&m), (const uint8_t *)zmq_msg_data(&m));
                zmq_msg_close(&m);
                if (c)
                    return c;
            } else {
                zmq_msg_close(&m);
            }
        }
        return nullptr;
    }
    /* Waits for a system event; other messages are skipped. */
    bool wait_event(int event, double seconds)
    {
        auto end = clock_type::now() + std::chrono::duration<double>(seconds);
        while (clock_type::now() < end) {
            // Skipped messages are consumed and freed. Events must therefore be awaited in the
            // order they arrive: one passed over while waiting for another cannot be found later.
            Proto__Uplink__Container *c = next_uplink(0.2);
            if (!c)
                continue;
            // Event and system are members of unions, so each case tag is checked before the
            // pointer behind it is followed. The result is stored in match because the container
            // is freed before it is used.
            bool match = c->messages_case == PROTO__UPLINK__CONTAINER__MESSAGES_EVENT &&
                         c->event->events_case == PROTO__EVENT__UPLINK__EVENTS_SYSTEM &&
                         (int)c->event->system->event == event;
            proto__uplink__container__free_unpacked(c, NULL);
            if (match)
                return true;
        }
        return false;
    }
    /* Raw request bytes in, raw reply bytes out (empty when nothing came). */
    std::string exchange(const std::string &request)
    {
        // Each exchange has a socket of its own. A REQ socket must receive a reply before it may
        // send again, so one that timed out would be stuck, and separate sockets let two threads
        // make calls at the same time.
        void *req = zmq_socket(context, ZMQ_REQ);
        // Linger 0 drops a request that could not be delivered instead of blocking zmq_ctx_term.
        // The 15 second limit is what other tests measure against when they tell an answer from a
        // time-out.
        int linger = 0, timeout = 15000;
        zmq_setsockopt(req, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_setsockopt(req, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
        zmq_connect(req, "ipc:///var/run/lora/radiod");
        std::string reply;
        if (zmq_send(req, request.data(), request.size(), 0) >= 0) {
            zmq_msg_t m;
            zmq_msg_init(&m);
            if (zmq_msg_recv(&m, req, 0) >= 0)
                reply.assign((const char *)zmq_msg_data(&m), zmq_msg_size(&m));
            zmq_msg_close(&m);
        }
        zmq_close(req);
        return reply;
    }
    // Returns the status in the reply, or -1 when the received bytes do not decode as one. The
    // tests see 0 for success, 1 for a refused or failed request, 2 for a bad request and 3 for a
    // service that is not offered.
    int call(const char *service, const std::string *payload = nullptr, std::string *out = nullptr)
    {
        Proto__Control__Request r = PROTO__CONTROL__REQUEST__INIT;
        r.service = (char *)service;
        if (payload) {
            // The request only borrows the payload. has_protobuf must be set as well, otherwise
            // the optional field is left out when packing.
            r.has_protobuf = 1;
            r.protobuf.data = (uint8_t *)payload->data();
            r.protobuf.len = payload->size();
        }
        std::string bytes = exchange(pack(&r.base));
        Proto__Control__Reply *reply = proto__control__reply__unpack(NULL, bytes.size(), (const uint8_t *)bytes.data());
        if (!reply)
            return -1;
        int status = reply->status;
        // The payload is copied before the reply is freed. A reply without one empties *out, so
        // nothing from an earlier call remains in it.
        if (out)
            out->assign((const char *)reply->protobuf.data, reply->has_protobuf ? reply->protobuf.len : 0);
        proto__control__reply__free_unpacked(reply, NULL);
        return status;
    }
    int call_status(const char *service) { return call(service); }
    // Null when the call fails or its payload does not decode. The caller frees the result.
    Proto__Statistic__Reply *statistics()
    {
        std::string payload;
        if (call("get_statistics", nullptr, &payload) != 0)
            return nullptr;
        return proto__statistic__reply__unpack(NULL, payload.size(), (const uint8_t *)payload.data());
    }
};

// Runs the command through the shell, waits for it and joins both streams with a bar. One
// comparison then checks the text and where it went: "|" followed by text means all of it was on
// standard error and nothing on standard output.
std::string run_capture(const std::string &command, int *status)
{
    std::string out_file = "/tmp/radiod-test/cli.out";
    int r = system((command + " >" + out_file + " 2>" + out_file + ".err").c_str());
    *status = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    return read_file(out_file) + "|" + read_file(out_file + ".err");
}

// Compared byte for byte, column spacing included, so a changed option or help text in the daemon
// has to be changed here as well.
const std::string usage =
    "The LoRa daemon\nUsage:\n  radiod [OPTION...] FILE...\n\n  -g, --gps GPS        Use the given GPS device.\n"
    "  -s, --serial SERIAL  Use the given serial number.\n  -f, --foreground     Do not run in background.\n"
    "  -v, --verbose        Turn on verbose output.\n                       This option can be used multiple "
    "times.\n      --version        Print version string and exit.\n  -h, --help           Print this help "
    "message and exit.\n";

} // namespace

// Asking for help prints to standard output and exits with 0. The same text for a missing file or
// an unknown option goes to standard error with status 1.
TEST_F(E2E, CommandLine)
{
    struct {
        std::string args;
        int status;
        std::string output; /* stdout|stderr */
    } cases[] = {
        {"--version", 0, "radiod 2.5.2\n|"},
        {"-h", 0, usage + "|"},
        {"--help", 0, usage + "|"},
        {"", 1, "|" + usage},
        {"-f", 1, "|" + usage},
        {"--bogus x.json", 1, "|" + usage},
    };
    for (const auto &tc : cases) {
        int status;
        std::string out = run_capture(std::string(RADIOD_NULL) + " " + tc.args, &status);
        EXPECT_EQ(status, tc.status) << tc.args;
        EXPECT_EQ(out, tc.output) << tc.args;
    }
    // None of these runs gets far enough to leave a PID file behind.
    EXPECT_FALSE(exists(pid_file));
}

TEST_F(E2E, FilesItCannotStartWithEndTheStartWithTheirReason)
{
    /* Each file is refused within a bounded time with a line that says why: a path that is no
     * regular file (a FIFO once held the start, /dev/zero grew the daemon without end), a file too
     * large, a syntax error (where it is), values no member can hold. Accepted with a warning: enabled
     * beacons on no frequency, which run none. */
    const std::string dir = "/tmp/radiod-test/";
    // No writer ever opens this FIFO, so a plain blocking open for reading would wait forever.
    mkfifo((dir + "fifo").c_str(), 0644);
    mkdir((dir + "directory").c_str(), 0755);
    // Blanks between two braces are valid JSON of 5242882 bytes, so only the limit of 4194304
    // bytes can be the reason for refusing it.
    write_file(dir + "large.json", "{" + std::string(5 * 1024 * 1024, ' ') + "}");
    write_file(dir + "syntax.json", "{\n  \"gateway_conf\": {\n    \"beacon_enable\": tru\n  }\n}\n");
    write_file(dir + "power.json", R"({"gateway_conf": {"beacon_power": 300}})");
    // 1e39 lies beyond the range of a single-precision float, whose maximum is about 3.4e38, so
    // the range check has to see the value before any narrowing.
    write_file(dir + "offset.json", R"({"SX1301_conf": {"radio_0": {"rssi_offset": 1e39}}})");
    write_file(dir + "gain.json", R"({"SX1301_conf": {"antenna_gain": -1000}})");
    write_file(dir + "no-frequency.json", R"({"gateway_conf": {"beacon_enable": true, "beacon_period": 128,
        "beacon_freq_nb": 0}})");
    const struct {
        std::string file;
        int status; /* -1: it runs */
        std::string line;
    } cases[] = {
        {dir + "fifo", 1, "Not a regular file: " + dir + "fifo"},
        {"/dev/zero", 1, "Not a regular file: /dev/zero"},
        {dir + "directory", 1, "Not a regular file: " + dir + "directory"},
        {dir + "large.json", 1, "File too large: " + dir + "large.json (more than 4194304 bytes)"},
        {dir + "syntax.json", 1, "<3> Syntax error in " + dir + "syntax.json at line 3, column 25"},
        {dir + "power.json", 1, "<3> Invalid beacon power: 300"},
        {dir + "offset.json", 1, "<3> Invalid value for \"radio_0.rssi_offset\": 1e+39, must be in [-256;256]"},
        {dir + "gain.json", 1, "<3> Invalid value for \"antenna_gain\": -1000, must be in [-256;256]"},
        {dir + "no-frequency.json", -1, "<4> Beacons are enabled with \"beacon_freq_nb\" 0: no beacon is sent"},
    };
    for (const auto &tc : cases) {
        radiod.start({"-f", tc.file});
        if (tc.status < 0) {
            // A daemon that keeps running gives no exit to wait for, so the log is polled for the
            // warning first. For the refused files the log is read once after the exit, when it is
            // complete.
            const auto end = clock_type::now() + std::chrono::seconds(20);
            while (read_file(radiod.log).find(tc.line) == std::string::npos && clock_type::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // For the accepted file the wait is meant to run out: still alive half a second after the
        // warning counts as running. The others get up to 20 seconds to end by themselves.
        const bool ended = radiod.wait_exit(tc.status < 0 ? 0.5 : 20);
        const std::string log = read_file(radiod.log);
        if (tc.status < 0) {
            EXPECT_FALSE(ended) << tc.file << "\n" << log;
            // The process has to be gone before the next case starts, because the same object is
            // used again and start() overwrites its pid.
            radiod.stop();
        } else {
            EXPECT_TRUE(ended) << tc.file << "\n" << log;
            if (!ended)
                radiod.stop();
            EXPECT_EQ(radiod.status, tc.status) << tc.file;
        }
        EXPECT_NE(log.find(tc.line), std::string::npos) << tc.line << "\n" << log;
    }
}

TEST_F(E2E, RequestsOfMegabytesAreAnsweredBadRequest)
{
    /* A request beyond the message size was dropped with its connection: the client waited for an
     * answer until its own time-out. */
    start({}, false);
    // The payload means nothing to get_version; only its size matters. Each round sends an
    // oversized request and then a normal one, so an endpoint that breaks after the refusal shows
    // at once.
    for (size_t megabytes : {1, 2, 4, 8}) {
        const std::string payload(megabytes * 1024 * 1024, 'x');
        const auto t0 = clock_type::now();
        EXPECT_EQ(call("get_version", &payload), 2) << megabytes << " MB";
        // Must stay below the 15 second receive time-out in exchange(), or a call that merely ran
        // out could pass as answered.
        EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(14)) << megabytes << " MB: answered, not timed out";
        EXPECT_EQ(call("get_version"), 0) << "answered again after " << megabytes << " MB";
    }
    EXPECT_NE(read_file(radiod.log).find("Request too large: "), std::string::npos) << read_file(radiod.log);
}

TEST_F(E2E, RemoteCallsPidFileAndSigterm)
{
    start({}, true);
    EXPECT_TRUE(wait_event(3, 20)) << "STARTED";

    std::string payload;
    ASSERT_EQ(call("get_version", nullptr, &payload), 0);
    Proto__Version__Reply *v = proto__version__reply__unpack(NULL, payload.size(), (const uint8_t *)payload.data());
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->version, "radiod 2.5.2");
    proto__version__reply__free_unpacked(v, NULL);

    Proto__Statistic__Reply *s = statistics();
    ASSERT_NE(s, nullptr);
    const char *names[] = {"uplink_received", "uplink_invalid", "uplink_valid", "uplink_bytes_received",
                           "downlink_requested", "downlink_scheduled", "downlink_transmitted",
                           "downlink_bytes_transmitted"};
    // The first eight counters have fixed names and a fixed order, and more may follow them. The
    // size is asserted first because the loop indexes the array.
    ASSERT_GE(s->n_statistics, 8u);
    for (size_t i = 0; i < 8; i++)
        EXPECT_STREQ(s->statistics[i]->name, names[i]);
    proto__statistic__reply__free_unpacked(s, NULL);

    EXPECT_EQ(call("no_such_service"), 3);
    Proto__Cw__StartRequest cw = PROTO__CW__START_REQUEST__INIT;
    cw.frequency = 868100000;
    std::string cw_payload = pack(&cw.base);
    // The null radio does not offer this service and answers it with the same status as an unknown
    // name.
    EXPECT_EQ(call("cw_start", &cw_payload), 3);
    // Goes through exchange() because call() can only send well-formed requests. The bytes must
    // still bring a reply, since a REQ client would otherwise wait for its full time-out.
    std::string garbage = exchange(std::string("\xff\x01\x02garbage", 10));
    Proto__Control__Reply *bad = proto__control__reply__unpack(NULL, garbage.size(), (const uint8_t *)garbage.data());
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->status, PROTO__CONTROL__REPLY__STATUS__BAD_REQUEST);
    proto__control__reply__free_unpacked(bad, NULL);
    EXPECT_EQ(call("get_version"), 0) << "the endpoint still answers";

    std::string pid_text = read_file(pid_file);
    // With -f the daemon does not fork into the background, so the number it writes is that of the
    // child started here.
    EXPECT_EQ(pid_text, std::to_string(radiod.pid) + "\n");
    // Uses the same default PID file, whose lock the first instance holds. It must give up with
    // status 1 and leave the file's content as it was.
    daemon_process second;
    second.start({"-f", config_file});
    ASSERT_TRUE(second.wait_exit(20));
    EXPECT_EQ(second.status, 1);
    std::string log = read_file(second.log);
    EXPECT_NE(log.find("Failed to lock pid file"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to create PID file"), std::string::npos) << log;
    EXPECT_EQ(read_file(pid_file), pid_text) << "the first instance keeps its PID file";

    auto begin = clock_type::now();
    kill(radiod.pid, SIGTERM);
    ASSERT_TRUE(radiod.wait_exit(20)) << read_file(radiod.log);
    // wait_exit() allows 20 seconds so that a slow stop is reported with its log; the real
    // requirement is this bound of 2 seconds.
    EXPECT_LT(std::chrono::duration<double>(clock_type::now() - begin).count(), 2.0);
    EXPECT_EQ(radiod.status, 0);
    EXPECT_FALSE(exists(pid_file));
    EXPECT_NE(read_file(radiod.log).find("radiod stop is requested"), std::string::npos);
}

namespace {

/* The blocked-signal mask of one thread of a process, from /proc. */
uint64_t blocked_signals(pid_t pid, const std::string &tid)
{
    // The SigBlk line is a hexadecimal mask in which signal n is bit n-1. The result is 0 when the
    // thread no longer exists, which looks the same as nothing blocked.
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/task/" + tid + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "SigBlk:") == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// Each thread is a directory named by its thread ID; the dot entries are skipped. The list is
// empty when the process is gone.
std::vector<std::string> threads_of(pid_t pid)
{
    std::vector<std::string> tids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return tids;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            tids.push_back(e->d_name);
    closedir(d);
    return tids;
}

} // namespace

/* A stop signal is taken by the entry thread, which only waits: no worker sees its blocking call
 * fail with EINTR at shutdown and log an error for it. */
TEST_F(E2E, StopSignalsReachTheEntryThreadOnly)
{
    start({}, true);
    ASSERT_TRUE(wait_event(3, 20)) << "STARTED";
    // On Linux SIGINT is 2, SIGQUIT 3 and SIGTERM 15, which gives the mask 0x2 + 0x4 + 0x4000 =
    // 0x4006.
    const uint64_t stop_signals = (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1)) | (1ull << (SIGTERM - 1));
    // STARTED may be sent while the entry thread still holds every signal back for the workers it
    // starts (they inherit its mask): wait for it to take the stop signals again.
    const std::string entry = std::to_string(radiod.pid);
    // The first thread's ID equals the process ID. If the time runs out the loop simply ends, and
    // the check of the entry thread below reports the failure.
    auto end = clock_type::now() + std::chrono::seconds(20);
    while ((blocked_signals(radiod.pid, entry) & stop_signals) != 0 && clock_type::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> tids = threads_of(radiod.pid);
    // Makes sure there are workers to look at; with the entry thread alone, the loop would pass
    // without testing the rule.
    ASSERT_GT(tids.size(), 5u);
    for (const auto &tid : tids) {
        uint64_t blocked = blocked_signals(radiod.pid, tid);
        if (tid == std::to_string(radiod.pid))
            EXPECT_EQ(blocked & stop_signals, 0u) << "entry thread";
        else
            EXPECT_EQ(blocked & stop_signals, stop_signals) << "thread " << tid << " "
                                                            << read_file("/proc/" + std::to_string(radiod.pid) +
                                                                         "/task/" + tid + "/comm");
    }
    kill(radiod.pid, SIGTERM);
    ASSERT_TRUE(radiod.wait_exit(20)) << read_file(radiod.log);
    EXPECT_EQ(radiod.status, 0);
}

/* True when process pid has a handler for signal sig (its SigCgt mask in /proc). */
static bool catches(pid_t pid, int sig)
{
    // Bit n-1 stands for signal n, so SIGTERM (15) is shifted down by 14. A process that has ended
    // gives false.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "SigCgt:") == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

TEST_F(E2E, SignalBeforeTheCoreExistsIsNotLost)
{
    /* The signal handlers are installed right after the PID file is written;
     * a signal sent as soon as the file appears reaches the daemon before or
     * while its core is built, long before the API answers. */
    radiod.start({"-f", config_file});
    // Polls for about 20 seconds at 1 ms, then below for about 2 seconds at the finer step of 0.1
    // ms, to send the signal as early as possible.
    for (int i = 0; i < 20000 && !exists(pid_file); i++)
        usleep(1000);
    /* The kernel tells when the handler is in place: SIGTERM among the caught signals. */
    for (int i = 0; i < 20000 && !catches(radiod.pid, SIGTERM); i++)
        usleep(100);
    // Without a handler SIGTERM would end the process by default with status 143, which says
    // nothing about a lost signal. So the test goes no further unless the handler is in place.
    ASSERT_TRUE(catches(radiod.pid, SIGTERM)) << read_file(radiod.log);
    kill(radiod.pid, SIGTERM);
    ASSERT_TRUE(radiod.wait_exit(20)) << read_file(radiod.log);
    EXPECT_EQ(radiod.status, 0);
    EXPECT_FALSE(exists(pid_file));
}

namespace {

/* An 8-channel plan of 125 kHz multi-SF LoRa channels from 867.1 to 868.5 MHz. */
std::string eight_channel_plan()
{
    // The request holds only pointers into these arrays; pack() at the end copies everything into
    // the returned string.
    static Proto__Channel__Channel channels[8];
    static Proto__Channel__Channel *pointers[8];
    static Proto__Channel__Channel__DataRate rates[6];
    static Proto__Channel__Channel__DataRate *rate_pointers[6];
    for (int i = 0; i < 6; i++) {
        proto__channel__channel__data_rate__init(&rates[i]);
        rates[i].configuration_case = PROTO__CHANNEL__CHANNEL__DATA_RATE__CONFIGURATION_SPREADING_FACTOR;
        rates[i].spreading_factor = (Proto__Lora__SpreadingFactor)i;
        // All eight channels share this one list of six data rates, which packing writes out again
        // for each channel.
        rate_pointers[i] = &rates[i];
    }
    for (int i = 0; i < 8; i++) {
        proto__channel__channel__init(&channels[i]);
        channels[i].modulation = PROTO__CHANNEL__MODULATION__LoRa;
        // Steps of 200 kHz: channel 0 is at 867100000 Hz and channel 7 at 868500000 Hz.
        channels[i].central_frequency = 867100000 + 200000 * i;
        channels[i].bandwidth = PROTO__LORA__BANDWIDTH__BW_125K;
        channels[i].n_data_rates = 6;
        channels[i].data_rates = rate_pointers;
        pointers[i] = &channels[i];
    }
    Proto__Channel__Request r = PROTO__CHANNEL__REQUEST__INIT;
    r.n_channels = 8;
    r.channels = pointers;
    return pack(&r.base);
}

} // namespace

TEST_F(E2E, ChannelPlanCommitRewritesTheFirstFile)
{
    /* A link planted at the working copy's path must be replaced, not followed. */
    write_file("/tmp/radiod-test/victim", "victim");
    // symlink fails when the path already exists, so anything left there is removed first.
    unlink("/tmp/radiod_config.json");
    ASSERT_EQ(symlink("/tmp/radiod-test/victim", "/tmp/radiod_config.json"), 0);
    start({}, false);
    std::string plan = eight_channel_plan();
    ASSERT_EQ(call("set_channels", &plan), 0);
    ASSERT_EQ(call("apply_configuration"), 0);
    // No signal is sent here. The daemon ends by itself after the commit, and the new file takes
    // effect at the next start.
    ASSERT_TRUE(radiod.wait_exit(20)) << "radiod stops by itself after a commit\n" << read_file(radiod.log);
    EXPECT_EQ(radiod.status, 0);

    std::string text = read_file(config_file);
    // Some JSON writers put a backslash before each slash, which would alter every endpoint
    // address in the file. A parser hides the difference, so the raw text is searched.
    EXPECT_EQ(text.find("\\/"), std::string::npos) << "no escaped slashes";
    auto doc = nlohmann::ordered_json::parse(text);
    const auto &sx = doc["SX1301_conf"];
    EXPECT_EQ(sx["radio_0"]["freq"], 867500000);
    EXPECT_EQ(sx["radio_1"]["freq"], 868100000);
    EXPECT_EQ(sx["radio_0"]["enable"], true);
    EXPECT_EQ(sx["radio_1"]["enable"], true);
    // Each channel is its radio's centre plus the offset. Channel 0 is 867500000 - 400000 =
    // 867100000 and channel 7 is 868100000 + 400000 = 868500000, so five channels fall to radio 0
    // and three to radio 1.
    const int radios[] = {0, 0, 0, 0, 0, 1, 1, 1};
    const int ifs[] = {-400000, -200000, 0, 200000, 400000, 0, 200000, 400000};
    for (int i = 0; i < 8; i++) {
        const auto &ch = sx["chan_multiSF_" + std::to_string(i)];
        EXPECT_EQ(ch["enable"], true) << i;
        EXPECT_EQ(ch["radio"], radios[i]) << i;
        EXPECT_EQ(ch["if"], ifs[i]) << i;
    }
    EXPECT_EQ(sx["chan_Lora_std"]["enable"], false);
    EXPECT_EQ(doc["api"]["uplink"][0], "ipc:///var/run/lora/uplink");
    /* a configured NetID and gwid survive a commit that did not touch them */
    const auto &info = doc["gateway_conf"]["beacon_infodesc"];
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[1]["netid"], "C00053");
    EXPECT_EQ(info[1]["gwid"], "ABCDEF");
    struct stat st;
    // lstat does not follow links, so a regular file here proves that the link itself was
    // replaced. The unchanged victim proves that nothing was written through it.
    ASSERT_EQ(lstat("/tmp/radiod_config.json", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file("/tmp/radiod-test/victim"), "victim");
    EXPECT_FALSE(exists(pid_file));

    /* the rewritten file starts the daemon again */
    start({}, false);
    EXPECT_EQ(call("get_version"), 0);
}

TEST_F(E2E, AbortAndInvalidRequestsLeaveTheFile)
{
    // Kept for the byte-for-byte comparison at the end, which would show even a rewrite that
    // changed nothing but the formatting.
    std::string before = read_file(config_file);
    start({}, false);
    std::string plan = eight_channel_plan();
    ASSERT_EQ(call("set_channels", &plan), 0);
    // Discards the staged plan. The later apply_configuration therefore finds no change, returns 0
    // and does not end the daemon as a real commit would.
    ASSERT_EQ(call("abort_configuration"), 0);

    Proto__Beacon__Request b = PROTO__BEACON__REQUEST__INIT;
    b.beacon_enable = 1;
    b.beacon_freq_hz = 869525000;
    b.beacon_freq_nb = 1;
    b.beacon_sf = 7; /* not a beacon spreading factor */
    std::string beacon = pack(&b.base);
    EXPECT_EQ(call("set_beacons", &beacon), 1);

    Proto__Lbt__Request l = PROTO__LBT__REQUEST__INIT;
    Proto__Lbt__ChannelConfig ch = PROTO__LBT__CHANNEL_CONFIG__INIT;
    ch.freq_hz = 868100000;
    ch.scan_time_us = 65536 + 128; /* 128 once narrowed to 16 bits */
    Proto__Lbt__ChannelConfig *chp = &ch;
    l.lbt_enable = 1;
    l.lbt_rssi_target = -80;
    l.n_channels_config = 1;
    l.channels_config = &chp;
    std::string lbt = pack(&l.base);
    EXPECT_EQ(call("set_lbt", &lbt), 1);

    EXPECT_EQ(call("apply_configuration"), 0) << "nothing to apply";
    EXPECT_EQ(call("get_version"), 0) << "still running";

    /* a commit that cannot read the first file fails and the daemon goes on */
    ASSERT_EQ(rename(config_file, "/tmp/radiod-test/aside.json"), 0);
    ASSERT_EQ(call("set_channels", &plan), 0) << read_file(radiod.log);
    EXPECT_EQ(call("apply_configuration"), 1);
    EXPECT_EQ(call("get_version"), 0) << "still running after a failed commit";
    ASSERT_EQ(rename("/tmp/radiod-test/aside.json", config_file), 0);
    // Stopped before the comparison, so that the check also covers anything written at shutdown:
    // the plan whose commit failed must not reach the file.
    radiod.stop();
    EXPECT_EQ(radiod.status, 0);
    EXPECT_EQ(read_file(config_file), before);
}

TEST_F(E2E, ScanOverASmallGrid)
{
    start();
    ASSERT_TRUE(wait_event(3, 20));
    Proto__Scan__StartRequest r = PROTO__SCAN__START_REQUEST__INIT;
    // Unsorted, with a zero and with 868300000 twice. The daemon is expected to drop the zero,
    // merge the duplicate and sort the rest, leaving 868.1, 868.3 and 868.5 MHz: base 868100000,
    // step 200000, 3 points.
    uint32_t frequencies[] = {868300000, 0, 868100000, 868500000, 868300000};
    r.receiver_id = 0;
    r.n_frequencies = 5;
    r.frequencies = frequencies;
    r.has_samples = 1;
    // Two samples mean two passes over the grid, each reported in its own scan message, after
    // which the scan stops by itself.
    r.samples = 2;
    std::string payload = pack(&r.base);
    ASSERT_EQ(call("scan_start", &payload), 0);
    EXPECT_TRUE(wait_event(12, 20)) << "SCAN_STARTED";
    int results = 0;
    bool stopped = false;
    auto end = clock_type::now() + std::chrono::seconds(20);
    // Results and the stop event are read in one loop, because wait_event() would throw the scan
    // messages away while looking for the event.
    while (!stopped && clock_type::now() < end) {
        Proto__Uplink__Container *c = next_uplink(0.5);
        if (!c)
            continue;
        if (c->messages_case == PROTO__UPLINK__CONTAINER__MESSAGES_SCAN) {
            results++;
            EXPECT_EQ(c->scan->receiver_id, 0u);
            EXPECT_EQ(c->scan->base_frequency, 868100000u);
            EXPECT_EQ(c->scan->frequency_step, 200000u);
            EXPECT_EQ(c->scan->n_scans, 3u);
            // Offset 0 means each point lies exactly on the grid, at the base plus a whole number
            // of steps.
            for (size_t i = 0; i < c->scan->n_scans; i++)
                EXPECT_EQ(c->scan->scans[i]->frequency_offset, 0);
        } else if (c->messages_case == PROTO__UPLINK__CONTAINER__MESSAGES_EVENT &&
                   c->event->events_case == PROTO__EVENT__UPLINK__EVENTS_SYSTEM && c->event->system->event == 13) {
            stopped = true;
        }
        proto__uplink__container__free_unpacked(c, NULL);
    }
    EXPECT_EQ(results, 2);
    EXPECT_TRUE(stopped) << "SCAN_STOPPED";

    r.receiver_id = 4;
    payload = pack(&r.base);
    EXPECT_EQ(call("scan_start", &payload), 1) << "invalid receiver";
    /* a continuous scan stopped by scan_stop */
    r.receiver_id = 0;
    // Clearing the flag leaves samples out of the request, although the field still holds 2. The
    // scan then has no end of its own and keeps the receiver busy.
    r.has_samples = 0;
    payload = pack(&r.base);
    ASSERT_EQ(call("scan_start", &payload), 0);
    EXPECT_EQ(call("scan_start", &payload), 1) << "busy receiver";
    Proto__Scan__StopRequest s = PROTO__SCAN__STOP_REQUEST__INIT;
    std::string stop = pack(&s.base);
    EXPECT_EQ(call("scan_stop", &stop), 0);
    // The stop event of the first scan was consumed in the loop above, so this one belongs to the
    // continuous scan.
    EXPECT_TRUE(wait_event(13, 20));
}

TEST_F(E2E, DownlinkRefusedAndReported)
{
    start();
    ASSERT_TRUE(wait_event(3, 20));
    void *push = zmq_socket(context, ZMQ_PUSH);
    int linger = 0;
    zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof(linger));
    ASSERT_EQ(zmq_connect(push, "ipc:///var/run/lora/downlink"), 0);
    struct {
        size_t payload;
        // A LoRa packet carries at most 255 bytes, so 300 is refused for its size. The 20 byte
        // message fits and is reported with a different status.
        int status;
    } cases[] = {{300, 3}, {20, 1}};
    for (const auto &tc : cases) {
        Proto__Downlink__Timing timing = PROTO__DOWNLINK__TIMING__INIT;
        timing.transmission_id = 9;
        timing.priority = 1;
        // Repeated fields are arrays of pointers, so a single element is passed as the address of
        // one pointer. These locals must live until pack() has copied them.
        Proto__Downlink__Timing *tp = &timing;
        Proto__Lora__Downlink__Configuration conf = PROTO__LORA__DOWNLINK__CONFIGURATION__INIT;
        conf.frequency = 869525000;
        conf.n_timings = 1;
        conf.timings = &tp;
        Proto__Lora__Downlink__Configuration *cp = &conf;
        Proto__Lora__Downlink d = PROTO__LORA__DOWNLINK__INIT;
        std::string data(tc.payload, 'z');
        // Gives 1300 and 1020, so the event can be matched to the message that caused it.
        d.message_id = 1000 + (uint32_t)tc.payload;
        d.payload.data = (uint8_t *)data.data();
        d.payload.len = data.size();
        d.required_transmissions = 1;
        d.n_configurations = 1;
        d.configurations = &cp;
        Proto__Downlink__Container c = PROTO__DOWNLINK__CONTAINER__INIT;
        c.messages_case = PROTO__DOWNLINK__CONTAINER__MESSAGES_LORA;
        c.lora = &d;
        std::string bytes = pack(&c.base);
        ASSERT_GE(zmq_send(push, bytes.data(), bytes.size(), 0), 0);
        // A PUSH socket gets no reply; the outcome comes back on the uplink endpoint. The very
        // next message must be the transmission event, as nothing is skipped here.
        Proto__Uplink__Container *u = next_uplink(20);
        ASSERT_NE(u, nullptr) << tc.payload;
        ASSERT_EQ(u->messages_case, PROTO__UPLINK__CONTAINER__MESSAGES_EVENT);
        ASSERT_EQ(u->event->events_case, PROTO__EVENT__UPLINK__EVENTS_TRANSMISSION);
        EXPECT_EQ((int)u->event->transmission->status, tc.status) << tc.payload;
        EXPECT_EQ(u->event->transmission->message_id, d.message_id);
        proto__uplink__container__free_unpacked(u, NULL);
    }
    // Has to be closed before TearDown, where zmq_ctx_term waits for every open socket.
    zmq_close(push);
}

TEST_F(E2E, FakePpsDrivesGpsLock)
{
    /* A PPS device of our own in sysfs, visible only in this namespace. */
    GW_ASSERT_INSIDE_INNS();
    // Directories cannot be created by hand in sysfs, so a tmpfs is laid over this one to hold the
    // made-up device.
    ASSERT_EQ(mount("tmpfs", "/sys/class/pps", "tmpfs", 0, "mode=755"), 0) << strerror(errno);
    mkdir("/sys/class/pps/pps0", 0755);
    write_file("/sys/class/pps/pps0/name", "pps@gps\n");
    std::atomic<bool> pulsing{true};
    std::atomic<bool> done{false};
    write_file("/sys/class/pps/pps0/assert", "1000.000000000#0\n");
    std::thread pulse([&] {
        // The thread wakes every 500 ms but writes on even n only, which gives one pulse a second.
        // For n = 1002 it writes "1001.000000123#1002" and for n = 1004 "1002.000000123#1004": the
        // time advances by one second and the sequence number grows.
        for (long n = 1001; !done; n++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (pulsing && n % 2 == 0)
                write_file("/sys/class/pps/pps0/assert", std::to_string(n / 2 + 500) + ".000000123#" +
                                                             std::to_string(n) + "\n");
        }
    });
    start();
    EXPECT_TRUE(wait_event(10, 20)) << "GPS_LOCKED\n" << read_file(radiod.log);
    // The thread keeps running but leaves the file alone, so the daemon goes on reading the same
    // old pulse and must notice that no new one comes.
    pulsing = false;
    EXPECT_TRUE(wait_event(11, 20)) << "GPS_UNLOCKED";
    Proto__Statistic__Reply *s = statistics();
    ASSERT_NE(s, nullptr);
    bool found = false;
    for (size_t i = 0; i < s->n_statistics; i++)
        if (strcmp(s->statistics[i]->name, "gps_lost_pulse") == 0) {
            found = true;
            EXPECT_GE(s->statistics[i]->unsigned_int, 1u);
        }
    EXPECT_TRUE(found);
    proto__statistic__reply__free_unpacked(s, NULL);
    // The thread uses local variables by reference, so it must be joined before they go out of
    // scope. It may take up to one more sleep of 500 ms to see the flag.
    done = true;
    pulse.join();
    // The daemon goes first, so that it no longer has files open below the mount when that is
    // removed.
    radiod.stop();
    umount("/sys/class/pps");
    EXPECT_NE(read_file(radiod.log).find("Using PPS device /sys/class/pps/pps0"), std::string::npos);
}

TEST_F(E2E, TaiTimeOnceTheKernelKnowsTheOffset)
{
    // The variables are set in the child only, so the preloaded library affects the daemon and not
    // this test, whose own time() below stays the reference.
    start({"LD_PRELOAD=" TAIOFFSET_LIB, "TAIOFFSET_SECONDS=37"}, false);
    Proto__Statistic__Reply *s = nullptr;
    /* the clock thread reads the offset once per cycle */
    for (int i = 0; i < 20; i++) {
        s = statistics();
        ASSERT_NE(s, nullptr);
        if (s->time && s->time->format == PROTO__TIME__TIME__TIME_FORMAT__TAI_TIME)
            break;
        proto__statistic__reply__free_unpacked(s, NULL);
        // Cleared after freeing, so that a null pointer after the loop means that no reply carried
        // TAI time in 20 tries, about 4 seconds.
        s = nullptr;
        usleep(200000);
    }
    ASSERT_NE(s, nullptr) << "no TAI time\n" << read_file(radiod.log);
    // TAI is ahead of UTC by the offset, here 37 seconds. The two clocks are read at different
    // moments and in whole seconds, hence one second of tolerance on each side.
    long difference = (long)s->time->time - (long)time(NULL);
    EXPECT_GE(difference, 36);
    EXPECT_LE(difference, 38);
    proto__statistic__reply__free_unpacked(s, NULL);
    EXPECT_NE(read_file(radiod.log).find("TAI offset has been set to 37"), std::string::npos);
}

TEST_F(E2E, PlanSentWhileStartingIsCommittedWhenTheWindowEnds)
{
    /* The remote-call server answers before the daemon counts as running;
     * a plan sent then opens a window that is committed once it has run out. */
    start({}, false);
    std::string plan = eight_channel_plan();
    ASSERT_EQ(call("set_channels", &plan), 0);
    // No apply_configuration is sent: the daemon must commit and end by itself. The limit is twice
    // the usual 20 seconds because the window has to run out first.
    ASSERT_TRUE(radiod.wait_exit(40)) << read_file(radiod.log);
    EXPECT_EQ(radiod.status, 0);
    auto doc = nlohmann::ordered_json::parse(read_file(config_file));
    EXPECT_EQ(doc["SX1301_conf"]["radio_1"]["freq"], 868100000);
}

namespace {

/* A set_channels request of `count` distinct LoRa channels, each with two data rates. */
std::string many_channel_plan(size_t count)
{
    // Both vectors get their final size here and must not grow afterwards, since the pointers
    // refer to elements of the first one.
    std::vector<Proto__Channel__Channel> channels(count);
    std::vector<Proto__Channel__Channel *> pointers(count);
    Proto__Channel__Channel__DataRate rates[2];
    Proto__Channel__Channel__DataRate *rate_pointers[2];
    for (int i = 0; i < 2; i++) {
        proto__channel__channel__data_rate__init(&rates[i]);
        rates[i].configuration_case = PROTO__CHANNEL__CHANNEL__DATA_RATE__CONFIGURATION_SPREADING_FACTOR;
        rates[i].spreading_factor = (Proto__Lora__SpreadingFactor)(5 * i);
        rate_pointers[i] = &rates[i];
    }
    for (size_t i = 0; i < count; i++) {
        proto__channel__channel__init(&channels[i]);
        channels[i].modulation = PROTO__CHANNEL__MODULATION__LoRa;
        // Steps of 100 Hz keep all channels distinct, so none can be merged away. With 105000
        // channels the last is at 873499900 Hz, well within 32 bits.
        channels[i].central_frequency = 863000000 + 100 * (uint32_t)i;
        channels[i].bandwidth = PROTO__LORA__BANDWIDTH__BW_125K;
        channels[i].n_data_rates = 2;
        channels[i].data_rates = rate_pointers;
        pointers[i] = &channels[i];
    }
    Proto__Channel__Request r = PROTO__CHANNEL__REQUEST__INIT;
    r.n_channels = count;
    r.channels = pointers.data();
    return pack(&r.base);
}

} // namespace

TEST_F(E2E, AHugeChannelRequestNeitherStallsTheControlThreadNorIsTaken)
{
    /* A 2 MB set_channels (about 100000 channels) kept the control thread busy for half a minute
     * de-duplicating and sorting in quadratic time, while get_version timed out. */
    start({}, false);
    const std::string huge = many_channel_plan(105000);
    ASSERT_GT(huge.size(), 2000000u);
    // call() returns -1 or a reply status, so -2 can only mean that the request is still on its
    // way.
    std::atomic<int> huge_status{-2};
    std::thread sender([&] { huge_status = call("set_channels", &huge); });
    /* get_version keeps being answered (each call within its receive time-out) for as long as
     * the huge request is on its way, read or refused. */
    for (int i = 0; i < 5 || huge_status.load() == -2; i++) {
        const int status = call("get_version");
        // An EXPECT with a break, not an ASSERT: returning from the test with the thread still
        // joinable would terminate the whole test program.
        EXPECT_EQ(status, 0) << "attempt " << i << "\n" << read_file(radiod.log);
        if (status != 0)
            break;
    }
    sender.join();
    EXPECT_EQ(huge_status.load(), 2) << "the huge request is refused (BAD_REQUEST), never taken";

    /* A request within the message size but with more channels than any plan: refused at once. */
    const std::string large = many_channel_plan(2000);
    ASSERT_LT(large.size(), 65536u);
    // Small enough to be decoded, so it is refused for its content with status 1, unlike the huge
    // request, whose size alone gives status 2.
    EXPECT_EQ(call("set_channels", &large), 1);
    EXPECT_NE(read_file(radiod.log).find("Invalid number of channels (2000), must be at most 256"), std::string::npos);
    EXPECT_EQ(call("get_version"), 0);
    EXPECT_FALSE(radiod.wait_exit(0.1)) << "radiod-null runs on\n" << read_file(radiod.log);
}
