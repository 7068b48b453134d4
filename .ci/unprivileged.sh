#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's test command (the ci workflow) as an unprivileged user,
# on a copy of HEAD in a scratch folder that user owns: the clone itself may
# sit in a folder only root can enter. As root it becomes uid and gid 65534
# through setpriv; as any other user it runs as that user.
# Usage: .ci/unprivileged.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/.ci/copy-tree.sh"

fail() { echo "unprivileged.sh: $*" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/sysspawn-unprivileged-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
copy_tree "$scratch"

as_user=()
if ((EUID == 0)); then
    command -v setpriv >/dev/null || fail "setpriv (util-linux) is needed to drop root"
    chown -R 65534:65534 "$scratch"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all)
    # Every folder above the copy must let that user through.
    "${as_user[@]}" test -w "$scratch" || fail "uid 65534 cannot reach $scratch: set TMPDIR to a folder it can"
fi
echo "== the ci workflow as $("${as_user[@]}" id -u -n 2>/dev/null || "${as_user[@]}" id -u) in $scratch"
cd "$scratch"
"${as_user[@]}" env HOME="$scratch" cmake --workflow --preset ci
