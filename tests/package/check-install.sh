#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `cmake --install` from a built build directory puts both programs, their
# man pages, the shell completion and the package's documents under the
# prefix, and the installed programs and completion work from there.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/veltrax bin/veltrax-ports share/man/man1/veltrax.1.gz share/man/man1/veltrax-ports.1.gz \
  share/doc/veltrax/copyright share/doc/veltrax/changelog.gz share/bash-completion/completions/veltrax \
  share/bash-completion/completions/veltrax-ports share/zsh/site-functions/_veltrax; do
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

# Tab after veltrax and veltrax-ports in a fresh shell offers the port names
# the installed veltrax-ports lists, and then the settings.
here=$(dirname "$0")
python3 "$here/check_completion.py" bash "$prefix/share/bash-completion/completions/veltrax" "$prefix/bin" ||
  { echo "bash completion from the installed tree fails" >&2; exit 1; }
if command -v zsh >/dev/null; then
  python3 "$here/check_completion.py" zsh "$prefix/share/zsh/site-functions/_veltrax" "$prefix/bin" ||
    { echo "zsh completion from the installed tree fails" >&2; exit 1; }
fi

# Both man pages render without a complaint from the formatter.
if command -v man >/dev/null; then
  for page in veltrax veltrax-ports; do
    warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "man $page: $warnings" >&2; exit 1; }
  done
fi
echo "installed programs run"
