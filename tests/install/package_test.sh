#!/usr/bin/env bash
# Builds the Debian packages of a build with CPack, checks them with lintian, installs them into
# this machine with dpkg, uses what they installed as a user would (a host file, a disk image,
# the manual page, the completion, a program built against the developer package), and removes
# them again, checking that no file of theirs is left behind.
#   package_test.sh BUILD_DIR SOURCE_DIR
# Needs root; skipped (77) without it, or where a package of the same name is already installed,
# which it would replace.
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
packages=(attrbyte attrbyte-dev)

if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null; then
  echo "skipped: installing packages needs root and dpkg"
  exit 77
fi
for package in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  if [ -n "$state" ] && [ "$state" != not-installed ]; then
    echo "skipped: $package is installed on this machine ($state), and this test would replace it"
    exit 77
  fi
done
for tool in lintian cpack man gzip mkfs.fat mcopy mattrib; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (tools/test installs it)"; exit 1; }
done
[ -f /usr/share/bash-completion/bash_completion ] ||
  { echo "missing: bash-completion (tools/test installs it)"; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
installed=()
cleanup() {
  if ((${#installed[@]})); then dpkg --purge "${installed[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

# The packages, from the build's own CPack configuration.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
version=$("$build/attrbyte" --version | awk '{print $NF}')
arch=$(dpkg --print-architecture)
program_deb="$work/packages/attrbyte_${version}_${arch}.deb"
dev_deb="$work/packages/attrbyte-dev_${version}_${arch}.deb"
if [ ! -f "$program_deb" ] || [ ! -f "$dev_deb" ]; then
  ls "$work/packages"
  fail "the packages are not named by the version $version"
fi

# lintian: no error and no warning; what else it says is shown.
lintian --fail-on error,warning --display-info "$program_deb" "$dev_deb" \
  >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian"; }
grep -E '^[A-Z]: ' "$work/lintian.log" || true
# The program is stripped, the manual page compressed, and the Depends computed from what each
# program links: nothing for the static attrbyte, the C and C++ libraries for attrbyte-libs.
contents=$(dpkg-deb -c "$program_deb")
grep -q ' ./usr/share/man/man1/attrbyte.1.gz$' <<<"$contents" || fail "no compressed manual page"
grep -q ' ./usr/share/bash-completion/completions/attrbyte$' <<<"$contents" ||
  fail "no bash completion"
depends=$(dpkg-deb -f "$program_deb" Depends)
if grep -q 'libexec/attrbyte/attrbyte-libs$' <<<"$contents"; then
  [[ $depends == *libc6* && $depends == *libstdc++6* ]] || fail "Depends: '$depends'"
else
  [ -z "$depends" ] || fail "a static program with Depends: '$depends'"
fi

# What /usr holds before, to compare with what it holds after the removal.
snapshot() { find /usr -xdev -not -path '*/__pycache__*' | LC_ALL=C sort; }
snapshot >"$work/usr.before"
installed=("${packages[@]}")
dpkg -i "$program_deb" "$dev_deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
for package in "${packages[@]}"; do
  dpkg-query -L "$package" >"$work/$package.files"
done

# As a user: the program on the PATH, on a host file and in a disk image.
[ "$(command -v attrbyte)" = /usr/bin/attrbyte ] || fail "attrbyte is not /usr/bin/attrbyte"
sections=$(readelf -S /usr/bin/attrbyte)
grep -qE '\.symtab|\.debug_' <<<"$sections" && fail "the installed program is not stripped"
[ "$(attrbyte --version)" = "$("$build/attrbyte" --version)" ] || fail "another version installed"
cd "$work"
echo "notes" >notes.txt
attrbyte notes.txt 21 /NOMSG
[ "$(attrbyte --format=line notes.txt)" = "21 notes.txt" ] || fail "a host file: $(attrbyte --format=line notes.txt)"
mkfs.fat -C disk.img 1440 >/dev/null
mcopy -i disk.img notes.txt ::/README.TXT
attrbyte --drive A=disk.img 'A:\README.TXT' 23 /NOMSG
seen=$(mattrib -i disk.img ::/README.TXT | tr -s ' ')
[ "$seen" = " A HR ::/README.TXT" ] || fail "the image, as mattrib sees it: $seen"
# shellcheck disable=SC1003  # a backslash at the end of a DOS path, not an escape
[ "$(attrbyte --drive A=disk.img --recursive --format=line 'A:\')" = '23 A:\README.TXT' ] ||
  fail "a walk of the image"
# The changelog and the manual page of this version, not of one built before.
read -r first <<<"$(zcat /usr/share/doc/attrbyte/changelog.gz)"
[ "$first" = "attrbyte ($version) unstable; urgency=medium" ] || fail "the changelog begins: $first"
grep -q "attrbyte $version" <<<"$(zcat /usr/share/man/man1/attrbyte.1.gz)" ||
  fail "the manual page is not of $version"
# The manual page where man finds it, and readable.
[ "$(man -w attrbyte)" = /usr/share/man/man1/attrbyte.1.gz ] || fail "man -w: $(man -w attrbyte)"
page=$(MANPAGER=cat MANWIDTH=80 man attrbyte 2>&1)
grep -q -- '--recursive' <<<"$page" || fail "man attrbyte: $page"
# The completion, as bash-completion loads it the first time attrbyte is completed.
completed=$(bash -c 'source /usr/share/bash-completion/bash_completion
  __load_completion attrbyte && complete -p attrbyte
  COMP_WORDS=(attrbyte --form); COMP_CWORD=1; _attrbyte; echo "${COMPREPLY[*]}"')
[ "$completed" = $'complete -F _attrbyte attrbyte\n--format=' ] ||
  fail "the installed completion: '$completed'"
# An SMB drive reaches attrbyte-libs where the build has it: a refused connection, not a missing
# helper.
if [ -x /usr/libexec/attrbyte/attrbyte-libs ]; then
  status=0
  smb=$(attrbyte --drive Z=smb://nobody@127.0.0.1:1/share --timeout=5 'Z:\X.TXT' 2>&1) || status=$?
  if [ "$status" -ne 1 ] || [[ $smb == *attrbyte-libs* ]]; then
    fail "an SMB drive ($status): $smb"
  fi
fi
# A program built against the developer package, found by find_package without any prefix.
if ! { cmake -S "$source/tests/install/consumer" -B "$work/consumer" &&
  cmake --build "$work/consumer"; } >"$work/consumer.log" 2>&1; then
  cat "$work/consumer.log"
  fail "the consumer build"
fi
grep -q '/usr/lib/cmake/attrbyte' "$work/consumer/CMakeCache.txt" || fail "the consumer found another attrbyte"
out=$("$work/consumer/consumer")
[ "$out" = "$(attrbyte --version): result 0, width 640" ] || fail "the consumer: $out"

# Removed: every file the packages installed is gone, and every folder too, unless another
# package owns it.
cd /
dpkg -r attrbyte-dev attrbyte >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
installed=()
left=0
for package in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || echo not-installed)
  [ "$state" = not-installed ] || { echo "$package is still $state"; left=1; }
  while IFS= read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then
      continue  # a folder of another package, such as /usr/share/man/man1
    fi
    echo "left behind: $path"
    left=1
  done <"$work/$package.files"
done
snapshot >"$work/usr.after"
if ! diff "$work/usr.before" "$work/usr.after" >"$work/usr.diff"; then
  cat "$work/usr.diff"
  left=1
fi
[ "$left" -eq 0 ] || fail "the packages left files behind"
echo "packages $version: built, lintian clean, installed, used and removed"
