#!/usr/bin/env bash
# scripts/package builds the .deb into a scratch folder; then the package is
# taken apart with dpkg-deb: its fields and Depends, its files, its
# maintainer scripts, man pages that render without a warning, and the
# unit's own command line with the shipped settings, run from the extracted
# files against the extracted vernak. Nothing is installed on the machine.
# usage: package_test.sh SOURCE_DIR VERSION REGINA
source_dir=$1 version=$2 regina=$3
source "$(dirname "$0")/receiver.sh"

for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture cpack gzip man; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

JOBS=4 VERNAK_NO_INSTALL=1 BUILD_DIR="$work/build" "$source_dir/scripts/package" "$work/out" \
  >"$work/package.log" 2>&1 || { cat "$work/package.log" >&2; fail "scripts/package"; }
deb=$work/out/vernak_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb: $(ls "$work/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vernak ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
depends=$(field Depends)
echo "Depends: $depends"
for needed in libregina3 libc6; do
  grep -qE "(^|, )$needed( \(|,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
[ -n "$(field Description)" ] || fail "no Description"
if field Description | awk 'length > 79' | grep -q .; then fail "Description lines over 79 columns"; fi

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
dpkg-deb -c "$deb" >"$work/contents"
for f in "usr/lib/$multiarch/libvavedeza.so" usr/bin/vernak usr/bin/vernakd \
         usr/share/man/man1/vernak.1.gz usr/share/man/man3/VERNAK.3.gz \
         usr/share/man/man8/vernakd.8.gz usr/share/doc/vernak/examples/hello.rexx \
         usr/lib/systemd/system/vernakd.service etc/default/vernakd etc/logrotate.d/vernakd; do
  grep -q " \./$f$" "$work/contents" || fail "not in the package: $f"
done
if awk '$2 != "root/root"' "$work/contents" | grep -q .; then fail "files not owned by root"; fi
if grep -qE ' \./(usr/local|home|tmp|root)/' "$work/contents"; then fail "files outside /usr and /etc"; fi

dpkg-deb -e "$deb" "$work/control"
for script in postinst postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script: syntax"
  grep -q '^[[:space:]]*ldconfig$' "$work/control/$script" || fail "$script runs no ldconfig"
done
[ "$(sort "$work/control/conffiles")" = "$(printf '/etc/default/vernakd\n/etc/logrotate.d/vernakd')" ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"

root=$work/root
dpkg-deb -x "$deb" "$root"
for page in man1/vernak.1.gz man3/VERNAK.3.gz man8/vernakd.8.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
  MANWIDTH=80 man -l "$root/usr/share/man/$page" | grep -q '^NAME' || fail "$page renders no NAME"
done

# The unit, with systemd's own check where systemd-analyze exists: only its
# messages that point into the file count (the rest is about this machine).
unit=$root/usr/lib/systemd/system/vernakd.service
grep -qx 'DynamicUser=yes' "$unit" && grep -qx 'Restart=on-failure' "$unit" &&
  grep -qx 'EnvironmentFile=-/etc/default/vernakd' "$unit" || fail "unit: $(cat "$unit")"
if command -v systemd-analyze >/dev/null; then
  complaints=$(systemd-analyze verify "$unit" 2>&1 | grep -F "$unit:" || true)
  [ -z "$complaints" ] || fail "systemd-analyze: $complaints"
fi

# ExecStart with the shipped settings, as systemd would expand it, but on a
# free port and a scratch output file; the extracted vernak sends a record.
# The settings file is plain NAME=value lines, which the shell reads alike.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "${exec_start%% *}" = /usr/bin/vernakd ] || fail "ExecStart: $exec_start"
source "$root/etc/default/vernakd"
[ "$VERNAKD_PORT" = 5140 ] && [ "$VERNAKD_OUTPUT" = /var/log/vernakd/vernakd.log ] ||
  fail "settings: $(cat "$root/etc/default/vernakd")"
VERNAKD_PORT=0 VERNAKD_OUTPUT=$work/service.log
eval "service_command=(${exec_start/#\/usr/$root/usr})"
start_vernakd "${service_command[@]}" --max-records 1
"$root/usr/bin/vernak" -h127.0.0.1 -p"$port" -m"through the unit's command line" ||
  fail "the packaged vernak exited with $?"
reap_vernakd  # --max-records 1
grep -q " 127\.0\.0\.1 0 through the unit's command line$" "$work/service.log" ||
  fail "service.log: $(cat "$work/service.log")"
echo "package $(basename "$deb"): fields, files, scripts, man pages and the unit checked"
