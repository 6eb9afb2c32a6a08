"""Shared harness of the radiod-vnta end-to-end tests: the virtual board, the daemon on it and the
radio API client. Runs inside testing/inns (fresh /tmp, /var/run, private network)."""
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("GW_SOURCE_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", ".."), "testing"))
import board as driver  # noqa: E402
from board import (BUILD, SOURCE, VBOARD, VBOARDCTL, RADIOAPI, TAIOFFSET, UPLINK, DOWNLINK, CONTROL,  # noqa: E402,F401
                   WRAP, SUB_MAX, Board, Pusher, Subscriber, events, lora_downlink, push, statistics, statistic_value,
                   wait_until)

RADIOD = driver.RADIOD_VNTA

checked = []


def check(condition, what):
    if not condition:
        print("FAILED: " + what, flush=True)
        raise SystemExit(1)
    checked.append(what)
    print("ok: " + what, flush=True)


def beacons_every(period):
    """The gateway_conf of a radiod-vnta that sends a beacon every `period` seconds on 869.525 MHz."""
    return {"beacon_enable": True, "beacon_period": period, "beacon_freq_hz": 869525000, "beacon_freq_nb": 1,
            "beacon_datarate": 9, "beacon_bw_hz": 125000, "beacon_power": 14}


def config(path, **sx1301):
    conf = {
        "SX1301_conf": {
            "lorawan_public": True,
            "antenna_gain": 0,
            "insertion_loss": 0,
            "lbt_cfg": {"enable": False},
            "radio_0": {"enable": True, "freq": 867500000, "rssi_offset": -166.0, "tx_enable": True,
                        "tx_freq_min": 863000000, "tx_freq_max": 870000000},
            "radio_1": {"enable": True, "freq": 868500000, "rssi_offset": -166.0, "tx_enable": False},
            "chan_multiSF_0": {"enable": True, "radio": 1, "if": -400000},
            "chan_multiSF_1": {"enable": True, "radio": 1, "if": -200000},
            "chan_multiSF_2": {"enable": True, "radio": 1, "if": 0},
            "chan_Lora_std": {"enable": True, "radio": 1, "if": -200000, "bandwidth": 250000,
                              "spread_factor": 7},
            "chan_FSK": {"enable": True, "radio": 1, "if": 300000, "bandwidth": 125000, "datarate": 50000},
        },
        "gateway_conf": {"beacon_enable": False, "beacon_period": 128,
                         "beacon_infodesc": [{"latitude": 48.85, "longitude": 2.35},
                                             {"netid": "C00053", "gwid": "ABCDEF"}]},
    }
    for k, v in sx1301.items():
        if k == "gateway_conf":
            conf["gateway_conf"].update(v)
        else:
            conf["SX1301_conf"][k] = v
    with open(path, "w") as f:
        json.dump(conf, f)
    return path


class Radiod(driver.Radiod):
    """radiod-vnta on the board with one configuration file, at debug level: the tests read its
    log."""

    def __init__(self, board, conf, *args, tai_offset=37, log="radiod.log", verbosity=3):
        super().__init__(board, [conf], args, tai_offset=tai_offset, log_path=os.path.join(board.dir, log),
                         verbosity=verbosity)


def api(*args, timeout=None):
    return driver.radioapi(*args, timeout=timeout)


def refusal_probe(freq=862000000):
    """A Subscriber probe for transmission events: a downlink outside the TX range, refused at once
    (BAD_FREQUENCY) with an event and never emitted. Message ids 990000 and up."""
    def probe(n):
        push(lora_downlink(990000 + n, "00", freq))
    return probe


def vboard_pids(board):
    """The vboard process(es) serving this board: its state directory on the command line, in this
    test's mount namespace (another namespace's private /tmp may hold a directory of that name)."""
    pids = []
    ours = os.readlink("/proc/self/ns/mnt")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            namespace = os.readlink("/proc/%s/ns/mnt" % entry)
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == "vboard" and board.dir in argv and namespace == ours:
            pids.append(int(entry))
    return pids


def board_answers_first(board):
    """Runs the board's threads ahead of the machine's other work (real-time, below radiod's
    just-in-time thread), as hardware answers its bus whatever the host does: on a loaded machine
    an emulated transfer otherwise waits for the scheduler, and a hand-over that a test needs on
    time comes after its start and is refused. A test of speed must not call this."""
    for pid in vboard_pids(board):
        try:
            threads = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in threads:
            try:
                os.sched_setscheduler(int(tid), os.SCHED_FIFO, os.sched_param(5))
            except OSError as e:
                print("note: the board keeps the normal priority (%s)" % e, flush=True)
                return


def emitted(board):
    """The board's TX log without the transmissions radiod aborted right after their trigger (one
    whose trigger reached the chip after its start is refused as too late, not sent)."""
    return [e for e in board.txlog() if "aborted_at" not in e]


def check_board_clean(board):
    """The board saw every transfer within its rules (a strict model counts what it refused)."""
    violations = board.state("violations")
    check(not violations or violations.get("count", 0) == 0,
          "the board saw nothing it would not accept (%s)" % violations)


def done():
    print("%d checks passed" % len(checked))
