#!/usr/bin/env python3
"""The road through the whole gateway on the multi-slot base station: radiod-brevan with two
boards, skyrelay and the network server. An uplink heard by each board reaches the network server
once, naming its board, its timestamp in board 0's counter; the network server's RX1 answer to
board 1's uplink leaves board 1 (slot 3), and nothing else, and is acknowledged with TX_ACK
"NONE". The uplinks the boards' DSPs timed carry the DSP's fine timestamp, decrypted with the
board's key: its nanoseconds are those the DSP sent. Kept to one start of radiod-brevan (about half
a minute on the virtual board)."""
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
    # With its fine timestamp comes the DSP's own measure of the SNR, in whole dB.
    snr = 6.0 if "ftime" in r["rsig"][0] else 6.5
    check(r["rsig"][0].get("rssic") == -90, "board %d's uplink: RSSI of the reception (%s, %s a fine timestamp)"
          % (b, r["rsig"][0].get("rssic"), "with" if "ftime" in r["rsig"][0] else "without"))
    check(r["rsig"][0].get("lsnr") == snr, "board %d's uplink: SNR of the reception (%s, %s a fine timestamp)"
          % (b, r["rsig"][0].get("lsnr"), "with" if "ftime" in r["rsig"][0] else "without"))
    check(s["before"] - CORRECTION_SLACK_US <= r["tmst"] <= s["after"],
          "board %d's tmst is board 0's counter at the reception (%d in [%d, %d])"
          % (b, r["tmst"], s["before"], s["after"]))

# RX1 for board 1's uplink, through skyrelay's "brd": only slot 3 emits it. A loaded machine may
# deliver the uplink and its answer so late that radiod refuses the downlink (TOO_LATE, nothing
# emitted) or hands it over after the board's counter (emitted late): then it is tried again with
# a new uplink, up to three times.
emitted = []
for attempt in range(3):
    if attempt:
        s = inject_and_bound(gw, gateway.data_up(0x26011231, 1 + attempt, 2, b"\x10", b"k", confirmed=True),
                             boards[1], 7)
        check(not delivered(gw, [s["frame"]], 10), "a new uplink of board 1 reached the network server")
    up = [r for r in gw.ns.uplinks if base64.b64decode(r["data"]) == (s if attempt else sent[1])["frame"]][0]
    payload = gateway.data_down(0x26011231, 1 + attempt, b"ns")
    token = gw.ns.send_downlink(gw.ns.downlink_for(up, payload, gateway.RX1_DELAY_US), "rx1")
    check(token is not None, "PULL_RESP sent for RX1 on board 1 (tmst %d + 1 s)" % up["tmst"])
    wait_until(lambda: token in gw.ns.tx_ack, 15)
    ack = gw.ns.tx_ack.get(token)
    if ack == "TOO_LATE":
        check(not [e for e in gw.board.txlog() if bytes.fromhex(e["payload"]) == payload],
              "a downlink refused as too late is not emitted")
        print("attempt %d: the answer reached radiod too late for RX1 (TX_ACK TOO_LATE)" % (attempt + 1))
        continue
    check(ack == "NONE", "TX_ACK \"NONE\" (got %s)" % ack)
    emitted = wait_until(lambda: [e for e in gw.board.txlog() if bytes.fromhex(e["payload"]) == payload], 5)
    check(len(emitted) == 1 and emitted[0]["slot"] == 3, "board 1 (slot 3) alone was triggered (%s)" % emitted)
    if not emitted[0]["late"]:
        break
    print("attempt %d: the trigger reached board 1 %d us after its counter" % (attempt + 1, -emitted[0]["lead_us"]))
check(emitted, "an RX1 downlink was emitted within three attempts")
e = emitted[0]
check(not e["late"] and abs(e["freq_hz"] - up["freq"] * 1e6) < 62 and e["sf"] == 7 and e["invert_polarity"],
      "emitted in time on the uplink's frequency and data rate, inverted polarity")
# Fine timestamps: a batch of uplinks on every multi-SF channel of both boards, SF7 to SF9. radiod
# pairs a DSP's timestamp with its packet through the board's counter snapshot and the chip's
# counter read right after it (they must be within 128 us of each other), so a loaded machine may
# leave one unpaired: then it goes without one, never with a wrong one. More uplinks go out until
# one is paired.
def fine_round(r):
    frames = [inject_and_bound(gw, gateway.data_up(0x26011300 + i, r, 3, bytes([r, i]), b"k"), chain, 7 + i % 3)["frame"]
              for i, (chain, _) in enumerate(plan)]
    return not delivered(gw, frames, 30)


check(fine_round(1), "a batch of uplinks on every multi-SF channel reached the network server")
fts = gw.fine_timestamp_check()
for r in range(2, 12):
    if fts["carried"]:
        break
    fine_round(r)
    fts = gw.fine_timestamp_check()
print("fine timestamps: %d of the %d uplinks their board's DSPs timed carry one (%d rounds)"
      % (fts["carried"], fts["timed"], r - 1 if fts["carried"] else r))
check(fts["timed"] >= len(plan), "the DSPs timed the LoRa uplinks of their boards (%d)" % fts["timed"])
check(fts["carried"] > 0, "uplinks carry fine timestamps")
check(not fts["wrong"] and fts["equal"] == fts["carried"],
      "each fine timestamp is the DSP's, to the nanosecond (%d equal; %s)" % (fts["equal"], fts["wrong"][:3]))

check(not gw.ns.faults, "no GWMP protocol fault at the network server %s" % gw.ns.faults[:3])
check(gw.board.violations() == 0, "the boards saw nothing they would not accept")
finish(gw)
