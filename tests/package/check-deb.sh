#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package from a configured build directory, has Debian's
# checker (lintian) pass it with no error and no warning, and checks that it
# installs and that the installed programs run.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/veltrax_1.4_*.deb)
echo "package: $(basename "$deb")"
contents=$(dpkg-deb -c "$deb")
for f in usr/bin/veltrax usr/bin/veltrax-ports usr/share/man/man1/veltrax.1.gz usr/share/man/man1/veltrax-ports.1.gz \
  usr/share/doc/veltrax/copyright usr/share/doc/veltrax/changelog.gz usr/share/bash-completion/completions/veltrax \
  usr/share/bash-completion/completions/veltrax-ports usr/share/zsh/vendor-completions/_veltrax; do
  grep -q "\./$f\$" <<<"$contents" || { echo "the package lacks /$f" >&2; exit 1; }
done

if command -v lintian >/dev/null; then
  # Informational tags (pedantic ones such as the .comment section CPack's
  # strip leaves) do not fail; errors and warnings do.
  lintian --fail-on error,warning "$deb" || { echo "lintian finds errors or warnings in the package" >&2; exit 1; }
  echo "lintian: no errors, no warnings"
else
  echo "lintian is not installed (apt-get install lintian)" >&2
  exit 1
fi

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
[ -e "$root/usr/share/man/man1/veltrax.1.gz" ] || { echo "no man page installed" >&2; exit 1; }
bin=$root/usr/bin/veltrax

# Without arguments it shows its banner and usage and ends with code 1.
set +e
out=$("$bin" </dev/null 2>&1)
rc=$?
set -e
[ "$rc" -eq 1 ] || { echo "exit code $rc, expected 1" >&2; exit 1; }
grep -q '^Veltrax version 1.4' <<<"$out" || { echo "no banner in: $out" >&2; exit 1; }
grep -q 'Veltrax - usage is:' <<<"$out" || { echo "no usage in: $out" >&2; exit 1; }

# The companion answers for a port name without opening anything.
set +e
out=$("$root/usr/bin/veltrax-ports" COM99 </dev/null 2>&1)
rc=$?
set -e
[ "$rc" -eq 1 ] || { echo "veltrax-ports COM99: exit code $rc, expected 1" >&2; exit 1; }
grep -q '^COM99 is /dev/ttyS98' <<<"$out" || { echo "veltrax-ports COM99 said: $out" >&2; exit 1; }

# The package's completion, in a fresh bash and zsh, offers the names its
# own veltrax-ports lists.
python3 "$(dirname "$0")/check_completion.py" bash "$root/usr/share/bash-completion/completions/veltrax" "$root/usr/bin" ||
  { echo "the package's bash completion fails" >&2; exit 1; }
if command -v zsh >/dev/null; then
  python3 "$(dirname "$0")/check_completion.py" zsh "$root/usr/share/zsh/vendor-completions/_veltrax" "$root/usr/bin" ||
    { echo "the package's zsh completion fails" >&2; exit 1; }
fi
echo "installed package runs"
