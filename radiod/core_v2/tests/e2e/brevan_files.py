"""Configuration files of radiod-brevan for the end-to-end tests: board objects of
"SX1301_array_conf" and the file that holds them."""
import json

AES_KEY = "00112233445566778899AABBCCDDEEFF"


def board_object(rx_freq, two_antennas=False, **extra):
    """A board listening on two chips of two multi-SF channels each, chain 0 transmitting; with
    two_antennas both chips sit on one band, one on each RF chain. extra overrides keys."""
    chip = lambda centre, chans, chain=0: dict(
        {"chip_center_freq": centre, "chip_rf_chain": chain},
        **{"chan_multiSF_%d" % k: {"chan_rx_freq": f, "spread_factor": "7-12"} for k, f in enumerate(chans)})
    b = {
        "board_rx_freq": rx_freq, "board_rx_bw": 4000000, "loramac_public": True, "nb_dsp": 1,
        "aes_key": AES_KEY, "fine_timestamp_decrypt_enable": True,
        "rf_chain_conf": [{"rx_enable": True, "tx_enable": True, "rssi_offset": -202.5,
                           "tx_freq_min": 863000000, "tx_freq_max": 870000000,
                           "tx_lut": [{"rf_power": 14, "fpga_dig_gain": 0, "ad9361_atten": 100,
                                       "ad9361_auxdac_vref": 1, "ad9361_auxdac_word": 500}]},
                          {"rx_enable": two_antennas, "tx_enable": False, "rssi_offset": -202.5}],
        "SX1301_conf": [chip(rx_freq - 500000, [rx_freq - 900000, rx_freq - 700000]),
                        chip(rx_freq + 300000, [rx_freq + 100000, rx_freq + 300000])],
    }
    if two_antennas:
        b["SX1301_conf"] = [chip(rx_freq + 300000, [rx_freq + 100000, rx_freq + 300000], k) for k in (0, 1)]
    b.update(extra)
    return b


def write(path, boards, **gateway):
    """The file at path with these boards; gateway keys go into "gateway_conf"."""
    with open(path, "w") as f:
        json.dump({"SX1301_array_conf": boards, "gateway_conf": dict({"temperature_code_limit": 145}, **gateway)}, f)
    return path
