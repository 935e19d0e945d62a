#!/usr/bin/env bash
# `cmake --install` into a scratch prefix, then the example REXX program and
# the vernak tool against vernakd, all from the installed files alone: the
# library found through LD_LIBRARY_PATH=<prefix>/<libdir> and nothing else,
# run from a folder outside the source and build trees.
# usage: install_test.sh BUILD_DIR LIBDIR REGINA
build=$1 libdir=$2 regina=$3
source "$(dirname "$0")/receiver.sh"

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2
  fail "cmake --install"
}

for f in "$libdir/libvavedeza.so" bin/vernak bin/vernakd \
         share/man/man1/vernak.1 share/man/man3/VERNAK.3 share/man/man8/vernakd.8 \
         share/doc/vernak/README.md share/doc/vernak/examples/hello.rexx \
         lib/systemd/system/vernakd.service etc/default/vernakd etc/logrotate.d/vernakd; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
# Under any prefix but /usr the install stays inside it.
[ -z "$(grep -v "^-- \(Installing\|Up-to-date\): $prefix/" "$work/install.log" | grep -v '^-- Install configuration')" ] ||
  fail "installed outside the prefix: $(cat "$work/install.log")"
# Installed programs must not reach back into the build tree.
for f in "$libdir/libvavedeza.so" bin/vernak bin/vernakd; do
  if readelf -d "$prefix/$f" | grep -qE 'RPATH|RUNPATH'; then fail "$f has a run path"; fi
done

start_vernakd "$prefix/bin/vernakd" --port 0 --output "$work/records.log"

cd "$work"
env -u LD_PRELOAD LD_LIBRARY_PATH="$prefix/$libdir" \
  "$regina" "$prefix/share/doc/vernak/examples/hello.rexx" 127.0.0.1 "$port" \
  >"$work/rexx.out" 2>"$work/rexx.err" || fail "regina: $(cat "$work/rexx.err")"
cat "$work/rexx.out"
sent=$(grep -c 'result 0$' "$work/rexx.out" || true)
[ "$sent" -ge 1 ] && [ "$sent" -eq "$(wc -l <"$work/rexx.out")" ] ||
  fail "not every VERNAK call returned 0: $(cat "$work/rexx.out" "$work/rexx.err")"
"$prefix/bin/vernak" -h127.0.0.1 -p"$port" -m"from the installed vernak" -t7 ||
  fail "the installed vernak exited with $?"

wait_lines "$work/records.log" $((sent + 1))
stop_vernakd
cat "$work/records.log"
[ "$(wc -l <"$work/records.log")" -eq $((sent + 1)) ] || fail "unexpected lines"
grep -q ' 127\.0\.0\.1 0 hello from REXX$' "$work/records.log" || fail "the REXX record is missing"
grep -q ' 127\.0\.0\.1 7 from the installed vernak$' "$work/records.log" ||
  fail "the tool's record is missing"
echo "installed files: example program and tool delivered $((sent + 1)) records"
