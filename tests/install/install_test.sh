#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small consumer project against it.
#   install_test.sh BUILD_DIR SOURCE_DIR [C++ COMPILER] [FLAGS]
# The compiler and flags are the build's, so that a sanitized build's libraries link.
set -euo pipefail
build=$1
source=$2
compiler=${3:-c++}
flags=${4:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/attrbyte share/man/man1/attrbyte.1.gz share/bash-completion/completions/attrbyte \
         include/attrbyte/parser/parser.hpp include/attrbyte/parser/table_builder.hpp include/attrbyte/parser/results.hpp \
         include/attrbyte/decimal/decimal.hpp include/attrbyte/attrbyte_version.hpp \
         lib/cmake/attrbyte/attrbyteConfig.cmake lib/cmake/attrbyte/attrbyteConfigVersion.cmake; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# What only the Debian packages carry stays out of a plain install.
for f in share/lintian share/doc/attrbyte-dev; do
  [ ! -e "$prefix/$f" ] || { echo "installed, though only a package should carry it: $f"; exit 1; }
done
# The installed program is stripped: no symbol table, no debug sections.
if [ -z "$flags" ] && readelf -S "$prefix/bin/attrbyte" | grep -qE '\.symtab|\.debug_'; then
  echo "the installed program is not stripped"; exit 1
fi
cmake -S "$source/tests/install/consumer" -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >/dev/null
cmake --build "$prefix/consumer" >/dev/null
out=$("$prefix/consumer/consumer")
version=$("$prefix/bin/attrbyte" --version)
echo "$out"
[ "$out" = "${version}: result 0, width 640" ] || { echo "unexpected: $out (program: $version)"; exit 1; }
echo "install and consumer build: ok"
