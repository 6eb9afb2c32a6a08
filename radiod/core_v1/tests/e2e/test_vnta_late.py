"""Packets that reach the concentrator after their time: while the board's link is stalled (the
vboard process stopped) across a downlink's start, the just-in-time thread can hand it over only
after that start. radiod refuses it with TOO_LATE (BAD_TIMING on the API), counts it in
downlink_too_late, and the board emits nothing late. A beacon whose pulse passes during such a stall
is dropped, logged and counted in beacon_dropped, and never leaves on a later pulse. Downlinks and
beacons after the stall go out on time. A trigger that reached the chip in time but whose write
was answered after the start (a host held after its write learns of it late) is no late packet:
the chip has it on air, and radiod keeps it (TRANSMITTED), where it once cut it off the air."""
import os
import signal
import time

from vnta import *

GPS_EPOCH_TAI = 315964819
TAI_OFFSET = 37
PERIOD = 8
# Pushed this far ahead: a push on a loaded machine must still reach the queue in time.
LEAD_US = 3000000
# The stall outlasts the packet's time by this much: the hand-over then comes after it.
PAST_S = 0.3


class Stall:
    """The board stopped: every transfer on its links waits until it goes on again."""

    def __init__(self, board):
        self.pids = vboard_pids(board)
        check(len(self.pids) >= 1, "the board's process is found (%s)" % self.pids)

    def __enter__(self):
        for p in self.pids:
            os.kill(p, signal.SIGSTOP)
        return self

    def __exit__(self, *exc):
        for p in self.pids:
            os.kill(p, signal.SIGCONT)


def gps_now():
    return time.time() + TAI_OFFSET - GPS_EPOCH_TAI


def wait_mid_period():
    """Until the present GPS time is such that a downlink pushed now lands well clear of a
    beacon's reservation in the queue, and a stall across it ends before the next pulse."""
    check(wait_until(lambda: 2.3 < gps_now() % PERIOD < 3.5, PERIOD + 5, 0.01), "clear of the beacons")


def pps_entries(board):
    return [e for e in board.txlog() if e["mode"] == "pps"]


def stat(name):
    return statistic_value(statistics(), name)


board = Board()
try:
    conf = config(os.path.join(board.dir, "radiod.json"),
                  gateway_conf=beacons_every(PERIOD))
    radiod = Radiod(board, conf, tai_offset=TAI_OFFSET)
    check(radiod.wait_for("Demodulator synchronized with TAI", timeout=60), "the counter is paired with TAI")
    sub = Subscriber(prefixes=["1a"], timeout=120000, probe=refusal_probe())
    check(stat("downlink_too_late") == 0, "no downlink counted late at the start")

    # ---- a downlink whose start passes while the link is stalled ----
    wait_mid_period()
    stall = Stall(board)
    c0 = board.counter()
    t0 = time.monotonic()
    with stall:
        target = (c0 + int((time.monotonic() - t0) * 1e6) + LEAD_US) % WRAP
        push(lora_downlink(7001, "1a7e", 868100000, counter=target))
        wait_until(lambda: time.monotonic() > t0 + LEAD_US / 1e6 + PAST_S, LEAD_US / 1e6 + PAST_S + 5, 0.01)
    lines = sub.wait_for(lambda lines: 7001 in events(lines), 60)
    check(events(lines).get(7001) == "BAD_TIMING", "the late downlink is refused TOO_LATE (got %s)" %
          events(lines).get(7001))
    check(stat("downlink_too_late") == 1, "downlink_too_late counts it")
    # Refused before its trigger, or aborted at once when the trigger may have come after the start.
    check(not [e for e in board.txlog() if e["payload"] == "1a7e" and "aborted_at" not in e],
          "the board emitted nothing of it")
    check("Downlink too late to send" in radiod.text() or "Too late to trigger" in radiod.text() or
          "reached the chip after the start" in radiod.text(), "the log says it was too late")

    # ---- downlinks after the stall go out on time ----
    # A loaded machine may still hand one over too late: it is then refused as well, never sent
    # late, and the next is pushed.
    outcomes = []
    for message_id in (7002, 7003, 7004):
        wait_mid_period()
        payload = "2b%02x" % (message_id - 7000)
        target = (board.counter() + LEAD_US) % WRAP
        push(lora_downlink(message_id, payload, 868100000, counter=target))
        status = events(sub.wait_for(lambda lines: message_id in events(lines), 60)).get(message_id)
        sent = [e for e in board.txlog() if e["payload"] == payload and "aborted_at" not in e]
        outcomes.append((status, [(e["requested"] - target, e["late"]) for e in sent]))
        check((status == "TRANSMITTED" and len(sent) == 1 and not sent[0]["late"]) or
              (status == "BAD_TIMING" and not sent), "downlink %d: on time and sent, or refused and not sent (%s)" %
              (message_id, outcomes[-1]))
        if status == "TRANSMITTED":
            break
    check(outcomes[-1] == ("TRANSMITTED", [(0, False)]), "a downlink after the stall leaves at its counter (%s)" %
          outcomes)

    # ---- a beacon whose pulse passes while the link is stalled ----
    # A beacon queued after the last one left (a downlink in its reservation delays it) is the
    # beacon of the next period boundary.
    sent = radiod.text().count("Sent beacon")
    check(wait_until(lambda: radiod.text().count("Sent beacon") > sent, 2 * PERIOD + 30, 0.1),
          "a beacon leaves after the downlinks")

    def queued():
        text = radiod.text()
        return text.rfind("The next beacon has been scheduled") > text.rfind("Sent beacon")
    check(wait_until(queued, 2 * PERIOD, 0.05), "the next beacon is queued")
    pulse = (int(gps_now()) // PERIOD + 1) * PERIOD
    before = len(pps_entries(board))
    stall = Stall(board)
    # A loaded machine may hand a beacon over late outside the stall too: those are counted alike.
    dropped = stat("beacon_dropped")
    check(wait_until(lambda: gps_now() > pulse - 2.0, PERIOD + 5, 0.01), "two seconds before the pulse")
    with stall:
        # The beacon is handed over 30 ms before its pulse: the stall must begin before that.
        ahead = pulse - gps_now()
        wait_until(lambda: gps_now() > pulse + PAST_S, 5, 0.01)
    check(ahead > 0.1, "the board stalled before the beacon's hand-over (%.3f s before the pulse)" % ahead)
    check(wait_until(lambda: stat("beacon_dropped") >= dropped + 1, 30, 0.2),
          "beacon_dropped counts the beacon (%s, %s before)" % (stat("beacon_dropped"), dropped))
    check("Beacon dropped" in radiod.text(), "the log says the beacon was dropped")
    # The next beacon is queued, and sent, one period later; nothing leaves in between.
    check(wait_until(lambda: len(pps_entries(board)) > before, 2 * PERIOD + 30, 0.2), "a later beacon leaves")
    for e in pps_entries(board)[before:]:
        start_us = e["start_unix_us"] - e["delay_us"]
        gps_s = round((start_us + (TAI_OFFSET - GPS_EPOCH_TAI) * 1000000) / 1e6)
        check(gps_s % PERIOD == 0 and gps_s != pulse + 1,
              "no beacon a second late: the one after the stall leaves at %d, a period boundary" % gps_s)
    # ---- a trigger in time whose write is answered after the start ----
    # The board answers the trigger's transfer 60 ms after taking it, past the start of a packet
    # handed over 30 ms ahead: the host reads a counter past the start. SF12 keeps the packet on air
    # for a second, so that the chip reports it emitting (or done) whenever the host asks.
    # A loaded machine may hand one over after its time: refused and counted, and the next pushed.
    board.fault("sx1301.trigger_answer_delay_us", 60000)
    answered_late = []
    for message_id in range(7101, 7106):
        wait_mid_period()
        payload = "3c%02x" % (message_id - 7100)
        target = (board.counter() + LEAD_US) % WRAP
        push(lora_downlink(message_id, payload, 868100000, counter=target, sf=5))
        status = events(sub.wait_for(lambda lines: message_id in events(lines), 60)).get(message_id)
        triggered = [e for e in board.txlog() if e["payload"] == payload]
        answered_late.append((status, [(e["late"], e.get("on_air_us")) for e in triggered]))
        if len(triggered) == 1 and not triggered[0]["late"]:
            break
        check(status == "BAD_TIMING" and all("aborted_at" in e for e in triggered),
              "downlink %d, handed over after its time on this loaded machine, is refused (%s)"
              % (message_id, answered_late[-1]))
    board.fault("sx1301.trigger_answer_delay_us", 0)
    print("triggers answered late: %s" % answered_late, flush=True)
    check(answered_late[-1] == ("TRANSMITTED", [(False, None)]),
          "a trigger that reached the chip in time is kept on air and reported TRANSMITTED, however late its "
          "write was answered (%s)" % answered_late)
    check(stat("downlink_too_late") == len(outcomes) + len(answered_late) - 1, "no other downlink was counted late")
    sub.close()
    rc, _ = radiod.stop()
    check(rc == 0, "radiod-vnta stops cleanly")
finally:
    board.quit()
done()
