#!/usr/bin/env bash
# The Debian package of the program at $1 (the test build's), made by
# scripts/package of the tree at $2:
#  - control fields and the Depends computed from the linked libraries;
#  - the files it installs, the units' keys (systemd-analyze verify where
#    it is installed) and the hardening (readelf);
#  - the packaged program, unpacked, through a first start in an empty
#    working directory (the .env it writes, the database failure line, exit);
#  - as root on Debian: installed into a scratch root with dpkg --root, then
#    purged, which must leave /var/lib/lintas and what is in it.
# The test build is sanitized, so its Depends also name the sanitizer
# run-time (libasan); a Release package does not.
set -uo pipefail
BIN=$1
ROOT=$2
WORK=$(mktemp -d /tmp/lintas-pkgtest-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
passed=0
failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
bad() { echo "FAILED: $*"; failed=$((failed + 1)); }
check() {  # check "what" command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

DEB=$("$ROOT/scripts/package" --binary "$BIN" --out "$WORK/out" --fast 2>"$WORK/package.err")
if [ $? -ne 0 ] || [ ! -f "$DEB" ]; then
  cat "$WORK/package.err"
  bad "scripts/package builds the package"
  finish
fi
ok "scripts/package builds $(basename "$DEB")"
VERSION=$(sed -n 's/.*kLintasVersion\[\] = "\([^"]*\)".*/\1/p' "$ROOT/src/libs/gateway_stats.hpp")
check "file name lintas_<version>_<arch>.deb" test "$(basename "$DEB")" = "lintas_${VERSION}_$(dpkg --print-architecture).deb"

field() { dpkg-deb -f "$DEB" "$1"; }
check "Package: lintas" test "$(field Package)" = lintas
check "Version: $VERSION" test "$(field Version)" = "$VERSION"
check "Architecture: amd64" test "$(field Architecture)" = "$(dpkg --print-architecture)"
check "Maintainer set" test -n "$(field Maintainer)"
check "Description set" test -n "$(field Description)"
DEPENDS=$(field Depends)
echo "Depends: $DEPENDS"
for lib in libc6 libsqlite3 libmariadb3 libssl3 libqrencode libpq5 libcurl4 libsystemd0 adduser; do
  check "Depends names $lib" grep -q "\b$lib" <<<"$DEPENDS"
done
# Loaded at run time, so named with the oldest version that has what the
# program uses.
check "Depends: libcurl4 (>= 7.85.0)" grep -Eq "(^|, )libcurl4[a-z0-9-]* \(>= 7\.85\.0\)" <<<"$DEPENDS"
check "Depends: libpq5 (>= 14)" grep -Eq "(^|, )libpq5 \(>= 14\)" <<<"$DEPENDS"
check "Depends names no compiler or -dev package" bash -c '! grep -Eq "(^|[ ,])(g\+\+|gcc|cmake|[a-z0-9.+-]+-dev)( |,|$)" <<<"$1"' _ "$DEPENDS"

dpkg-deb -c "$DEB" | awk '{print $1, $NF}' >"$WORK/files"
cat "$WORK/files"
has() { grep -q -- "^$1 \\./$2\$" "$WORK/files"; }
check "program /usr/bin/lintas, executable" has "-rwxr-xr-x" "usr/bin/lintas"
check "unit /lib/systemd/system/lintas.service" has "-rw-r--r--" "lib/systemd/system/lintas.service"
check "template unit /lib/systemd/system/lintas@.service" has "-rw-r--r--" "lib/systemd/system/lintas@.service"
check "README under /usr/share/doc/lintas" has "-rw-r--r--" "usr/share/doc/lintas/README.md"
check "IRS schema under /usr/share/doc/lintas" has "-rw-r--r--" "usr/share/doc/lintas/irs-schema.sql"
check "/var/lib/lintas is not a packaged path (purge leaves it)" bash -c '! grep -q "var/lib/lintas" "$1"' _ "$WORK/files"

dpkg-deb -e "$DEB" "$WORK/control"
UNIT=$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./lib/systemd/system/lintas.service)
TEMPLATE=$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./lib/systemd/system/lintas@.service)
SERVICE_KEYS=("Type=notify" "NotifyAccess=main" "User=lintas" "ExecStart=/usr/bin/lintas --service"
  "TimeoutStartSec=infinity" "Restart=on-failure" "RestartPreventExitStatus=78")
for line in "${SERVICE_KEYS[@]}" "WorkingDirectory=/var/lib/lintas"; do
  check "unit: $line" grep -qxF "$line" <<<"$UNIT"
done
for line in "${SERVICE_KEYS[@]}" "StateDirectory=lintas/%i" "WorkingDirectory=/var/lib/lintas/%i"; do
  check "template unit: $line" grep -qxF "$line" <<<"$TEMPLATE"
done
check "units: a watchdog" bash -c 'grep -qE "^WatchdogSec=[1-9]" <<<"$1" && grep -qE "^WatchdogSec=[1-9]" <<<"$2"' _ \
  "$UNIT" "$TEMPLATE"
check "units: no shell and no sleep" bash -c '! grep -Eq "bash|sleep" <<<"$1$2"' _ "$UNIT" "$TEMPLATE"
check "postinst adds the system user lintas" grep -q "adduser --system.* lintas" "$WORK/control/postinst"
check "postrm deletes nothing under /var/lib/lintas" bash -c '! grep -Eq "rm .*var/lib/lintas" "$1"' _ "$WORK/control/postrm"

# The packaged program itself, from the unpacked tree, in an empty
# directory: defaults written, no database at the default address.
dpkg-deb -x "$DEB" "$WORK/tree"

# Both units as systemd reads them, with the program where it was unpacked.
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$WORK/units"
  for u in lintas.service lintas@.service; do
    sed "s|/usr/bin/lintas|$WORK/tree/usr/bin/lintas|" "$WORK/tree/lib/systemd/system/$u" >"$WORK/units/$u"
  done
  cp "$WORK/units/lintas@.service" "$WORK/units/lintas@probe.service"
  check "systemd-analyze verify of both units" bash -c \
    'out=$(systemd-analyze verify "$1/lintas.service" "$1/lintas@probe.service" 2>&1); echo "$out"; [ -z "$out" ]' \
    _ "$WORK/units"
else
  echo "SKIPPED: systemd-analyze verify (not installed; the units' keys were checked above)"
fi

# Hardening. The program of this build: position-independent, full RELRO
# with BIND_NOW. The Release build's flags (from dpkg-buildflags) on a probe
# program: the same, plus the stack protector and fortified calls, which a
# sanitized debug build does not have.
hardened_link() {  # what the program at $1 must show
  readelf -h "$1" | grep -Eq "Type:[[:space:]]+DYN" || { echo "$1: not position-independent"; return 1; }
  readelf -lW "$1" | grep -q GNU_RELRO || { echo "$1: no RELRO segment"; return 1; }
  readelf -dW "$1" | grep -Eq "BIND_NOW|FLAGS_1.*NOW" || { echo "$1: no BIND_NOW"; return 1; }
}
check "packaged program: PIE, RELRO, BIND_NOW" hardened_link "$WORK/tree/usr/bin/lintas"
FLAGS=$("$ROOT/scripts/package" --print-build-flags)
flag() { sed -n "s/^$1=//p" <<<"$FLAGS"; }
cat >"$WORK/probe.cpp" <<'PROBE'
#include <cstdio>
#include <cstring>
int main(int argc, char** argv) {
  char buf[64];
  std::memcpy(buf, argv[0], std::strlen(argv[0]) % sizeof buf);
  std::printf("%d %c\n", argc, buf[0]);
  return buf[1];
}
PROBE
# shellcheck disable=SC2046
if g++ $(flag CPPFLAGS) $(flag CXXFLAGS) "$WORK/probe.cpp" -o "$WORK/probe" $(flag LDFLAGS) 2>"$WORK/probe.err"; then
  check "Release flags: PIE, RELRO, BIND_NOW" hardened_link "$WORK/probe"
  check "Release flags: stack protector" bash -c 'readelf -sW --dyn-syms "$1" | grep -q __stack_chk_fail' _ "$WORK/probe"
  check "Release flags: fortified calls" bash -c 'readelf -sW --dyn-syms "$1" | grep -Eq "__(memcpy|printf)_chk"' _ \
    "$WORK/probe"
else
  cat "$WORK/probe.err"
  bad "the Release flags compile a probe program"
fi
check "packaged program: --version" bash -c '"$1" --version | grep -q "^Lintas $2, client WhatsApp Web "' _ \
  "$WORK/tree/usr/bin/lintas" "$VERSION"
mkdir "$WORK/run"
(cd "$WORK/run" && printf 'exit\n' | TESSERA_WS_URL=ws://127.0.0.1:9/ws/chat timeout 120 "$WORK/tree/usr/bin/lintas" \
  >"$WORK/stdout" 2>"$WORK/stderr")
status=$?
cat "$WORK/stderr"
check "first start ends with status 0 on exit" test "$status" -eq 0
check ".env has the seven default lines" diff <(printf 'LINTAS_USERTERMINAL=lintas\nLINTAS_PESANPROSES=Pesan anda sedang diproses...\nLINTAS_ALAMAT_IRS=localhost\nLINTAS_PORT_IRS=3307\nLINTAS_USERNAME_IRS=irs\nLINTAS_PASSWORD_IRS=\nLINTAS_NAMA_IRS=avr\n') "$WORK/run/.env"
check "database failure line" grep -qxF "[Lintas] Koneksi Database Gagal, Periksa Config" "$WORK/stderr"
check "prompt, then the last status line" grep -qF "ketik exit untuk keluar: [Lintas] WhatsApp Terhenti" "$WORK/stderr"

# Installed into a scratch root, as root on Debian.
if [ "$(id -u)" -ne 0 ] || [ ! -f /etc/debian_version ]; then
  echo "SKIPPED: install into a scratch root (needs root on Debian)"
  finish
fi
R=$WORK/root
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/usr/bin" "$R/var/lib/lintas"
touch "$R/var/lib/dpkg/status" "$R/var/lib/dpkg/available"
# A gateway already paired in this root: purging must leave its files.
echo paired >"$R/var/lib/lintas/wa.db"
USERS_BEFORE=$(grep -c '^lintas:' /etc/passwd)
DPKG=(dpkg --root="$R" --force-script-chrootless --force-not-root --force-depends --log=/dev/null)
check "dpkg --root installs the package" "${DPKG[@]}" -i "$DEB"
check "installed: /usr/bin/lintas" test -x "$R/usr/bin/lintas"
check "installed: the unit" test -f "$R/lib/systemd/system/lintas.service"
check "installed: the template unit" test -f "$R/lib/systemd/system/lintas@.service"
check "dpkg lists it installed" bash -c 'dpkg --root="$1" -s lintas | grep -q "^Status: install ok installed"' _ "$R"
check "the scratch install added no user to this machine" test "$(grep -c '^lintas:' /etc/passwd)" = "$USERS_BEFORE"
check "dpkg --root purges the package" "${DPKG[@]}" --purge lintas
check "purged: /usr/bin/lintas gone" test ! -e "$R/usr/bin/lintas"
check "purge keeps /var/lib/lintas and the pairing" test -f "$R/var/lib/lintas/wa.db"
finish
