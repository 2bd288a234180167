#!/usr/bin/env bash
# `cmake --install` from a built build directory puts both programs, their
# man pages and the package's documents under the prefix, and the installed
# programs run from there.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/veltrax bin/veltrax-ports share/man/man1/veltrax.1.gz share/man/man1/veltrax-ports.1.gz \
  share/doc/veltrax/copyright share/doc/veltrax/changelog.gz; do
  [ -e "$prefix/$f" ] || { echo "cmake --install did not install $f" >&2; exit 1; }
done

# A missing device, a file, and the listing, as a user asks.
set +e
missing=$(VELTRAX_LAB="$prefix/no-such-port" "$prefix/bin/veltrax-ports" lab 2>&1)
missing_rc=$?
file=$(VELTRAX_LAB="$prefix/share/doc/veltrax/copyright" "$prefix/bin/veltrax-ports" LAB 2>&1)
file_rc=$?
listing=$(VELTRAX_LAB="$prefix/no-such-port" "$prefix/bin/veltrax-ports" 2>&1)
listing_rc=$?
set -e
[ "$missing_rc" -eq 1 ] && grep -q 'does not exist' <<<"$missing" ||
  { echo "missing port: rc $missing_rc, said: $missing" >&2; exit 1; }
[ "$file_rc" -eq 1 ] && grep -q 'no terminal device (a file)' <<<"$file" ||
  { echo "a file: rc $file_rc, said: $file" >&2; exit 1; }
[ "$listing_rc" -eq 0 ] && grep -q "LAB .*$prefix/no-such-port .* missing  (VELTRAX_LAB)" <<<"$listing" ||
  { echo "listing: rc $listing_rc, said: $listing" >&2; exit 1; }

# Both man pages render without a complaint from the formatter.
if command -v man >/dev/null; then
  for page in veltrax veltrax-ports; do
    warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "man $page: $warnings" >&2; exit 1; }
  done
fi
echo "installed programs run"
