#!/usr/bin/env python3
"""The road of the uplinks and downlinks through the whole gateway: uplinks injected into the
virtual board reach the network server once each, with their payload, frequency, data rate and
concentrator timestamp; a downlink the network server times by tmst for RX1 leaves the board at
exactly that counter and is acknowledged with TX_ACK "NONE"; one timed in the past comes back
TOO_LATE and is not emitted."""
import base64
import random

from road import *

N = 40

skip_unless_built()
gw = start()
random.seed(7)

sent = []
for i in range(N):
    dev = gw.devices[i % len(gw.devices)]
    dev.joined = i >= len(gw.devices)   # a join request first, then data frames
    chain, _ = gw.channels()[i % len(gw.channels())]
    sent.append(inject_and_bound(gw, dev.next_frame(), chain, dev.sf))
    time.sleep(random.uniform(0.02, 0.15))

missing = delivered(gw, [s["frame"] for s in sent], 30)
check(not missing, "all %d uplinks reached the network server (%d missing)" % (N, len(missing)))
by_payload = {}
for rxpk in gw.ns.uplinks:
    by_payload.setdefault(base64.b64decode(rxpk["data"]), []).append(rxpk)
check(all(len(by_payload[s["frame"]]) == 1 for s in sent), "each uplink arrived exactly once")
check(len(gw.ns.uplinks) == N, "nothing else arrived (%d rxpk)" % len(gw.ns.uplinks))
wrong = []
for s in sent:
    r = by_payload[s["frame"]][0]
    if abs(r["freq"] * 1e6 - s["freq"]) > 1 or r["datr"] != "SF%dBW125" % s["sf"] or r["modu"] != "LORA" \
            or r["size"] != len(s["frame"]) or r["stat"] != 1 or r["codr"] != "4/5":
        wrong.append((s, r))
check(not wrong, "payload, size, frequency, data rate, coding rate and CRC as on the air %s" % wrong[:1])
# The board dates a packet when it is injected; the HAL then moves the timestamp back by its
# correction for the modulation (hundreds of microseconds, a few milliseconds at SF12).
CORRECTION_SLACK_US = 8000
late = [(s, by_payload[s["frame"]][0]["tmst"]) for s in sent
        if not (s["before"] - CORRECTION_SLACK_US <= by_payload[s["frame"]][0]["tmst"] <= s["after"])]
check(not late, "each tmst is the concentrator counter at the reception %s" % late[:1])
check(all(by_payload[s["frame"]][0]["rsig"][0].get("lsnr") == 6.5 for s in sent), "SNR of the reception")
check(gw.ns.push_ack == gw.ns.push_data, "every PUSH_DATA acknowledged (%d)" % gw.ns.push_data)

# RX1: one second after the uplink's counter, same frequency and data rate. The emulated SPI link
# is slow on a loaded machine: a hand-over that reaches the board after its counter is reported
# (the board logs it as late) and the road is tried again with a new uplink, up to three times.
for attempt in range(3):
    fcnt = 9 + attempt
    fresh = inject_and_bound(gw, gateway.data_up(0x26011234, fcnt, 3, b"\x01\x02", b"k", confirmed=True), 0, 7)
    check(not delivered(gw, [fresh["frame"]], 10), "a confirmed uplink reached the network server")
    up = [r for r in gw.ns.uplinks if base64.b64decode(r["data"]) == fresh["frame"]][0]
    payload = gateway.data_down(0x26011234, fcnt, b"ns")
    token = gw.ns.send_downlink(gw.ns.downlink_for(up, payload, gateway.RX1_DELAY_US), "rx1")
    check(token is not None, "PULL_RESP sent for RX1 (tmst %d + 1 s)" % up["tmst"])
    target = (up["tmst"] + gateway.RX1_DELAY_US) % gateway.WRAP
    wait_until(lambda: token in gw.ns.tx_ack, 10)
    check(gw.ns.tx_ack.get(token) == "NONE", "TX_ACK \"NONE\" for the RX1 downlink (got %s)" % gw.ns.tx_ack.get(token))
    emitted = [e for e in gw.board.txlog() if e.get("requested") == target]
    check(len(emitted) == 1, "the board was triggered once for counter %d" % target)
    e = emitted[0]
    if not e["late"]:
        break
    print("attempt %d: the trigger reached the board %d us after its counter" % (attempt + 1, -e["lead_us"]))
check(not e["late"] and e["start"] == target, "emitted at exactly the requested counter (start %d, lead %d us)"
      % (e["start"], e["lead_us"]))
check(abs(e["freq_hz"] - up["freq"] * 1e6) < 62 and e["sf"] == 7 and e["bw_khz"] == 125 and e["invert_polarity"],
      "on the uplink's frequency and data rate, inverted polarity")
check(bytes.fromhex(e["payload"]) == payload, "with the network server's payload")

# Too late: timed at the uplink's own counter, long past.
before = len(gw.board.txlog())
token = gw.ns.send_downlink(gw.ns.downlink_for(up, payload, 0, tmst=up["tmst"]), "late")
wait_until(lambda: token in gw.ns.tx_ack, 10)
check(gw.ns.tx_ack.get(token) == "TOO_LATE", "TX_ACK \"TOO_LATE\" for a downlink timed in the past (got %s)"
      % gw.ns.tx_ack.get(token))
time.sleep(0.5)
check(len(gw.board.txlog()) == before, "nothing emitted for it")
check(not gw.ns.faults, "no GWMP protocol fault at the network server %s" % gw.ns.faults[:3])
violations = gw.board.state("violations")
check(not violations or violations.get("count", 0) == 0, "the board saw nothing it would not accept")
finish(gw)
