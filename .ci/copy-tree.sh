# SPDX-License-Identifier: MIT
# Sourced by the jobs that run on a copy of the tree.
# copy_tree DIR [TAR-OPTIONS...]: HEAD, as a clone holds it; from a tree that
# is no clone, its files but the build folders.
copy_tree() {
    local to=$1; shift
    if [[ $(git -C "$root" rev-parse --show-toplevel 2>/dev/null) == "$root" ]]; then
        git -C "$root" archive HEAD | tar -x "$@" -C "$to"
    else
        tar -c -C "$root" --exclude=./build . | tar -x "$@" -C "$to"
    fi
}
