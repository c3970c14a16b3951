#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the release packages and uses them as a recipient and a signer would.
#
#   - `cmake --workflow --preset package` and `--preset package-windows`;
#   - the Linux program is static (no NEEDED entry) and stripped in the
#     packages, the manual pages pass `mandoc -T lint` and are gzip -9n, and
#     lintian reports no error on the .deb;
#   - the .deb installed with dpkg, then the .tar.gz unpacked into a prefix:
#     each time, with a PATH that has python3 but no `python`, the example
#     bundle verifies from PATH and a tampered copy fails, a key pair from
#     `openssl genpkey` and a bundle from grindlewick-make-bundle verify, the
#     standalone verifier runs by itself, both manual pages render at 80 and
#     60 columns without a warning, the producer's --fingerprint agrees with
#     openssl and with the verdict, and the documents are the users' README,
#     the installed example's README and the licence (on Debian: the
#     copyright file naming Apache-2.0); the .deb is then removed and nothing
#     of it may be left; the .tar.gz unpacks into its named directory; the
#     end-to-end tests pass with the packaged program;
#   - the arm64 .deb and .tar.gz (`--preset package-arm64`): a static arm64
#     program, lintian clean, the same files as the x86-64 ones, and the
#     packaged program, run under qemu-aarch64 with the host's python3 and
#     openssl, verifies the example bundle and fails a tampered copy;
#   - the .zip: README.txt (for a Windows recipient) and LICENSE.txt have
#     Windows line ends, both manual pages are there as HTML in doc\, the
#     example bundle and its key too, and under wine the program answers
#     --version and starts the Windows suite's stand-in interpreter
#     (GRINDLEWICK_PYTHON), which must receive the packaged verifier's bytes;
#   - the same commit built again from another path gives the same bytes.
#
# Needs root (or sudo) for dpkg, and the windows preset built (for the
# stand-in interpreter). Usage: tests/package/check-packages.sh [BUILD_WINDOWS_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
build_windows=$(cd "${1:-build-windows}" && pwd)
standin="$build_windows/tests/windows/grindlewick-standin-interpreter.exe"
[[ -f $standin ]] || { echo "missing $standin: build the windows preset first" >&2; exit 2; }

as_root=()
if [[ $(id -u) -ne 0 ]]; then as_root=(sudo); fi

version=$(sed -n 's/^project(grindlewick VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
architecture=$(dpkg --print-architecture)
deb="grindlewick_${version}_${architecture}.deb"
tgz="grindlewick-${version}-linux-x86_64.tar.gz"
zip="grindlewick-${version}-windows-x86_64.zip"
deb_arm64="grindlewick_${version}_arm64.deb"
tgz_arm64="grindlewick-${version}-linux-aarch64.tar.gz"

work=$(mktemp -d "${TMPDIR:-/tmp}/grindlewick-package.XXXXXX")
installed_deb=
cleanup() {
  if [[ -n $installed_deb ]]; then "${as_root[@]}" dpkg --purge grindlewick >/dev/null 2>&1 || true; fi
  if [[ -n ${WINEPREFIX:-} ]]; then wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...: run a check, report it, go on
  local description=$1
  shift
  if "$@"; then
    echo "ok: $description"
  else
    echo "FAILED: $description" >&2
    failures=$((failures + 1))
  fi
}

echo "== package: building the packages (build-package/, build-package-windows/)"
cmake --workflow --preset package
cmake --workflow --preset package-arm64
cmake --workflow --preset package-windows

no_needed() { ! readelf -d "$1" | grep -q NEEDED; }
gzip_9n() {  # gzip header: no name (flags 0), no time, maximum compression
  [[ $(od -An -tx1 -N9 "$1" | tr -d ' \n') == 1f8b08000000000002 ]]
}
lint_pages() { mandoc -T lint -W warning "$@"; }
check "the built program has no NEEDED entry" no_needed build-package/grindlewick-verify
check "manual pages pass mandoc -T lint -W warning" lint_pages man/grindlewick-verify.1 man/grindlewick-make-bundle.1
check "lintian reports no error on the .deb" lintian --no-cfg --fail-on error "build-package/$deb"

depends=$(dpkg-deb -f "build-package/$deb" Depends)
check "the .deb depends on python3 (>= 3.8) and openssl (>= 3.0.0): $depends" \
  grep -qx 'python3 (>= 3.8), openssl (>= 3.0.0)' <<<"$depends"

echo "== package: cmake --install into a prefix below DESTDIR"
DESTDIR="$work/destdir" cmake --install build-package --prefix /opt/grindlewick >/dev/null
installed_files() {
  for file in bin/grindlewick-verify bin/grindlewick-make-bundle share/grindlewick/verify_bundle.py \
      share/man/man1/grindlewick-verify.1.gz share/man/man1/grindlewick-make-bundle.1.gz \
      share/doc/grindlewick/README.md share/doc/grindlewick/verdict.schema.json \
      share/doc/grindlewick/make_bundle.schema.json share/doc/grindlewick/examples/trusted-public.pem \
      share/doc/grindlewick/examples/bundle/manifest.json share/doc/grindlewick/examples/README.md \
      share/doc/grindlewick/LICENSE share/doc/grindlewick/copyright; do
    [[ -f $work/destdir/opt/grindlewick/$file ]] || { echo "missing $file" >&2; return 1; }
  done
  [[ $(ls -A "$work/destdir") == opt && $(ls -A "$work/destdir/opt") == grindlewick ]]
}
check "install: every file under DESTDIR and the prefix, nothing elsewhere" installed_files

# A PATH like a fresh system's: every program of /usr/bin but `python`.
path_without_python() {
  local directory=$work/path-$1
  mkdir -p "$directory"
  for program in /usr/bin/*; do
    [[ ${program##*/} == python ]] || ln -s "$program" "$directory/"
  done
  echo "$directory"
}

# use_installed NAME BIN SHARE PATH MANPATH: everything a recipient and a signer do.
use_installed() {
  local name=$1 bin=$2 share=$3 search=$4 manpath=$5
  local scratch=$work/use-$name
  mkdir -p "$scratch/tmp"
  run() { env -i HOME="$scratch" TMPDIR="$scratch/tmp" LC_ALL=C.UTF-8 PATH="$search" "$@"; }
  local examples=$share/doc/grindlewick/examples

  check "$name: no python on PATH, python3 there" \
    run sh -c '! command -v python >/dev/null && command -v python3 >/dev/null'
  check "$name: grindlewick-verify comes from $bin" \
    test "$(run sh -c 'command -v grindlewick-verify')" -ef "$bin/grindlewick-verify"
  check "$name: the installed program is static and stripped" \
    sh -c "! readelf -d '$bin/grindlewick-verify' | grep -q NEEDED && ! readelf -S '$bin/grindlewick-verify' | grep -q '\.debug_info'"
  check "$name: the standalone verifier is the source's bytes" \
    cmp -s "$share/grindlewick/verify_bundle.py" scripts/verify_bundle.py

  local output status
  output=$(run grindlewick-verify "$examples/bundle" --public-key "$examples/trusted-public.pem" 2>&1) && status=0 || status=$?
  check "$name: the example bundle verifies (status $status: ${output%%$'\n'*})" \
    test "$status" = 0 -a "${output%%$'\n'*}" = "VERIFIED: Ed25519 signature, exact inventory, file hashes and report anchors."

  output=$(run grindlewick-verify --json --public-key "$examples/trusted-public.pem" -- "$examples/bundle" 2>&1) \
    && status=0 || status=$?
  check "$name: --json gives one verified line (status $status)" \
    test "$status" = 0 -a "${output:0:1}" = "{" -a "$(grep -c '"verified":true' <<<"$output")" = 1

  cp -R "$examples/bundle" "$scratch/tampered"
  chmod -R u+w "$scratch/tampered"
  sed -i 's/a/b/' "$scratch/tampered/attachments/notes.md"
  output=$(run grindlewick-verify --public-key "$examples/trusted-public.pem" -- "$scratch/tampered" 2>&1) && status=0 || status=$?
  check "$name: a tampered copy fails (status $status: $output)" \
    test "$status" = 1 -a "$output" = "FAILED: bundle file size or hash mismatch: attachments/notes.md"

  (
    cd "$scratch"
    run openssl genpkey -algorithm ed25519 -out signer.key
    run openssl pkey -in signer.key -pubout -out signer-public.pem
    printf '{"contract_sha256":"%s","evidence":{"root_sha256":"%s"}}\n' \
      "$(printf contract | sha256sum | cut -c1-64)" "$(printf evidence | sha256sum | cut -c1-64)" >report.json
    echo "a log line" >run.txt
  )
  output=$(cd "$scratch" && run grindlewick-make-bundle --private-key signer.key --report report.json \
    --attach logs/run.txt=run.txt made 2>&1) && status=0 || status=$?
  check "$name: grindlewick-make-bundle makes a bundle (status $status: ${output%%$'\n'*})" test "$status" = 0
  output=$(cd "$scratch" && run grindlewick-verify --public-key signer-public.pem -- made 2>&1) && status=0 || status=$?
  check "$name: the new bundle verifies (status $status: ${output%%$'\n'*})" test "$status" = 0
  output=$(cd "$scratch" && run python3 "$share/grindlewick/verify_bundle.py" --public-key signer-public.pem -- made 2>&1) &&
    status=0 || status=$?
  check "$name: the standalone verifier verifies it by itself (status $status: ${output%%$'\n'*})" test "$status" = 0
  check "$name: no temporary directory is left" test -z "$(ls -A "$scratch/tmp")"

  # The fingerprint a recipient computes from the key file, three ways.
  local by_openssl by_producer by_verdict
  by_openssl=$(cd "$scratch" && run openssl pkey -pubin -in signer-public.pem -outform DER | sha256sum | cut -c1-64)
  by_producer=$(cd "$scratch" && run grindlewick-make-bundle --fingerprint signer-public.pem 2>&1)
  by_verdict=$(cd "$scratch" && run grindlewick-verify --json --public-key signer-public.pem -- made 2>&1)
  check "$name: --fingerprint prints openssl's digest ($by_producer)" \
    test "$by_producer" = "Signer public key SHA-256: $by_openssl"
  check "$name: ... which the verdict names as the signer" \
    grep -q "\"signer\":{\"public_key_sha256\":\"$by_openssl\"}" <<<"$by_verdict"
  output=$(run grindlewick-make-bundle --version 2>&1) && status=0 || status=$?
  check "$name: grindlewick-make-bundle --version (status $status: ${output%%$'\n'*})" \
    test "$status" = 0 -a "${output%%$'\n'*}" = "Grindlewick recipient verifier preview for v$version"

  # Documents for users: the short README, the example's own, the licence.
  local doc=$share/doc/grindlewick
  check "$name: the installed README is the users' README" cmp -s "$doc/README.md" packaging/README.user.md
  check "$name: the example's README speaks of the installed paths" \
    cmp -s "$doc/examples/README.md" packaging/examples-README.md
  check "$name: the copyright file names the Apache License 2.0" \
    grep -qx 'License: Apache-2.0' "$doc/copyright"

  for page in grindlewick-verify grindlewick-make-bundle; do
    for width in 80 60; do
      output=$(run env MANPATH="$manpath" MANWIDTH=$width man --warnings -P cat "$page" 2>&1 >"$scratch/$page.txt") &&
        status=0 || status=$?
      check "$name: man $page renders at $width columns without warnings (status $status: $output)" \
        test "$status" = 0 -a -z "$output" -a -s "$scratch/$page.txt"
    done
  done
  check "$name: the manual pages are compressed with gzip -9n" \
    gzip_9n "$share/man/man1/grindlewick-verify.1.gz"
}

echo "== package: the .deb, installed with dpkg"
"${as_root[@]}" dpkg -i "build-package/$deb" >/dev/null
installed_deb=yes
mapfile -t package_paths < <(dpkg-query -L grindlewick)
use_installed deb /usr/bin /usr/share "$(path_without_python deb)" /usr/share/man
check "deb: the copyright file and changelog.gz are there" \
  test -f /usr/share/doc/grindlewick/copyright -a -f /usr/share/doc/grindlewick/changelog.gz
deb_licence() {  # the system's copy, named in the copyright file; no second copy
  [[ ! -e /usr/share/doc/grindlewick/LICENSE ]] &&
    grep -q /usr/share/common-licenses/Apache-2.0 /usr/share/doc/grindlewick/copyright
}
check "deb: the licence is the system's, named in the copyright file" deb_licence
"${as_root[@]}" dpkg --purge grindlewick >/dev/null
installed_deb=
left=()
for path in "${package_paths[@]}"; do
  # Directories that other packages share stay; everything of this package goes.
  if [[ -e $path && ! -d $path ]] || [[ -d $path && $path == *grindlewick* ]]; then left+=("$path"); fi
done
check "deb: nothing of the package is left after removal: ${left[*]:-}" test "${#left[@]}" = 0
check "deb: dpkg no longer knows the package" sh -c '! dpkg-query -W -f="\${Status}" grindlewick 2>/dev/null | grep -q installed'

echo "== package: the .tar.gz, unpacked into a prefix"
prefix=$work/prefix
mkdir -p "$prefix"
tar -xzf "build-package/$tgz" -C "$prefix" --strip-components=1
top_directories() { tar -tzf "build-package/$tgz" | cut -d/ -f1 | sort -u; }
check "tar.gz: everything lies in grindlewick-$version-linux-x86_64/" \
  test "$(top_directories)" = "grindlewick-$version-linux-x86_64"
check "tar.gz: the licence is the source's LICENSE" cmp -s "$prefix/share/doc/grindlewick/LICENSE" LICENSE
use_installed tar.gz "$prefix/bin" "$prefix/share" "$prefix/bin:$(path_without_python tar)" "$prefix/share/man"
# The static program behaves as the default build does: the end-to-end suite, run against it.
end_to_end() {
  local python
  python=$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')
  GRINDLEWICK_PYTHON=$python GRINDLEWICK_TEST_OPENSSL=$(command -v openssl) \
    GRINDLEWICK_LAUNCHER="$prefix/bin/grindlewick-verify" PYTHONPATH="$repo/tests/support" \
    "$python" -B -m unittest discover -q -s tests/e2e -p 'test_*.py'
}
check "tar.gz: the end-to-end tests pass with the packaged program" end_to_end

echo "== package: the arm64 .deb and .tar.gz"
arm64_static_pie() {  # an AArch64 position-independent program without NEEDED entries
  readelf -h "$1" | grep -q 'Machine: *AArch64' && readelf -h "$1" | grep -q 'Type: *DYN' && no_needed "$1"
}
check "arm64: the built program is a static AArch64 PIE" arm64_static_pie build-package-arm64/grindlewick-verify
check "arm64: lintian reports no error on the .deb" lintian --no-cfg --fail-on error "build-package-arm64/$deb_arm64"
check "arm64: the .deb is for arm64" test "$(dpkg-deb -f "build-package-arm64/$deb_arm64" Architecture)" = arm64
check "arm64: the .deb depends on what the x86-64 one does" \
  test "$(dpkg-deb -f "build-package-arm64/$deb_arm64" Depends)" = "$depends"
package_files() { dpkg-deb -c "$1" | awk '{print $6}' | sort; }
check "arm64: the .deb holds the same files as the x86-64 one" \
  cmp -s <(package_files "build-package/$deb") <(package_files "build-package-arm64/$deb_arm64")
tar_files() { tar -tzf "$1" | sed 's|^[^/]*/||' | sort; }
check "arm64: the .tar.gz holds the same files as the x86-64 one" \
  cmp -s <(tar_files "build-package/$tgz") <(tar_files "build-package-arm64/$tgz_arm64")
arm64_prefix=$work/prefix-arm64
mkdir -p "$arm64_prefix"
tar -xzf "build-package-arm64/$tgz_arm64" -C "$arm64_prefix" --strip-components=1
check "arm64: the packaged program is static and stripped" \
  sh -c "! readelf -d '$arm64_prefix/bin/grindlewick-verify' | grep -q NEEDED && ! readelf -S '$arm64_prefix/bin/grindlewick-verify' | grep -q '\.debug_info'"
arm64_examples=$arm64_prefix/share/doc/grindlewick/examples
arm64_run() {  # the packaged arm64 program under qemu-aarch64, the host's python3 and openssl as its tools
  env GRINDLEWICK_PYTHON="$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')" \
    GRINDLEWICK_OPENSSL="$(command -v openssl)" qemu-aarch64 "$arm64_prefix/bin/grindlewick-verify" "$@"
}
output=$(arm64_run --public-key "$arm64_examples/trusted-public.pem" -- "$arm64_examples/bundle" 2>&1) && status=0 || status=$?
check "arm64: under qemu-aarch64 the example bundle verifies (status $status: ${output%%$'\n'*})" \
  test "$status" = 0 -a "${output%%$'\n'*}" = "VERIFIED: Ed25519 signature, exact inventory, file hashes and report anchors."
cp -R "$arm64_examples/bundle" "$work/arm64-tampered"
chmod -R u+w "$work/arm64-tampered"
sed -i 's/a/b/' "$work/arm64-tampered/attachments/notes.md"
output=$(arm64_run --public-key "$arm64_examples/trusted-public.pem" -- "$work/arm64-tampered" 2>&1) && status=0 || status=$?
check "arm64: under qemu-aarch64 a tampered copy fails (status $status: $output)" \
  test "$status" = 1 -a "$output" = "FAILED: bundle file size or hash mismatch: attachments/notes.md"

echo "== package: the .zip, under wine"
unpacked=$work/zip
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$repo/build-package-windows/$zip")
windows=$unpacked/grindlewick-${version}-windows-x86_64
crlf_only() {  # a text whose every line feed follows a carriage return
  [[ -s $1 ]] && ! grep -qE $'(^|[^\r])$' "$1"
}
check "zip: the README has Windows line ends" crlf_only "$windows/README.txt"
check "zip: the README is the Windows recipient's" grep -q 'winget install Python.Python.3.13' "$windows/README.txt"
check "zip: the licence has Windows line ends" crlf_only "$windows/LICENSE.txt"
check "zip: the licence is the repository's" cmp -s <(tr -d '\r' <"$windows/LICENSE.txt") LICENSE
html_page() { [[ -s $1 ]] && grep -q '<html' "$1" && grep -q 'grindlewick' "$1"; }
for page in grindlewick-verify grindlewick-make-bundle; do
  check "zip: doc\\$page.html is the manual page as HTML" html_page "$windows/doc/$page.html"
done
check "zip: the example bundle and its trusted key are there" \
  test -f "$windows/share/doc/grindlewick/examples/bundle/manifest.json" -a -f "$windows/share/doc/grindlewick/examples/trusted-public.pem"
check "zip: the top holds bin, doc, share, README.txt and LICENSE.txt alone" \
  test "$(ls "$windows" | tr '\n' ' ')" = "LICENSE.txt README.txt bin doc share "
check "zip: the standalone verifier is the source's bytes" cmp -s "$windows/share/grindlewick/verify_bundle.py" scripts/verify_bundle.py
check "zip: the producer is the source's bytes" cmp -s "$windows/bin/grindlewick-make-bundle.py" tools/make_bundle.py

mkdir -p "$work/wine"
export WINEPREFIX=$work/wine WINEDEBUG=-all LC_ALL=C.UTF-8 WINEARCH=win64
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
unset DISPLAY
wineserver -p
wineboot -i >/dev/null 2>&1
output=$(wine "$windows/bin/grindlewick-verify.exe" --version | tr -d '\r') && status=0 || status=$?
check "zip: grindlewick-verify.exe --version (status $status: ${output%%$'\n'*})" \
  test "$status" = 0 -a "${output%%$'\n'*}" = "Grindlewick recipient verifier preview for v$version"
standin_windows=$(winepath -w "$standin")
output=$(GRINDLEWICK_PYTHON=$standin_windows GRINDLEWICK_OPENSSL=$standin_windows \
  wine "$windows/bin/grindlewick-verify.exe" --public-key key.pem -- bundle 2>/dev/null | tr -d '\r') && status=0 || status=$?
expected="stdin $(stat -c %s scripts/verify_bundle.py) $(sha256sum scripts/verify_bundle.py | cut -c1-64)"
check "zip: the stand-in interpreter started through GRINDLEWICK_PYTHON receives the verifier (status $status)" \
  grep -qx "$expected" <<<"$output"
check "zip: ... with the isolated-mode arguments" grep -qx "arg $(printf %s -I | od -An -tx1 | tr -d ' \n')" <<<"$output"
wineserver -k >/dev/null 2>&1 || true
unset WINEPREFIX

echo "== package: the same commit built from another path gives the same bytes"
commit=$(git rev-parse HEAD)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct "$commit")}
products=("grindlewick-verify" "$deb" "$tgz")
arm64_products=("grindlewick-verify" "$deb_arm64" "$tgz_arm64")
windows_products=("grindlewick-verify.exe" "$zip")
build_copy() {  # build_copy DIRECTORY: the commit's files there, both workflows
  mkdir -p "$1"
  git archive "$commit" | tar -xf - -C "$1"
  (cd "$1" && cmake --workflow --preset package >/dev/null && cmake --workflow --preset package-arm64 >/dev/null &&
    cmake --workflow --preset package-windows >/dev/null)
}
if [[ -z $(git status --porcelain --untracked-files=no) ]]; then
  reference=$repo  # this checkout is the commit
else
  echo "(this checkout differs from $commit: comparing two copies of the commit)"
  reference=$work/first/grindlewick
  build_copy "$reference"
fi
copy=$work/second-copy/elsewhere/gw
build_copy "$copy"
for product in "${products[@]}"; do
  check "reproducible: $product" cmp -s "$reference/build-package/$product" "$copy/build-package/$product"
done
for product in "${arm64_products[@]}"; do
  check "reproducible: arm64 $product" cmp -s "$reference/build-package-arm64/$product" "$copy/build-package-arm64/$product"
done
for product in "${windows_products[@]}"; do
  check "reproducible: $product" cmp -s "$reference/build-package-windows/$product" "$copy/build-package-windows/$product"
done
(cd "$copy" && sha256sum "build-package/$deb" "build-package/$tgz" "build-package-windows/$zip" build-package/grindlewick-verify \
  "build-package-arm64/$deb_arm64" "build-package-arm64/$tgz_arm64" build-package-arm64/grindlewick-verify)

if ((failures)); then
  echo "package checks: $failures failed" >&2
  exit 1
fi
echo "package checks: all passed"
