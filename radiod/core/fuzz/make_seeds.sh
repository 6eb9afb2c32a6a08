#!/usr/bin/env bash
# Regenerates the binary seeds of the radiod fuzz targets from the text forms below with
# protoc --encode (the schema files of protos/). Run by hand after a schema change.
set -euo pipefail
cd "$(dirname "$0")"
protos=../../../protos

encode() {  # encode MESSAGE < text  -> bytes on stdout
  protoc --proto_path="$protos" --encode="$1" "$protos"/*.proto
}
# The bytes of stdin as a protobuf text-format string literal.
quote() { od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/ \([0-9a-f][0-9a-f]\)/\\x\1/g; s/ //g'; }
request() {  # request FILE SERVICE [PAYLOAD-MESSAGE PAYLOAD-TEXT]
  local file=$1 service=$2 text="service: \"$2\""
  if [ $# -ge 4 ]; then
    text="$text protobuf: \"$(printf '%s' "$4" | encode "$3" | quote)\""
  fi
  printf '%s' "$text" | encode proto.control.Request > "radiod_request/seeds/$file"
}

mkdir -p radiod_request/seeds ../../core_sx1301/fuzz/radiod_downlink/seeds
request get_version get_version
request get_statistics get_statistics
request scan_status scan_status
request scan_start scan_start proto.scan.StartRequest 'receiver_id: 0 frequencies: 868100000 frequencies: 868300000 samples: 2'
request scan_stop scan_stop proto.scan.StopRequest 'receiver_id: 0'
request cw_start cw_start proto.cw.StartRequest 'frequency: 868100000 power: 14'
request cw_status cw_status
request set_verbosity set_verbosity proto.verbosity.Request 'level: DEBUG'
request set_channels set_channels proto.channel.Request \
  'channels { modulation: LoRa central_frequency: 868100000 bandwidth: BW_125K data_rates { spreading_factor: SF_7 } data_rates { spreading_factor: SF_12 } }
   channels { modulation: GFSK central_frequency: 868800000 bandwidth: BW_125K data_rates { bitrate: 50000 } }
   radio_frequencies: 867500000 radio_frequencies: 868500000 region: "EU868"'
request set_freqranges set_freqranges proto.freqrange.Request \
  'freqranges { tx_freq_min: 863000000 tx_freq_max: 870000000 }'
request set_beacons set_beacons proto.beacon.Request \
  'beacon_freq_hz: 869525000 beacon_freq_nb: 1 beacon_freq_step: 0 beacon_enable: true beacon_sf: 9
   beacon_bw_hz: 125000 beacon_period: 128 beacon_power: 14
   beacon_coordinates { latitude: 48.85 longitude: 2.35 } beacon_netid: 12582995'
request set_lbt set_lbt proto.lbt.Request \
  'lbt_enable: true lbt_rssi_target: -80 channels_config { freq_hz: 868100000 scan_time_us: 128 }
   channels_config { freq_hz: 868300000 scan_time_us: 5000 }'
request apply_configuration apply_configuration
request abort_configuration abort_configuration

downlink() { printf '%s' "$2" | encode proto.downlink.Container > "../../core_sx1301/fuzz/radiod_downlink/seeds/$1"; }
downlink lora_counter 'lora { message_id: 1 payload: "\x40\x01\x02\x03\x04" required_transmissions: 1 crc_enabled: true
  polarity_inverted: true configurations { radio_id: 0 frequency: 868100000 bandwidth: BW_125K
  spreading_factor: SF_7 power: 14 coding_rate: CR_4_5 timings { transmission_id: 7 priority: 1 counter: 1000000 } } }'
downlink lora_time 'lora { message_id: 2 payload: "abc" required_transmissions: 1 preamble: 10
  configurations { radio_id: 4096 frequency: 869525000 bandwidth: BW_500K spreading_factor: SF_12
  timings { transmission_id: 1 priority: 3 time { format: GPS_TIME time: 1300000000 microseconds: 500000 } } } }'
downlink lora_immediate 'lora { message_id: 3 payload: "" required_transmissions: 1 header_disabled: true
  configurations { radio_id: 0 frequency: 868300000 bandwidth: BW_250K spreading_factor: SF_9 coding_rate: CR_4_8
  timings { transmission_id: 2 priority: 1 boundaries { from_counter: 10 to_counter: 20 } } } }'
downlink gfsk_counter 'gfsk { message_id: 4 payload: "\x01\x02" required_transmissions: 1 preamble: 5 crc: CRC_IBM
  configurations { radio_id: 0 frequency: 868800000 bitrate: 50000 power: 10 frequency_deviation: 25000
  timings { transmission_id: 3 priority: 1 counter: 4294967295 } } }'
