#!/usr/bin/env bash
# `cmake --install` into a staging folder (DESTDIR) finds every program, library, unit,
# configuration file and the MIB module where a Debian system looks for them; a second install
# over a changed configuration file keeps the change and puts the new example beside it.
set -euo pipefail
build=${GW_BUILD_DIR:?}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Where this build installs (a fresh build: /usr, its configuration files in /etc).
[ -f "$build/dist/install-dirs.sh" ] || { echo "skip: the build has no install layout"; exit 77; }
source "$build/dist/install-dirs.sh"
for v in sbin bin lib inc etc units tmpfiles sysusers mibs man; do declare "$v=${!v#/}"; done
echo "installing (programs /$sbin, libraries /$lib, configuration /$etc, units /$units)"
for t in radiod/core_v1/radiod-vnta radiod/core_v2/radiod-brevan skyrelay/skyrelay wardend/wardend \
         fabricboot/fabricboot tools/radioapi/radioapi mibhost/libmibhost.so.1; do
  [ -e "$build/$t" ] || { echo "skip: $t is not built"; exit 77; }
done

DESTDIR=$stage cmake --install "$build" > "$stage.log" 2>&1 || { cat "$stage.log"; exit 1; }
expected=(
  "$sbin/radiod-vnta" "$sbin/radiod-brevan" "$sbin/skyrelay" "$sbin/wardend" "$sbin/fabricboot" "$bin/radioapi"
  "$lib/libradiomsg.so.1" "$lib/libradiomsg++.so.1" "$lib/libmibhost.so.1"
  "$lib/pkgconfig/radiomsg.pc" "$lib/pkgconfig/radiomsg++.pc"
  "$inc/protos/uplink-container.pb.h" "$inc/protos/uplink-container.pb-c.h" "$inc/protos/radioapi.h"
  "$units/radiod-vnta.service" "$units/radiod-brevan.service" "$units/skyrelay.service"
  "$units/wardend.service" "$units/fabricboot.service" "$units/snmpd.service.d/mibhost.conf"
  "$tmpfiles/wardend.conf" "$tmpfiles/lora-gateway.conf" "$tmpfiles/snmpd-mibhost.conf" "$sysusers/lora-gateway.conf"
  "$man/man8/radiod-vnta.8" "$man/man8/radiod-brevan.8" "$man/man8/skyrelay.8" "$man/man8/wardend.8"
  "$man/man8/fabricboot.8" "$man/man1/radioapi.1"
  "$etc/lora/radiod-vnta.json" "$etc/lora/radiod-brevan.json" "$etc/lora/skyrelay.toml"
  "$etc/default/radiod-vnta" "$etc/default/radiod-brevan" "$etc/default/skyrelay" "$etc/default/wardend"
  "$etc/default/fabricboot" "$etc/snmp/snmpd.conf.d/mibhost.conf"
  "$mibs/VARNEX-LORA-GATEWAY-MIB.txt"
)
fail=0
for f in "${expected[@]}"; do
  if [ -e "$stage/$f" ]; then echo "ok: /$f"; else echo "FAIL: /$f is not installed"; fail=1; fi
done
for p in "$sbin/radiod-vnta" "$sbin/radiod-brevan" "$sbin/skyrelay" "$sbin/wardend" "$sbin/fabricboot" "$bin/radioapi"; do
  [ -x "$stage/$p" ] || { echo "FAIL: /$p is not executable"; fail=1; }
done
# The installed programs find the installed libraries, not the build tree's.
for p in "$stage/$sbin"/* "$stage/$bin/radioapi" "$stage/$lib"/lib*.so.1; do
  p=${p#"$stage"/}
  if readelf -d "$stage/$p" | grep -E "R(UN)?PATH" | grep -q "$build"; then
    echo "FAIL: /$p looks for libraries in the build tree"; fail=1
  fi
done
if grep -rl "$build" "$stage/$etc" "$stage/$units" "$stage/$lib/pkgconfig"; then
  echo "FAIL: installed files name the build tree"; fail=1
fi
# The dlmod line names the installed module; the units start the installed programs.
grep -q "^dlmod mibhost /$lib/libmibhost.so.1$" "$stage/$etc/snmp/snmpd.conf.d/mibhost.conf" \
  || { echo "FAIL: the dlmod line does not name /$lib/libmibhost.so.1"; fail=1; }
for u in radiod-vnta radiod-brevan skyrelay wardend; do
  grep -q "^ExecStart=/$sbin/$u " "$stage/$units/$u.service" \
    || { echo "FAIL: $u.service does not start /$sbin/$u"; fail=1; }
done
# A client of the message libraries builds with what pkg-config says.
for pc in radiomsg radiomsg++; do
  flags=$(PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$stage/$lib/pkgconfig:$(pkg-config --variable pc_path pkg-config) \
          pkg-config --cflags --libs "$pc") || { echo "FAIL: pkg-config $pc"; fail=1; continue; }
  case $flags in *"-I$stage/$inc"*"-L$stage/$lib"*"-l${pc}"*) echo "ok: pkg-config $pc: $flags" ;;
    *) echo "FAIL: pkg-config $pc gives $flags"; fail=1 ;; esac
done

# The manual pages read without a warning from man's formatter.
command -v man > /dev/null || echo "note: no man (scripts/setup installs man-db): the pages are not read"
for page in "$stage/$man"/man*/*.[18]; do
  command -v man > /dev/null || break
  said=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l --warnings=all "$page" 2>&1 >/dev/null)
  if [ -n "$said" ]; then echo "FAIL: man -l ${page#"$stage"}: $said"; fail=1; else echo "ok: man -l ${page#"$stage"}"; fi
done

# The examples are documents their programs can read: JSON with block comments (radiod reads
# them with comments allowed), TOML.
if python3 - "$stage/$etc/lora" <<'PY'
import json, os, re, sys, tomllib
folder = sys.argv[1]
for name in ("radiod-vnta.json", "radiod-brevan.json"):
    with open(os.path.join(folder, name)) as f:
        json.loads(re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S))
with open(os.path.join(folder, "skyrelay.toml"), "rb") as f:
    tomllib.load(f)
PY
then echo "ok: the example configuration files parse"; else echo "FAIL: an example configuration file does not parse"; fail=1; fi

# The example that holds the boards' AES keys is root's alone; the others are readable by all (the
# daemons that read them need not be root).
mode_of() { stat -c %a "$stage/$etc/lora/$1"; }
[ "$(mode_of radiod-brevan.json)" = 600 ] || { echo "FAIL: radiod-brevan.json is $(mode_of radiod-brevan.json), not 600"; fail=1; }
for f in radiod-vnta.json skyrelay.toml; do
  [ "$(mode_of $f)" = 644 ] || { echo "FAIL: $f is $(mode_of $f), not 644"; fail=1; }
done
[ $fail -eq 0 ] && echo "ok: radiod-brevan.json 600, the other examples 644"

# A person changed skyrelay.toml; the next install keeps it and puts the example beside it, and an
# unchanged file is left alone.
echo "# changed by hand" >> "$stage/$etc/lora/skyrelay.toml"
changed=$(sha256sum < "$stage/$etc/lora/skyrelay.toml")
DESTDIR=$stage cmake --install "$build" > "$stage.log" 2>&1 || { cat "$stage.log"; exit 1; }
[ "$(sha256sum < "$stage/$etc/lora/skyrelay.toml")" = "$changed" ] \
  || { echo "FAIL: a second install overwrote the changed skyrelay.toml"; fail=1; }
[ -e "$stage/$etc/lora/skyrelay.toml.dist" ] \
  || { echo "FAIL: the new example of a changed file is not installed beside it"; fail=1; }
[ ! -e "$stage/$etc/lora/radiod-vnta.json.dist" ] \
  || { echo "FAIL: an unchanged file got a .dist beside it"; fail=1; }
# A key file an older install left readable by all (and changed since) is closed by the next one.
echo "/* the board's key */" >> "$stage/$etc/lora/radiod-brevan.json"
chmod 644 "$stage/$etc/lora/radiod-brevan.json"
DESTDIR=$stage cmake --install "$build" > "$stage.log" 2>&1 || { cat "$stage.log"; exit 1; }
[ "$(mode_of radiod-brevan.json)" = 600 ] && [ "$(mode_of radiod-brevan.json.dist)" = 600 ] \
  || { echo "FAIL: a kept radiod-brevan.json or its .dist stays readable by others"; fail=1; }
rm -f "$stage.log"
[ $fail -eq 0 ] && echo "ok: a changed configuration file is kept, the example goes beside it"
exit $fail
