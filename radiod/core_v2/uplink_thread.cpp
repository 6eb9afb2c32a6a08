#include "uplink_thread.h"

#include "concentrator.h"
#include "core_config.h"
#include "hal_time.h"
#include "log.h"
#include "uplinks.h"

namespace {

/* Each receive call already lasts RX_PACING_MS per board; the rest only spares an idle station
 * from polling back to back. */
constexpr uint64_t IDLE_PASS_REST_MS = 10;

} // namespace

void *core_uplink_thread(void *arg)
{
    core *c = static_cast<core *>(arg);
    static thread_local rx_packet packets[RX_PACKETS_MAX];
    while (c->running) {
        unsigned total = 0;
        const size_t boards = c->config->core->nb_boards_enabled;
        for (size_t b = 0; b < boards && c->running; ++b) {
            uint8_t count = 0;
            /* A failure is logged where the HAL found it. */
            if (concentrator_receive(b, packets, RX_PACKETS_MAX, &count) != 0)
                continue;
            if (count == 0)
                continue;
            total += count;
            if (api_send_uplinks(c, packets, count, b) == 0)
                LOG(LOG_INFO, "Sent %u uplink message%s", static_cast<unsigned>(count), count > 1 ? "s" : "");
            else if (api_is_running(c))
                LOG(LOG_ERR, "Failed to send uplink message");
        }
        if (total == 0 && c->running)
            wait_ms(IDLE_PASS_REST_MS);
    }
    return nullptr;
}
