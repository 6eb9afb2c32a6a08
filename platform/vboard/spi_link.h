/*
 * The fast link: vboard's end of the pages that programs share with it for their spidev ioctls
 * (link_page.h says what crosses and how).
 *
 * SpiLinks listens on an abstract SOCK_SEQPACKET socket (its name goes into the programs'
 * environment as VBOARD_LINK_SOCKET). Each connection is one link: one device node of one
 * process. A link has a thread of its own that sleeps on the page's request word, runs each
 * request through the node's SpiBus under the board's lock (so the models, the probe, the fault
 * knobs and the violations see exactly what umockdev's forwarding would have shown them) and
 * wakes the program. Connections are accepted and closed on the board's event thread; the links'
 * threads only touch their page and the bus.
 *
 * Nothing in a page is trusted: the page must be sealed against shrinking (a program cutting it
 * under vboard would otherwise crash vboard), and counts and lengths are copied out once and
 * checked before use.
 */
#ifndef VBOARD_SPI_LINK_H
#define VBOARD_SPI_LINK_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

struct vboard_link_page;

namespace vboard {

class Board;
class SpiBus;

class SpiLinks {
public:
    explicit SpiLinks(Board &board);
    ~SpiLinks();
    SpiLinks(const SpiLinks &) = delete;
    SpiLinks &operator=(const SpiLinks &) = delete;

    // Binds the socket (named after vboard's pid) and watches it on the event loop.
    bool open(std::string &error);
    const std::string &socket_name() const { return name_; }
    // Closes every link: a request under way is answered first, later ones fail with ESHUTDOWN.
    // Called without the board's lock (a link's thread may be waiting for it).
    void close_all();
    nlohmann::json state() const;

private:
    struct Link {
        int fd = -1;
        unsigned source = 0;  // the event loop's watch on fd
        std::string node;
        SpiBus *bus = nullptr;
        vboard_link_page *page = nullptr;
        std::thread thread;
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> requests{0};
    };

    static int on_accept(int fd, unsigned condition, void *self);
    static int on_client(int fd, unsigned condition, void *self);
    // The first message of a connection: 0 and the link set up, or an errno.
    int establish(Link &link);
    void serve(Link &link, uint32_t seen);
    void answer(Link &link);
    void close_link(Link &link);

    Board &board_;
    std::string name_;
    int fd_ = -1;
    unsigned source_ = 0;
    std::map<int, std::unique_ptr<Link>> links_;  // by connection, on the event thread
    uint64_t opened_ = 0, refused_ = 0, closed_ = 0;
    uint64_t served_by_closed_ = 0;  // requests of the links already closed
};

}  // namespace vboard

#endif
