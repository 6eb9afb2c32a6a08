// cryptosvc running on the stand-in, reached as the normal world reaches it: an area of its own
// (nsbridge), reebridge as "ree", cryptosvc, and one session on it; securestore beside it when
// the program is built with it and a world is given. For the tests and the benchmark of the whole
// road; needs securek (SecurekEnvironment) and the logger running.
#pragma once

#include "cryptosvc_test.h"
#include "nsbridge.h"
#include "securek_fixture.h"
#ifdef SECURESTORE_PATH
#include "securestore_world.h"
#endif

namespace cryptosvc_test {

constexpr uint64_t SERVICE_WAIT_US = 30'000'000;  // generous: events, not speed
constexpr uint64_t SERVICE_ID = OSE_SERVICE_ID | NSBRIDGE_SERVICE_BIT;
constexpr uint32_t SERVICE_FIRST_PAGE = 3;
constexpr int SERVICE_OPEN_TRIES = 3000; // configure round trips while cryptosvc registers

struct ServiceRoad {
    nsbridge ns;
    secure_spawned bridge, cryptosvc;
    size_t area_size = 0;
#ifdef SECURESTORE_PATH
    // securestore and its medium, started around cryptosvc when given (faults: securemmc's); it
    // has registered before cryptosvc starts, which looks it up once. Its session takes the
    // area's last store_pages pages.
    SecureStoreWorld *world = nullptr;
    static constexpr uint8_t STORE_SESSION = 1;
    uint32_t store_pages = 4;
#endif

    // An area of pages pages and the programs; 0 once reebridge has answered the handshake.
    int start(size_t pages, const std::vector<std::string> &faults = {})
    {
        uint32_t version = 0;
#ifdef SECURESTORE_PATH
        if (world)
            world->start_mmc(faults);
#else
        (void)faults;
#endif
        if (nsbridge_open(&ns, pages) != 0)
            return -1;
        bridge.start({REEBRIDGE_PATH}, "", {"SECURE_PROCESS_NAME=ree"});
        if (nsbridge_handshake(&ns, SERVICE_WAIT_US, &version) != 0)
            return -1;
#ifdef SECURESTORE_PATH
        if (world)
            world->start_store(&ns, STORE_SESSION, static_cast<uint32_t>(pages) - store_pages, store_pages);
#endif
        cryptosvc.start({CRYPTOSVC_PATH}, "", {"SECURE_PROCESS_NAME=openssl_engine"});
        return ::testing::Test::HasFatalFailure() ? -1 : 0;
    }
    // Session 0 of session_pages pages; reebridge refuses it until cryptosvc has registered.
    int open_session(uint16_t session_pages)
    {
        int32_t status = -1;
        for (int tries = 0; tries < SERVICE_OPEN_TRIES && status != 0; ++tries)
            if (nsbridge_configure(&ns, 0, SERVICE_ID, SERVICE_FIRST_PAGE, session_pages, SERVICE_WAIT_US, &status) != 0)
                return -1;
        area_size = static_cast<size_t>(session_pages) * REESHM_PAGE;
        return status;
    }
    uint8_t *area() { return nsbridge_page(&ns, SERVICE_FIRST_PAGE); }
    // The wire bytes already in the area, sent: the answer (-1 when none came) and the response.
    Response request()
    {
        Response r = request_raw();
        Response header = read_response(area(), area_size);
        header.answer = r.answer;
        return header;
    }
    // The same, reading nothing back: the answer alone (-1 when none came).
    Response request_raw(uint8_t session = 0)
    {
        uint32_t answer = 0;
        Response r;
        r.answer = nsbridge_request(&ns, session, 0, SERVICE_WAIT_US, &answer) == 0 ? static_cast<int>(answer) : -1;
        return r;
    }
    Response send(const Command &c)
    {
        Bytes wire = c.wire();
        std::memcpy(area(), wire.data(), wire.size());
        return request();
    }

    // Further sessions of cryptosvc, of one page each at pages first_page + session (sessions
    // above 1, which are the first session's and securestore's).
    static constexpr uint32_t MORE_FIRST_PAGE = SERVICE_FIRST_PAGE + 32;
    int open_more(uint8_t session)
    {
        int32_t status = -1;
        if (nsbridge_configure(&ns, session, SERVICE_ID, MORE_FIRST_PAGE + session, 1, SERVICE_WAIT_US, &status) != 0)
            return -1;
        return status;
    }
    Response send_more(uint8_t session, const Command &c)
    {
        uint8_t *page = nsbridge_page(&ns, MORE_FIRST_PAGE + session);
        Bytes wire = c.wire();
        std::memcpy(page, wire.data(), wire.size());
        Response r = read_response_after(page, request_raw(session).answer);
        return r;
    }
    // The normal world closes the session; 0 once the secure side has acknowledged it.
    int close_more(uint8_t session)
    {
        reeshm_entry e{};
        e.session = session;
        e.action = REESHM_NS_CLOSE;
        return nsbridge_exchange(&ns, &e, REESHM_S_CLOSE_ACK, SERVICE_WAIT_US);
    }
    static Response read_response_after(const uint8_t *page, int answer)
    {
        Response r = read_response(page, REESHM_PAGE);
        r.answer = answer;
        return r;
    }
    void stop()
    {
        cryptosvc.stop();
#ifdef SECURESTORE_PATH
        if (world)
            world->store.stop();
#endif
        bridge.stop();
#ifdef SECURESTORE_PATH
        if (world)
            world->mmc.stop();
#endif
        nsbridge_close(&ns);
    }
};

#ifdef SECURESTORE_PATH
// The secure world of a benchmark, a program of its own rather than a test: a private securek with
// device words, the logger, and securestore's medium in a new folder under /tmp, given to the
// road. Brought down in the reverse order, the road first, when it goes.
class BenchWorld {
public:
    BenchWorld(ServiceRoad &road, const char *folder_prefix)
        : road_(road), dir_(make_folder(folder_prefix)), securek_({"--device-words", write_device_words(dir_)}),
          store_(dir_)
    {
        securek_.SetUp();
        logger_.SetUp();
        store_.create_images();
        road_.world = &store_;
    }
    ~BenchWorld()
    {
        road_.stop();
        logger_.TearDown();
        securek_.TearDown();
        store_.remove();
        unlink((dir_ + "/device.words").c_str());
        rmdir(dir_.c_str());
    }
    BenchWorld(const BenchWorld &) = delete;
    BenchWorld &operator=(const BenchWorld &) = delete;

    const std::string &dir() const { return dir_; }

private:
    static std::string make_folder(const char *prefix)
    {
        std::string dir = std::string("/tmp/") + prefix + "-XXXXXX";
        if (!mkdtemp(&dir[0])) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return dir;
    }

    ServiceRoad &road_;
    std::string dir_;
    SecurekEnvironment securek_;
    SecureLoggerEnvironment logger_;
    SecureStoreWorld store_;
};
#endif

}  // namespace cryptosvc_test
