#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks that
# it installs and runs: as root it is installed with dpkg and removed again;
# otherwise it is unpacked into a scratch directory.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/veltrax_1.4_*.deb)
echo "package: $(basename "$deb")"
contents=$(dpkg-deb -c "$deb")
grep -q './usr/bin/veltrax$' <<<"$contents"
grep -q './usr/share/man/man1/veltrax.1' <<<"$contents"

if [ "$(id -u)" -eq 0 ] && ! dpkg-query -W veltrax >/dev/null 2>&1; then
  dpkg -i "$deb" >/dev/null
  trap 'dpkg -r veltrax >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  bin=/usr/bin/veltrax
  man -w veltrax >/dev/null 2>&1 || [ -e /usr/share/man/man1/veltrax.1 ]
else
  dpkg-deb -x "$deb" "$work/root"
  bin=$work/root/usr/bin/veltrax
fi

# Without arguments it shows its banner and usage and ends with code 1.
set +e
out=$("$bin" </dev/null 2>&1)
rc=$?
set -e
[ "$rc" -eq 1 ] || { echo "exit code $rc, expected 1" >&2; exit 1; }
grep -q '^Veltrax version 1.4' <<<"$out" || { echo "no banner in: $out" >&2; exit 1; }
grep -q 'Veltrax - usage is:' <<<"$out" || { echo "no usage in: $out" >&2; exit 1; }
echo "installed package runs"
