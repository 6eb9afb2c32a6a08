/* The end of a commit window while remote calls keep editing the clone: a window that rewrote the
 * first file always stops the daemon. Runs inside testing/inns: the commit writes
 * /tmp/radiod_config.json and rewrites the first configuration file (the test's own copy). */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "test_core.h"

#include "protos/control-beacon.pb-c.h"
#include "protos/control-freqrange.pb-c.h"
#include "protos/control-rpc.pb-c.h"

namespace {

const char *const work_dir = "/tmp/radiod-commit";
const char *const first_file = "/tmp/radiod-commit/radiod.json";
constexpr int windows = 40;

std::string pack(const ProtobufCMessage *m)
{
    std::string out(protobuf_c_message_get_packed_size(m), '\0');
    protobuf_c_message_pack(m, (uint8_t *)&out[0]);
    return out;
}

int call(core *c, const char *service, const std::string &payload)
{
    Proto__Control__Request request = PROTO__CONTROL__REQUEST__INIT;
    request.service = (char *)service;
    request.has_protobuf = 1;
    request.protobuf.data = (uint8_t *)payload.data();
    request.protobuf.len = payload.size();
    std::string packed = pack(&request.base);
    uint8_t *reply = nullptr;
    size_t size = 0;
    api_handle_request(c, (const uint8_t *)packed.data(), packed.size(), &reply, &size);
    Proto__Control__Reply *r = proto__control__reply__unpack(NULL, size, reply);
    free(reply);
    int status = r ? (int)r->status : -1;
    proto__control__reply__free_unpacked(r, NULL);
    return status;
}

std::string freqranges(uint32_t max)
{
    Proto__Freqrange__Freqrange range = PROTO__FREQRANGE__FREQRANGE__INIT;
    range.tx_freq_min = 863000000;
    range.tx_freq_max = max;
    Proto__Freqrange__Freqrange *ranges[] = {&range};
    Proto__Freqrange__Request r = PROTO__FREQRANGE__REQUEST__INIT;
    r.n_freqranges = 1;
    r.freqranges = ranges;
    return pack(&r.base);
}

std::string beacons(uint32_t frequency)
{
    Proto__Beacon__Request r = PROTO__BEACON__REQUEST__INIT;
    r.beacon_enable = 1;
    r.beacon_freq_hz = frequency;
    r.beacon_freq_nb = 1;
    r.beacon_sf = 9;
    return pack(&r.base);
}

ino_t inode_of(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

} // namespace

/* The editors clear config_changed for the time of one edit. The test's threads share one CPU and
 * the window's end runs at nice 10, so the editors run whenever they can and the
 * window's end is let run at any point of an edit: a decision taken outside the commit's hold of
 * the configuration lock would, across the windows, see an edit half-way. (Not the idle class: on
 * a CPU that other tests keep busy it would hardly run at all.) */
TEST(Commit, AWindowThatRewroteTheFileStopsTheDaemonWhileEditsGoOn)
{
    mkdir(work_dir, 0755);
    {
        std::ifstream in(FIXTURE_DIR "/radiod.json");
        std::stringstream text;
        text << in.rdbuf();
        std::ofstream(first_file, std::ios::trunc) << text.str();
    }
    core *c = test_core_new(first_file);
    ASSERT_NE(c, nullptr);
    c->running = true; /* a window commits only while the daemon runs */

    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &cpus))
        cpu++;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    ASSERT_EQ(sched_setaffinity(0, sizeof(cpus), &cpus), 0); /* inherited by the threads below */

    std::atomic<bool> done{false};
    std::atomic<unsigned> edits{0};
    std::thread editor([&] {
        const std::string ranges[] = {freqranges(869000000), freqranges(870000000)};
        const std::string plans[] = {beacons(869525000), beacons(869725000)};
        for (unsigned i = 0; !done; i++) {
            EXPECT_EQ(call(c, "set_freqranges", ranges[i & 1]), 0);
            EXPECT_EQ(call(c, "set_beacons", plans[i & 1]), 0);
            edits++;
        }
    });

    int committed = 0;
    std::thread window_end([&] {
        EXPECT_EQ(setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 10), 0);
        for (int w = 0; w < windows; w++) {
            unsigned seen = edits;
            while (edits < seen + 2) /* edits between windows: the clone differs again */
                std::this_thread::yield();
            c->commit_pending = true;
            ino_t before = inode_of(first_file);
            bool stop = config_end_window(c, config_current_window(), true);
            bool rewritten = inode_of(first_file) != before;
            EXPECT_EQ(stop, rewritten) << "window " << w;
            committed += rewritten ? 1 : 0;
        }
    });
    window_end.join();
    done = true;
    editor.join();
    EXPECT_EQ(committed, windows) << "every window had a change to commit";
    core_free(c);
}
