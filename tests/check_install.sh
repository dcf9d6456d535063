#!/usr/bin/env bash
# Installs the built library into a scratch prefix, builds the example host
# against it twice (pkg-config and CMake) and runs both on a media file.
#   check_install.sh BUILD_DIR SOURCE_DIR MEDIA_FILE
set -euo pipefail
build=$1 source=$2 media=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name 'libquorvel.so.0' | head -n 1)")
test -L "$libdir/libquorvel.so"
test -f "$work/prefix/include/quorvel.h"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c11 -Wall -Wextra -Werror -o "$work/host_pc" "$source/examples/minimal_host.c" \
   $(pkg-config --cflags --libs quorvel) -lX11
LD_LIBRARY_PATH="$libdir" "$work/host_pc" "$media"

cmake -S "$source/examples" -B "$work/example-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/example-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/example-build/minimal_host" "$media"
