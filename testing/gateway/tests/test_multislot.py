#!/usr/bin/env python3
"""The road through the whole gateway on the multi-slot base station: radiod-brevan with two
boards, skyrelay and the network server. An uplink heard by each board reaches the network server
once, naming its board, its timestamp in board 0's counter; the network server's RX1 answer to
board 1's uplink leaves board 1 (slot 3), and nothing else, and is acknowledged with TX_ACK
"NONE". Kept to one start of radiod-brevan (about half a minute on the virtual board)."""
import base64

from road import *

skip_unless_built(gateway.MULTISLOT)
gw = start(kind=gateway.MULTISLOT)
plan = gw.channels()
# The demo's file: board 0's four channels first, then board 1's.
boards = {0: plan[0][0], 1: plan[4][0]}
sent = {b: inject_and_bound(gw, gateway.data_up(0x26011230 + b, 1, 2, b"\x10\x20", b"k", confirmed=True), chain, 7)
        for b, chain in boards.items()}
missing = delivered(gw, [s["frame"] for s in sent.values()], 30)
check(not missing, "the uplink of each board reached the network server (%d missing)" % len(missing))
ups = {}
for r in gw.ns.uplinks:
    ups.setdefault(base64.b64decode(r["data"]), []).append(r)
check(all(len(ups[s["frame"]]) == 1 for s in sent.values()), "each arrived exactly once")
check([ups[sent[b]["frame"]][0].get("brd") for b in (0, 1)] == [0, 1], "each names the board that heard it")
CORRECTION_SLACK_US = 8000
for b, s in sent.items():
    r = ups[s["frame"]][0]
    check(abs(r["freq"] * 1e6 - s["freq"]) <= 1 and r["datr"] == "SF7BW125" and r["stat"] == 1,
          "board %d's uplink: frequency, data rate and CRC as on the air" % b)
    check(r["rsig"][0].get("lsnr") == 6.5, "board %d's uplink: SNR of the reception (%s)" % (b, r["rsig"][0].get("lsnr")))
    check(s["before"] - CORRECTION_SLACK_US <= r["tmst"] <= s["after"],
          "board %d's tmst is board 0's counter at the reception (%d in [%d, %d])"
          % (b, r["tmst"], s["before"], s["after"]))

# RX1 for board 1's uplink, through skyrelay's "brd": only slot 3 emits it. The emulated SPI link is
# slow on a loaded machine: a downlink that reaches radiod after its time (TX_ACK TOO_LATE: the
# uplink's road and the answer's took more than the second of RX1) is tried again with a new uplink
# and the join-accept's 5 s, and a hand-over that reaches the board after its counter with a new
# uplink, up to three times in all.
delay = gateway.RX1_DELAY_US
for attempt in range(3):
    if attempt:
        s = inject_and_bound(gw, gateway.data_up(0x26011231, 1 + attempt, 2, b"\x10", b"k", confirmed=True),
                             boards[1], 7)
        check(not delivered(gw, [s["frame"]], 10), "a new uplink of board 1 reached the network server")
    up = [r for r in gw.ns.uplinks if base64.b64decode(r["data"]) == (s if attempt else sent[1])["frame"]][0]
    payload = gateway.data_down(0x26011231, 1 + attempt, b"ns")
    token = gw.ns.send_downlink(gw.ns.downlink_for(up, payload, delay), "rx1")
    check(token is not None, "PULL_RESP sent for board 1 (tmst %d + %d s)" % (up["tmst"], delay // 1000000))
    wait_until(lambda: token in gw.ns.tx_ack, 15)
    if gw.ns.tx_ack.get(token) == "TOO_LATE" and attempt < 2:
        print("attempt %d: the downlink reached radiod after its time (TX_ACK TOO_LATE)" % (attempt + 1))
        delay = gateway.JOIN_ACCEPT_DELAY1_US
        continue
    check(gw.ns.tx_ack.get(token) == "NONE", "TX_ACK \"NONE\" (got %s)" % gw.ns.tx_ack.get(token))
    emitted = wait_until(lambda: [e for e in gw.board.txlog() if bytes.fromhex(e["payload"]) == payload], 5)
    check(len(emitted) == 1 and emitted[0]["slot"] == 3, "board 1 (slot 3) alone was triggered (%s)" % emitted)
    if not emitted[0]["late"]:
        break
    print("attempt %d: the trigger reached board 1 %d us after its counter" % (attempt + 1, -emitted[0]["lead_us"]))
e = emitted[0]
check(not e["late"] and abs(e["freq_hz"] - up["freq"] * 1e6) < 62 and e["sf"] == 7 and e["invert_polarity"],
      "emitted in time on the uplink's frequency and data rate, inverted polarity")
check(not gw.ns.faults, "no GWMP protocol fault at the network server %s" % gw.ns.faults[:3])
check(gw.board.violations() == 0, "the boards saw nothing they would not accept")
finish(gw)
