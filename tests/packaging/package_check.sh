#!/bin/sh
# Checks the Debian package.
#   contents: what it holds and whether its unit, sudoers rule and scripts are sound (any user).
#   install:  installs, removes, reinstalls, upgrades in place and purges it on this machine
#             (root only; skipped, status 77, when rcunit is installed already).
# Usage: package_check.sh contents|install PACKAGE.deb SERVICE_USER BASE_DIR VERSION SOURCE_DIR
set -eu

mode=$1 deb=$2 user=$3 base=$4 version=$5 src=$6
unit=/lib/systemd/system/rcunit.service
wants=/etc/systemd/system/multi-user.target.wants/rcunit.service
sudoers=/etc/sudoers.d/rcunit

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# expect DESCRIPTION COMMAND...: the command must succeed.
expect() { d=$1; shift; "$@" >/dev/null 2>&1 || fail "$d"; }
# refuse DESCRIPTION COMMAND...: the command must fail.
refuse() { d=$1; shift; if "$@" >/dev/null 2>&1; then fail "$d"; fi; }
mode_of() { stat -c '%a %U' "$1" 2>/dev/null || echo missing; }
same() { [ "$1" = "$2" ] || { echo "  got '$1', want '$2'" >&2; return 1; }; }

tmp=$(mktemp -d)
cleanup_extra=:
trap 'eval "$cleanup_extra"; rm -rf "$tmp"' EXIT

contents() {
  dpkg-deb -c "$deb" >"$tmp/list"
  for f in ./usr/bin/rcunit ./lib/systemd/system/rcunit.service ./usr/share/rcunit/rcunit.conf \
           ./usr/share/rcunit/version.conf ./usr/share/doc/rcunit/examples/rcunit.conf.example \
           ./usr/share/doc/rcunit/README.md ./usr/share/doc/rcunit/docs/reference.md; do
    expect "package holds $f" grep -q " $f\$" "$tmp/list"
  done
  expect "sudoers rule is root's and read-only (0440)" grep -q '^-r--r----- root/root .* ./etc/sudoers.d/rcunit$' "$tmp/list"
  refuse "package ships nothing under /home (postinst makes the base directory)" grep -q ' \./home/' "$tmp/list"
  expect "the sudoers rule is a conffile" same "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" "$sudoers"
  expect "depends on sudo for the reboot" sh -c "dpkg-deb -f '$deb' Depends | grep -q 'sudo'"

  dpkg-deb -x "$deb" "$tmp/root"
  dpkg-deb -e "$deb" "$tmp/control"
  expect "version file holds the project version, no newline" same "$(cat "$tmp/root/usr/share/rcunit/version.conf"; echo x)" "${version}x"
  expect "default settings are the commented example" cmp "$tmp/root/usr/share/rcunit/rcunit.conf" "$src/packaging/rcunit.conf.example"
  for f in "$tmp/root$unit" "$tmp/root$sudoers" "$tmp/control/postinst" "$tmp/control/prerm" "$tmp/control/postrm"; do
    refuse "$(basename "$f"): every @placeholder@ filled in" grep -q '@[A-Z_]*@' "$f"
  done
  for s in postinst prerm postrm; do
    expect "$s is valid sh" sh -n "$tmp/control/$s"
  done
  expect "sudoers rule passes visudo" visudo -cf "$tmp/root$sudoers"
  expect "the unit runs as $user" grep -qx "User=$user" "$tmp/root$unit"
  expect "the unit names the base directory" grep -qx "Environment=RCUNIT_BASE_DIR=$base" "$tmp/root$unit"
  # systemd-analyze checks that ExecStart names an executable: point it at the extracted one.
  for line in Type=notify WatchdogSec=2 TimeoutStartSec=infinity NotifyAccess=main "ExecStart=$base/good/rcunit --launch" \
      "ExecStopPost=$base/good/rcunit --stopped"; do
    expect "unit file: $line" grep -qx "$line" "$tmp/root$unit"
  done
  sed "s#^ExecStart=$base/good/rcunit#ExecStart=$tmp/root/usr/bin/rcunit#; s#^ExecStopPost=$base/good/rcunit#ExecStopPost=$tmp/root/usr/bin/rcunit#" \
    "$tmp/root$unit" >"$tmp/rcunit.service"
  if ! systemd-analyze verify "$tmp/rcunit.service" >"$tmp/verify" 2>&1; then
    cat "$tmp/verify" >&2
    fail "systemd-analyze verify"
  fi
}

# A system user of its own to test the installed rule's meaning: only "reboot", no arguments.
check_sudo_rule() {
  probe=rcunit-sudo-probe
  getent passwd "$probe" >/dev/null || useradd --system --no-create-home --shell /usr/sbin/nologin "$probe"
  cleanup_extra="$cleanup_extra; rm -f /etc/sudoers.d/rcunit-probe; userdel $probe 2>/dev/null || true"
  sed "s/^$user /$probe /" "$sudoers" >/etc/sudoers.d/rcunit-probe
  chmod 0440 /etc/sudoers.d/rcunit-probe
  expect "sudo lets the service user run 'reboot'" sudo -n -l -U "$probe" reboot
  expect "sudo lets the service user run /sbin/reboot" sudo -n -l -U "$probe" /sbin/reboot
  refuse "sudo refuses 'reboot' with arguments" sudo -n -l -U "$probe" reboot --force
  refuse "sudo refuses another command" sudo -n -l -U "$probe" /usr/bin/id
  refuse "sudo refuses a shell" sudo -n -l -U "$probe" /bin/sh
  rm -f /etc/sudoers.d/rcunit-probe
}

install_cycle() {
  if [ "$(id -u)" -ne 0 ]; then echo "skipped: installing needs root"; exit 77; fi
  if dpkg-query -W -f='${Status}' rcunit 2>/dev/null | grep -qv 'not-installed'; then
    echo "skipped: rcunit is installed on this machine; not touching it"
    exit 77
  fi
  if [ -n "$(ls -A "$base" 2>/dev/null)" ]; then
    echo "skipped: $base holds files; not touching them"
    exit 77
  fi
  # Leave no directory behind that was not there before.
  made=""
  d=$base
  while [ ! -e "$d" ]; do made="$made $d"; d=$(dirname "$d"); done
  cleanup_extra="dpkg -P rcunit >/dev/null 2>&1 || true; rm -f '$base/Deviceld.txt'; rm -rf '$base/deviceback'; for d in $made; do rmdir \"\$d\" 2>/dev/null || true; done"

  dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i"; return; }
  expect "binary installed" test -x /usr/bin/rcunit
  expect "base directory belongs to $user" same "$(mode_of "$base")" "755 $user"
  expect "log directory belongs to $user" same "$(mode_of "$base/log")" "755 $user"
  expect "settings readable by $user only" same "$(mode_of "$base/rcunit.conf")" "600 $user"
  expect "settings are the default" cmp "$base/rcunit.conf" /usr/share/rcunit/rcunit.conf
  expect "version file" same "$(cat "$base/version.conf")" "$version"
  expect "the version's program beside the others" cmp /usr/bin/rcunit "$base/versions/$version/rcunit"
  expect "the first version is the proven one" same "$(readlink "$base/good")" "versions/$version"
  expect "and the current one" same "$(readlink "$base/current")" "versions/$version"
  expect "service enabled for boot" same "$(readlink "$wants")" "$unit"
  if ! systemd-analyze verify "$unit" >"$tmp/verify" 2>&1; then cat "$tmp/verify" >&2; fail "systemd-analyze verify $unit"; fi
  expect "sudoers with the rule passes visudo" visudo -c
  check_sudo_rule
  RCUNIT_BASE_DIR="$tmp" RCUNIT_BROKER_PORT=0 /usr/bin/rcunit >/dev/null 2>"$tmp/err" && st=0 || st=$?
  expect "installed binary refuses a bad setting with 7" same "$st" 7
  expect "and names it" grep -q broker_port "$tmp/err"

  # What the unit and its operator make while it runs.
  echo "broker_host = 192.0.2.1" >>"$base/rcunit.conf"
  cp "$base/rcunit.conf" "$tmp/edited.conf"
  echo RC010100000001 >"$base/Deviceld.txt"
  mkdir -p "$base/deviceback"
  echo RC010100000000 >"$base/deviceback/Deviceld.txt.202401010000"
  echo "a log line" >"$base/log/log.log"
  echo "[global]" >"$base/zlog.conf"

  dpkg -r rcunit >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -r"; return; }
  refuse "remove: binary gone" test -e /usr/bin/rcunit
  refuse "remove: unit gone" test -e "$unit"
  refuse "remove: version file gone" test -e "$base/version.conf"
  refuse "remove: versions gone" test -e "$base/versions"
  refuse "remove: links gone" test -L "$base/good"
  expect "remove: edited settings kept" cmp "$base/rcunit.conf" "$tmp/edited.conf"
  for f in Deviceld.txt deviceback/Deviceld.txt.202401010000 log/log.log zlog.conf; do
    expect "remove: $f kept" test -s "$base/$f"
  done

  dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i after remove"; return; }
  expect "reinstall: edited settings kept" cmp "$base/rcunit.conf" "$tmp/edited.conf"
  expect "reinstall: enabled again" same "$(readlink "$wants")" "$unit"
  expect "reinstall: version file back" same "$(cat "$base/version.conf")" "$version"
  dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i over itself"; return; }
  expect "upgrade: edited settings kept" cmp "$base/rcunit.conf" "$tmp/edited.conf"

  dpkg -P rcunit >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -P"; return; }
  for f in rcunit.conf zlog.conf log version.conf; do
    refuse "purge: $f gone" test -e "$base/$f"
  done
  expect "purge: device ID kept" test -s "$base/Deviceld.txt"
  expect "purge: ID backups kept" test -s "$base/deviceback/Deviceld.txt.202401010000"
  refuse "purge: sudoers rule gone" test -e "$sudoers"
  refuse "purge: boot link gone" test -L "$wants"
  refuse "purge: no mask left" test -L /etc/systemd/system/rcunit.service
}

case "$mode" in
  contents) contents ;;
  install) install_cycle ;;
  *) echo "usage: $0 contents|install PACKAGE.deb SERVICE_USER BASE_DIR VERSION SOURCE_DIR" >&2; exit 2 ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
