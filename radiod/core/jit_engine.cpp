/*
 * Decides whether packet times clash or come too late, and words the log lines for the queue
 * templates, which pass in plain times and limits. Nothing here keeps state between calls.
 */
#include "jit_engine.h"

bool jit_engine_is_downlink(jit_packet_type type)
{
    return type == JIT_PKT_TYPE_DOWNLINK_CLASS_A || type == JIT_PKT_TYPE_DOWNLINK_CLASS_B ||
           type == JIT_PKT_TYPE_DOWNLINK_CLASS_C;
}

bool jit_engine_overlaps(uint32_t t1, uint32_t pre1, uint32_t post1, uint32_t t2, uint32_t pre2, uint32_t post2,
                         uint32_t guard)
{
    // Unsigned differences wrap, so normally only the one from the earlier to the later packet is
    // small enough to match. Touching margins count as overlap: t1=1000, t2=900, pre1=10,
    // post2=85, guard=5 gives 100 <= 100.
    return t1 - t2 <= pre1 + post2 + guard || t2 - t1 <= pre2 + post1 + guard;
}

bool jit_engine_too_late(uint32_t p, uint32_t now, jit_packet_type type, uint32_t too_late_us)
{
    // A time already past wraps to a huge difference and is not refused here: p = now - 1 gives
    // 4294967295. For class A and B, jit_engine_enqueue then compares it with advance_max_us.
    if (p - now > too_late_us)
        return false;
    LOG(LOG_ERR, "Packet REJECTED, already too late to send it (current=%u, packet=%u, type=%d)", now, p, (int)type);
    return true;
}

void jit_engine_log_refusal(const jit_limits *l, const char *what)
{
    LOG(LOG_ERR, "%s %s", l->capitalised ? "Cannot" : "cannot", what);
}

void jit_engine_log_collision(const jit_limits *l, bool with_beacon, jit_packet_type type, uint32_t queued, uint32_t p)
{
    LOG(l->collision_level, "Packet (type=%d) REJECTED, collision with %s already programmed at %u (%u)", (int)type,
        with_beacon ? "beacon" : "packet", queued, p);
}

void jit_engine_log_immediate(const jit_limits *l, bool first, uint32_t p, uint32_t queued, int index)
{
    // Only the first collision names the queued entry; later calls pass 0 for it.
    if (first)
        LOG(LOG_DEBUG, "%s insert IMMEDIATE downlink at count_us=%u, collides with %u (index=%d)",
            l->capitalised ? "Cannot" : "cannot", p, queued, index);
    else if (l->capitalised)
        LOG(LOG_WARNING, "Failed to insert IMMEDIATE downlink (count_us=%u), continue...", p);
    else
        LOG(LOG_DEBUG, "failed to insert IMMEDIATE downlink (count_us=%u), continue...", p);
}

void jit_engine_log_dropped(bool beacon, uint32_t now, uint32_t p)
{
    LOG(LOG_WARNING, "--- %s dropped (current_time=%u, packet_time=%u) ---", beacon ? "Beacon" : "Packet", now, p);
}

int jit_engine_invalid(const jit_limits *l)
{
    LOG(LOG_ERR, "%s", l->capitalised ? "Invalid parameter" : "invalid parameter");
    return DOWNLINK_INVALID_PARAMETER;
}
