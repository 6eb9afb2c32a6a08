"""Listen-before-talk on the LBT 863 MHz design: radiod-vnta transmits on a channel the FPGA found
free, reports CHANNEL_BUSY for a busy channel and for a frequency that is no LBT channel, and keeps
a channel paused after a long transmission, also when the pause ends across the counter's 32-bit
wrap; without PPS, downlinks timed by the counter still go out."""
import os
import time

from vnta import *

WRAP = 1 << 32
LEAD_US = 1500000
# Time on air of a 40-byte SF9 downlink at 125 kHz: about 267 ms. Above 200 ms a 128 us channel
# stays paused for ten times that after the end of the packet.
LONG = dict(payload="%080x" % 0x4C4254, sf=2)
# About 103 ms (SF8, 20 bytes): a downlink meant to go out stays acceptable even when the
# just-in-time thread hands it over late on a loaded machine (the channel check refuses a packet
# that would already have ended).
MEDIUM = dict(payload="%040x" % 0x4C4254, sf=1)
SHORT = dict(payload="abcd", sf=0)
# The counter starts this far below its wrap: room for radiod's start (the LBT set-up alone takes
# 8.4 s) and the first checks (27 s in all on two busy cores), before the wrap checks run just
# below the wrap.
BEFORE_WRAP_US = 45000000

CH1, CH2, CH3 = 868100000, 868300000, 868500000


def counter():
    return board.state("sx1301")["counter_us"]


def send(mid, freq, at, kind):
    push(lora_downlink(mid, kind["payload"], freq, counter=at % WRAP, sf=kind["sf"]))
    return at % WRAP


def wait_counter(target):
    """Sleeps until the counter passes `target` (taken along the wrap from the present)."""
    while True:
        left = (target - counter()) % WRAP
        if left > WRAP // 2:
            return
        time.sleep(min(left / 1e6, 1.0))


board = Board()
try:
    # The pauses follow from the downlinks that go out: each must be handed over before its start,
    # which a loaded machine's emulated link would otherwise delay (bench_vnta.py measures it).
    board_answers_first(board)
    board.ctl("fault", "sx1301.counter_start", WRAP - BEFORE_WRAP_US)
    lbt = {"enable": True, "rssi_target": -80,
           "chan_cfg": [{"freq_hz": CH1, "scan_time_us": 128}, {"freq_hz": CH2, "scan_time_us": 128},
                        {"freq_hz": CH3, "scan_time_us": 128}]}
    conf = config(os.path.join(board.dir, "radiod.json"), lbt_cfg=lbt)
    radiod = Radiod(board, conf)
    check(radiod.wait_for("Demodulator synchronized with MONOTONIC", timeout=60), "radiod-vnta started and synchronised")
    check(board.state("fpga")["image"] == "lbt-863", "the FPGA runs the LBT 863 MHz design")
    engine = board.state("lbt")
    check(engine["running"] and engine["sensing"], "the LBT engine runs and senses")
    check([c["freq_hz"] for c in engine["channels"][:3]] == [CH1, CH2, CH3] and
          engine["rssi_target_dbm"] == -80, "on the configured channels, against -80 dBm")
    sub = Subscriber(prefixes=["1a"], timeout=120000, probe=refusal_probe())

    # Free, busy, unknown: one downlink each, 1.5 s ahead, well apart.
    board.ctl("spectrum", "set", CH2, -60)
    now = counter()
    requested = {}
    requested[100] = send(100, CH1, now + LEAD_US, MEDIUM)
    requested[101] = send(101, CH2, now + LEAD_US + 300000, SHORT)
    requested[102] = send(102, 869500000, now + LEAD_US + 600000, SHORT)
    wait_counter(now + LEAD_US + 1000000)
    board.ctl("spectrum", "clear")
    # The channel is free again: a later downlink on it goes out.
    now = counter()
    requested[103] = send(103, CH2, now + LEAD_US, MEDIUM)

    # The pause after a long transmission: refused right after, accepted once it has ended.
    base = now + LEAD_US + 500000
    requested[110] = send(110, CH3, base, LONG)
    requested[111] = send(111, CH3, base + 700000, SHORT)
    requested[112] = send(112, CH3, base + 4000000, MEDIUM)
    wait_counter(base + 4500000)

    # Across the wrap. On CH1 the pause ends before the wrap and the next downlink comes after it;
    # on CH3 the pause ends after the wrap while the next downlink still comes before it.
    left = (WRAP - counter()) % WRAP
    check(left > 6500000 and left < WRAP // 2, "still %.1f s before the counter's wrap" % (left / 1e6))
    wait_counter(WRAP - 6500000)
    requested[120] = send(120, CH1, WRAP - 4500000, LONG)
    requested[121] = send(121, CH1, WRAP + 300000, MEDIUM)
    requested[130] = send(130, CH3, WRAP - 2000000, LONG)
    requested[131] = send(131, CH3, WRAP - 1300000, SHORT)
    requested[132] = send(132, CH3, WRAP + 2000000, MEDIUM)
    wait_counter(WRAP + 2500000)

    got = events(sub.wait_for(lambda lines: set(requested) <= set(events(lines)), 15))
    for l in radiod.text().splitlines():
        if "lbt:" in l or "LBT" in l:
            print(l)
    log = [e for e in board.txlog() if "aborted_at" not in e]  # aborted at once: refused, not sent
    emitted = {e["requested"]: e for e in log}
    expected = [
        (100, "a free channel", "TRANSMITTED"),
        (101, "a busy channel", "CHANNEL_BUSY"),
        (102, "a frequency that is no LBT channel", "CHANNEL_BUSY"),
        (103, "the busy channel once free again", "TRANSMITTED"),
        (110, "a long transmission", "TRANSMITTED"),
        (111, "right after it on the same channel (paused)", "CHANNEL_BUSY"),
        (112, "once the pause has ended", "TRANSMITTED"),
        (120, "a long transmission whose pause ends before the wrap", "TRANSMITTED"),
        (121, "after the wrap, its pause over", "TRANSMITTED"),
        (130, "a long transmission whose pause ends after the wrap", "TRANSMITTED"),
        (131, "before the wrap, still paused", "CHANNEL_BUSY"),
        (132, "after the wrap and the pause", "TRANSMITTED"),
    ]
    for mid, what, status in expected:
        check(got.get(mid) == status, "%s: %s (got %s)" % (what, status, got.get(mid)))
        on_air = requested[mid] in emitted
        check(on_air == (status == "TRANSMITTED"), "%s: %s" % (what, "emitted" if on_air else "nothing emitted"))
    # How early the just-in-time thread handed each over (the emulated SPI link is slow; the
    # downlink test measures the timing).
    print("leads before the trigger (us):", [e["lead_us"] for e in log])
    check(len(log) == sum(1 for _, _, s in expected if s == "TRANSMITTED"), "nothing else was emitted")
    text = radiod.text()
    check("TX request rejected (LBT)" in text, "the busy channel was refused by the FPGA's timestamp")
    check("LBT: TX frequency is not configured" in text, "the unknown frequency was refused")
    check(text.count("TX request rejected (LBT pause)") == 2, "both paused downlinks were refused by the pause")
    r = api("call", CONTROL, "scan_start", "receiver_id: 0 frequencies: 868100000 samples: 1")
    check("status: OK" not in r.stdout and radiod.wait_for("Sniffer 0 busy, nothing to do", timeout=5),
          "no frequency scan while the LBT engine owns the sniffer")
    rc, _ = radiod.stop()
    check(rc == 0, "radiod-vnta stops cleanly")

    # A gateway without PPS (no GPS): downlinks timed by the counter still pass the channel check.
    board.ctl("pps", "off")
    radiod = Radiod(board, conf, log="radiod-nopps.log")
    check(radiod.wait_for("Demodulator synchronized with MONOTONIC", timeout=60), "radiod-vnta started without PPS")
    sub = Subscriber(prefixes=["1a"], timeout=30000, probe=refusal_probe())
    # A hand-over that a loaded machine delays past the start is refused (BAD_TIMING): another.
    for mid in (140, 141, 142):
        at = send(mid, CH1, counter() + LEAD_US, MEDIUM)
        wait_counter(at + 500000)
        status = events(sub.wait_for(lambda lines: mid in events(lines), 15)).get(mid)
        if status != "BAD_TIMING":
            break
        print("downlink %d was handed over too late, sent again" % mid, flush=True)
    check(status == "TRANSMITTED", "without PPS: TRANSMITTED (got %s)" % status)
    check(any(e["requested"] == at and "aborted_at" not in e for e in board.txlog()), "without PPS: emitted")
    rc, _ = radiod.stop()
    check(rc == 0, "radiod-vnta stops cleanly")
    check_board_clean(board)
finally:
    board.quit()
done()
