#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the consumer with the pkg-config command line the README gives, the
# rpath included, and runs it: the program must start with no LD_LIBRARY_PATH.
# --define-prefix is the README's line for a prefix of one's own (lib/pkgconfig):
# then libdir must be a plain path, since it stands in the program's RUNPATH.
# usage: pkg-config-consumer.sh [--define-prefix] CXX OUTPUT_DIR [compiler and linker flags...]
set -eu
pc=pkg-config
plain=
if [ "$1" = --define-prefix ]; then
    pc="pkg-config --define-prefix"
    plain=1
    shift
fi
cxx=$1
out=$2
shift 2
# pkg-config escapes a blank in a path with a backslash for a shell to read;
# eval reads it so, where a bare $(...) would cut the path in two.
flags=$($pc --cflags --libs sysspawn)
eval "libdir=$($pc --variable=libdir sysspawn)"
case $plain$libdir/ in
1*/../*) echo "pkg-config-consumer.sh: libdir is not a plain path: $libdir" >&2; exit 1 ;;
esac
echo "libdir: $libdir"
set -- "$@" "$(dirname "$0")/consumer.cpp" -o "$out/consumer-command-line"
eval "set -- \"\$@\" $flags"
"$cxx" "$@" -Wl,-rpath,"$libdir"
env -u LD_LIBRARY_PATH "$out/consumer-command-line"
