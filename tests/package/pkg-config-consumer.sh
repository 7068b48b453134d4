#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the consumer with the pkg-config command line the README gives, the
# rpath included, and runs it: the program must start with no LD_LIBRARY_PATH.
# usage: pkg-config-consumer.sh CXX OUTPUT_DIR [compiler and linker flags...]
set -eu
cxx=$1
out=$2
shift 2
# pkg-config escapes a blank in a path with a backslash for a shell to read;
# eval reads it so, where a bare $(...) would cut the path in two.
flags=$(pkg-config --cflags --libs sysspawn)
eval "libdir=$(pkg-config --variable=libdir sysspawn)"
set -- "$@" "$(dirname "$0")/consumer.cpp" -o "$out/consumer-command-line"
eval "set -- \"\$@\" $flags"
"$cxx" "$@" -Wl,-rpath,"$libdir"
env -u LD_LIBRARY_PATH "$out/consumer-command-line"
