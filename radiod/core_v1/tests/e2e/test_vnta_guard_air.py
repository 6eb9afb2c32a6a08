"""radiod-vnta against a buggy or hostile peer, on the radio side: a glitched receive FIFO entry
naming a disabled IF chain is skipped (the daemon lives on and receives the next packet); downlinks
whose preamble does not fit the chip's 16-bit field, whose class-B time lies more than a counter
wrap away or holds more than a second of microseconds, or whose frequency lies outside the radio's
band are refused with their status and nothing is emitted for them; a verbosity level outside its
enum is refused."""
import os
import time

from vnta import *

GPS_EPOCH_TAI = 315964819
TAI_OFFSET = 37
WRAP_S = (1 << 32) / 1e6  # the counter wraps every 71.6 minutes


def gps_now():
    return time.time() + TAI_OFFSET - GPS_EPOCH_TAI


def with_preamble(text, preamble):
    return text.replace("required_transmissions: 1 ", "required_transmissions: 1 preamble: %d " % preamble, 1)


def call_hex(service, payload_hex):
    r = api("call", CONTROL, service, payload_hex, "--hex")
    return r.stdout + r.stderr


def past_probe(n):
    push(lora_downlink(990000 + n, "00", 868100000, counter=(board.counter() - 1000000) % (1 << 32)))


board = Board()
try:
    # EU868 with the FSK chain disabled; TX ranges unbounded, so that only the radio's own band
    # limits the downlink frequency.
    conf = config(os.path.join(board.dir, "radiod.json"), chan_FSK={"enable": False},
                  radio_0={"enable": True, "freq": 867500000, "rssi_offset": -166.0, "tx_enable": True,
                           "tx_freq_min": 0, "tx_freq_max": 0})
    radiod = Radiod(board, conf, tai_offset=TAI_OFFSET)
    check(radiod.wait_for("Demodulator synchronized with TAI", timeout=30), "radiod-vnta started, paired with TAI")

    # ---- a glitched SPI read: a FIFO entry from IF chain 9, which is disabled ----
    board.ctl("sx1301", "rx-raw", 5, "40010203040506070809", "09720000005010270000000000000000")
    check(radiod.wait_for("DISABLED IF_CHAIN, PACKET SKIPPED", timeout=5),
          "the entry of the disabled chain is skipped, with a log line")
    check(radiod.proc.poll() is None, "radiod-vnta still runs (exit status %s)" % radiod.proc.poll())
    # Events too: the subscriber's probe is a downlink timed in the past (this configuration
    # transmits on 862 MHz), refused with an event and never emitted.
    sub = Subscriber(prefixes=["0a", "1a"], timeout=10000, probe=past_probe)
    board.ctl("inject", "lora", "freq=868100000", "sf=7", "bw=125", "payload=c0ffee", "crc=ok")

    def uplinks(lines):
        return [l for l in lines if "transmission {" not in l and "frequency:" in l]
    lines = uplinks(sub.wait_for(uplinks, 10))
    sub.close()
    check(len(lines) == 1 and "frequency: 868100000" in lines[0], "the next packet is received and published (%s)" % lines)
    check("uplink_received\"\n  unsigned_int: 1\n" in statistics(), "only the real packet counts as received")

    # ---- downlinks that would make the radio do harm ----
    sub = Subscriber(prefixes=["1a"], timeout=30000, probe=past_probe)
    now = board.state("sx1301")["counter_us"]
    soon = lambda us: (now + us) % (1 << 32)
    g = int(gps_now())
    refusals = [
        # A preamble of -1 arrives as 4294967295: narrowed to 16 bits it keyed the transmitter for
        # 65535 symbols (67 s at SF7); 70000 wrapped to 4464.
        (5000, "preamble -1", with_preamble(lora_downlink(5000, "abcd", 868100000, counter=soon(2000000)),
                                            4294967295), "BAD_TRANSMISSION_FORMAT"),
        (5001, "preamble 70000", with_preamble(lora_downlink(5001, "abcd", 868100000, counter=soon(2300000)),
                                               70000), "BAD_TRANSMISSION_FORMAT"),
        # Class-B times: one counter wrap and 3 s ahead, one wrap less 3 s ago: both fell 3 s ahead
        # once taken modulo 2^32.
        (5002, "GPS time a counter wrap ahead",
         lora_downlink(5002, "abcd", 868100000, gps=(g + int(WRAP_S) + 3, 500000)), "BAD_TIMING"),
        (5003, "GPS time a counter wrap ago",
         lora_downlink(5003, "abcd", 868100000, gps=(g - int(WRAP_S) + 4, 200000)), "BAD_TIMING"),
        (5004, "GPS time with 1.5 million microseconds",
         lora_downlink(5004, "abcd", 868100000, gps=(g + 3, 1500000)), "BAD_TRANSMISSION_FORMAT"),
        # 256 MHz above 868.1 MHz: the radio's 8-bit frequency word wrapped it onto 868.1 MHz.
        (5005, "frequency beyond the radio's band",
         lora_downlink(5005, "abcd", 868100000 + 256000000, counter=soon(2600000)), "BAD_FREQUENCY"),
        (5006, "frequency below the radio's band",
         lora_downlink(5006, "abcd", 868100000 - 256000000, counter=soon(2900000)), "BAD_FREQUENCY"),
    ]
    # Sent first, with seconds of lead: a loaded machine must not make them late.
    accepted = [
        (5011, "GPS time 6 s ahead", lora_downlink(5011, "beef", 868100000, gps=(g + 7, 250000)), "TRANSMITTED"),
        (5012, "preamble 12", with_preamble(lora_downlink(5012, "cafe", 868100000, counter=soon(5000000)), 12),
         "TRANSMITTED"),
    ]
    for mid, what, text, _ in accepted + refusals:
        push(text)
    # Every downlink ends in one event: refused at once, or TRANSMITTED once on air.
    wanted = {mid for mid, _, _, _ in accepted + refusals}
    got = events(sub.wait_for(lambda lines: wanted <= set(events(lines)), 60))
    for mid, what, text, status in refusals + accepted:
        check(got.get(mid) == status, "%s: %s (got %s)" % (what, status, got.get(mid)))
    log = board.txlog()
    payloads = sorted(e["payload"] for e in log)
    check(payloads == ["beef", "cafe"], "only the two accepted downlinks were emitted (%s)" %
          [(e["payload"], e["freq_hz"], e["airtime_us"]) for e in log])
    check(all(abs(e["freq_hz"] - 868100000) < 62 for e in log), "both at the frequency asked")

    # ---- a verbosity level outside its enum (-1: ten bytes of varint) ----
    out = call_hex("set_verbosity", "08ffffffffffffffffff01")
    check("status: BAD_REQUEST" in out, "set_verbosity -1 is refused (%s)" % out.strip())
    out = call_hex("set_verbosity", "0809")
    check("status: OK" in out, "set_verbosity 9 counts as debug (%s)" % out.strip())
    check(radiod.proc.poll() is None, "radiod-vnta still runs")

    rc, _ = radiod.stop()
    check(rc == 0, "radiod-vnta stops cleanly")
    check_board_clean(board)
finally:
    board.quit()
done()
