#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks that
# it installs and that the installed program runs.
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

# Installed with dpkg into a scratch root that has a package database of its
# own, so the machine's own installation is neither changed nor locked.
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
# The scratch root has no libc6 etc. registered: dependencies are the host's.
dpkg --root="$root" --force-depends --force-script-chrootless --force-not-root -i "$deb" >/dev/null 2>&1 ||
  { echo "dpkg could not install the package" >&2; exit 1; }
dpkg --root="$root" -s veltrax 2>/dev/null | grep -q '^Status: install ok installed' ||
  { echo "the package is not recorded as installed" >&2; exit 1; }
[ -e "$root/usr/share/man/man1/veltrax.1" ] || { echo "no man page installed" >&2; exit 1; }
bin=$root/usr/bin/veltrax

# Without arguments it shows its banner and usage and ends with code 1.
set +e
out=$("$bin" </dev/null 2>&1)
rc=$?
set -e
[ "$rc" -eq 1 ] || { echo "exit code $rc, expected 1" >&2; exit 1; }
grep -q '^Veltrax version 1.4' <<<"$out" || { echo "no banner in: $out" >&2; exit 1; }
grep -q 'Veltrax - usage is:' <<<"$out" || { echo "no usage in: $out" >&2; exit 1; }
echo "installed package runs"
