#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's test command (the ci workflow) and the package job from a
# copy of HEAD whose path holds a blank and a non-ASCII letter, made and run
# under umask 077, as a private clone would be.
# Usage: .ci/odd-path.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/.ci/copy-tree.sh"

umask 077
scratch=$(mktemp -d "${TMPDIR:-/tmp}/sysspawn-odd-path-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
tree="$scratch/sysspawn é dir/src"
mkdir -p "$tree"
# The umask, not the archive, sets the modes: 0600 files and 0700 folders, as git gives under umask 077.
copy_tree "$tree" --no-same-permissions
cd "$tree"
echo "== the ci workflow in $tree (umask $(umask))"
cmake --workflow --preset ci
echo "== the package job in $tree"
bash .ci/package.sh
