#!/bin/sh
# Runs the ping tests inside the private network namespace of testing/inns: first with the
# loopback answering echo requests, then with answers turned off (in this namespace only).
set -eu
bin="$1"
[ "$(cat /proc/net/dev | grep -c ':')" -le 1 ] || { echo "not a private namespace" >&2; exit 1; }
"$bin" --gtest_filter='VosChecksum.*:VosPing.LoopbackReplies'
echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all
VOS_PING_SILENT=1 "$bin" --gtest_filter='VosPing.SilentHostTimesOut'
echo "checked: echo reply on loopback, invalid address refused, timeout with replies off"
