#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Debian packages and manual pages: builds the three packages, checks what each
# one holds and what lintian says of it, unpacks them into a scratch root and
# uses them from there. Nothing is installed on the machine itself.
# usage: .ci/package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(realpath -m "${1:-build/ci-package}")
root=$build/root
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
fail() { echo "package.sh: $*" >&2; exit 1; }

echo "-- manual pages"
for page in docs/sysspawn.3 docs/sysrun.1; do
    warnings=$(groff -ww -man -z "$page" 2>&1)
    [[ -z $warnings ]] || fail "groff warns on $page:"$'\n'"$warnings"
done

echo "-- build and cpack"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j8 >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)-$(cache SYSSPAWN_DEBIAN_REVISION)
deb_arch=$(dpkg --print-architecture)
lib_deb=$build/libsysspawn1_${version}_${deb_arch}.deb
dev_deb=$build/libsysspawn-dev_${version}_${deb_arch}.deb
tool_deb=$build/sysrun_${version}_${deb_arch}.deb
debs=("$lib_deb" "$dev_deb" "$tool_deb")
for deb in "${debs[@]}"; do [[ -f $deb ]] || fail "expected $deb"; done

echo "-- lintian"
# Errors and warnings fail; infos and pedantic notes are shown.
set +e
report=$(lintian --fail-on error,warning --display-info --pedantic "${debs[@]}" 2>&1); status=$?
set -e
grep -v 'running with root privileges' <<<"$report" || true
((status == 0)) || fail "lintian reports errors or warnings (status $status)"

# Every file and link each package holds, directories left out.
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort; }
expect() { printf '%s\n' "$@" | sort; }
lib=./usr/lib/$arch
man3=./usr/share/man/man3
check_contents() {
    local deb=$1; shift
    if ! diff -u <(expect "$@") <(contents "$deb"); then
        fail "$(basename "$deb") holds other files than expected (- expected, + found)"
    fi
}
docs() { echo "./usr/share/doc/$1/copyright" "./usr/share/doc/$1/changelog.Debian.gz"; }
echo "-- contents"
check_contents "$lib_deb" "$lib/libsysspawn.so.1" "$lib/libsysspawn.so.${version%-*}" "$lib/sysspawn/sysspawn-watch" \
    $(docs libsysspawn1)
check_contents "$dev_deb" ./usr/include/sysspawn.h ./usr/include/sysspawn_version.h "$lib/libsysspawn.so" "$lib/pkgconfig/sysspawn.pc" \
    "$lib/cmake/sysspawn/sysspawn-config.cmake" "$lib/cmake/sysspawn/sysspawn-config-version.cmake" \
    "$lib/cmake/sysspawn/sysspawn-targets.cmake" "$lib/cmake/sysspawn/sysspawn-targets-release.cmake" \
    "$man3/sysspawn.3.gz" "$man3/SYS_cmd_line_subs.3.gz" "$man3/SYS_build_spawn_args.3.gz" \
    "$man3/SYS_spawn_process.3.gz" "$man3/SYS_spawn_process_non_block.3.gz" \
    "$man3/SYS_spawn_process_non_block_pid.3.gz" "$man3/SYS_no_zombies.3.gz" "$man3/SYS_get_rmt_sh_cmd.3.gz" \
    "$man3/SYS_get_rmt_cp_cmd.3.gz" "$man3/SYS_spawn_process_opts.3.gz" "$man3/SYS_spawn_argv_opts.3.gz" \
    "$man3/SYS_wait_process.3.gz" "$man3/SYS_spawn_result_release.3.gz" "$man3/SYS_wait_any.3.gz" \
    "$man3/SYS_run_jobs.3.gz" "$man3/SYS_spawn_remote_opts.3.gz" "$man3/SYS_copy_to_host.3.gz" \
    "$man3/SYS_copy_from_host.3.gz" "$man3/SYS_run_on_hosts.3.gz" $(docs libsysspawn-dev)
check_contents "$tool_deb" ./usr/bin/sysrun ./usr/share/man/man1/sysrun.1.gz $(docs sysrun)

# Folders 0755, files 0644 or 0755, whatever the umask of the build.
modes=$(for deb in "${debs[@]}"; do dpkg-deb -c "$deb" | awk -v deb="$(basename "$deb")" \
    '$1 !~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x|lrwxrwxrwx)$/ { print deb ": " $1 " " $6 }'; done)
[[ -z $modes ]] || fail "entries with other modes:"$'\n'"$modes"

echo "-- control files and dependencies"
control_files() { dpkg-deb --ctrl-tarfile "$1" | tar -t | sed 's|^\./||' | grep -vx -e '' -e control -e md5sums | sort | xargs; }
[[ $(control_files "$lib_deb") == "shlibs symbols triggers" ]] || fail "libsysspawn1 has control files: $(control_files "$lib_deb")"
for deb in "$dev_deb" "$tool_deb"; do
    [[ -z $(control_files "$deb") ]] || fail "$(basename "$deb") has control files: $(control_files "$deb")"
done
control() { dpkg-deb --info "$lib_deb" "$1"; }
[[ $(control triggers) == "activate-noawait ldconfig" ]] || fail "libsysspawn1's triggers: $(control triggers)"
# The symbols file lists exactly the exported functions; shlibs asks for the newest of their versions.
symbols=$(control symbols | sed -n 's/^ \([^@]*\)@Base .*/\1/p' | sort)
newest=$(control symbols | sed -n 's/^ [^ ]* //p' | sort -V | tail -n 1)
[[ $(control shlibs) == "libsysspawn 1 libsysspawn1 (>= $newest)" ]] || fail "libsysspawn1's shlibs: $(control shlibs)"
depends() { dpkg-deb -f "$1" Depends; }
[[ $(depends "$dev_deb") == "libsysspawn1 (= $version)" ]] || fail "libsysspawn-dev depends on: $(depends "$dev_deb")"
[[ $(depends "$lib_deb") == *libc6* ]] || fail "libsysspawn1 has no shared-library dependencies"
[[ $(depends "$tool_deb") == *"libsysspawn1 (>= $newest)"* ]] || fail "sysrun depends on: $(depends "$tool_deb")"

echo "-- unpacked into $root"
rm -rf "$root"
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
if grep -rlF -e "$src" -e "$build" "$root"; then fail "the files above name the build machine's paths"; fi
exported=$(nm -D --defined-only "$root/usr/lib/$arch/libsysspawn.so.1" | awk '{ print $3 }' | sort)
if ! diff -u <(echo "$symbols") <(echo "$exported"); then
    fail "the symbols file and the library's exports differ (- symbols file, + library)"
fi

# Each function's page is the whole sysspawn(3) from any folder, as `man -l` reads it.
render() { (cd / && zcat "$1" | groff -ww -man -Tascii 2>&1); }
whole=$(render "$root/usr/share/man/man3/sysspawn.3.gz")
for page in "$root"/usr/share/man/man3/SYS_*.3.gz; do
    [[ $(render "$page") == "$whole" ]] || fail "$(basename "$page") does not open as sysspawn(3) from /: $(render "$page" | head -n 3)"
done

# The library is in the system path, so nothing packaged carries a RUNPATH;
# from the scratch root, sysrun is pointed at the unpacked library.
cmake -DREADELF=readelf -DPATHS="$root" -DNONE=ON -P tests/test_runpath.cmake
export LD_LIBRARY_PATH=$root/usr/lib/$arch
ldd "$root/usr/bin/sysrun" | grep -q "libsysspawn.so.1 => $root/usr/lib/$arch/libsysspawn.so.1" \
    || fail "sysrun does not load the unpacked library"
out=$("$root/usr/bin/sysrun" 'echo ok')
[[ $out == "ok" ]] || fail "unpacked sysrun printed '$out'"
out=$(SYSRUN_WHO=deb "$root/usr/bin/sysrun" 'echo hello SUB[SYSRUN_WHO]')
[[ $out == "hello deb" ]] || fail "unpacked sysrun printed '$out'"
set +e
"$root/usr/bin/sysrun" 'false'; status=$?
set -e
[[ $status == 1 ]] || fail "unpacked sysrun exited $status for false"
unset LD_LIBRARY_PATH

# The -dev package is used in place: its two front doors, the README's
# pkg-config command line, and the examples as a project of their own.
for via in cmake pkg-config; do
    ctest --build-and-test tests/package "$build/consumer-$via" --build-generator Ninja \
        --build-options -DSYSSPAWN_CONSUMER_VIA=$via -DCMAKE_PREFIX_PATH="$root/usr" \
        --test-command consumer >"$build/consumer-$via.log" 2>&1 \
        || { cat "$build/consumer-$via.log"; fail "consumer through $via failed"; }
done
ctest --build-and-test tests/package/c-caller "$build/c-caller" --build-generator Ninja \
    --build-options -DCMAKE_PREFIX_PATH="$root/usr" >"$build/c-caller.log" 2>&1 \
    || { cat "$build/c-caller.log"; fail "a C caller of the packaged header was not stopped at its #error"; }
PKG_CONFIG_PATH=$root/usr/lib/$arch/pkgconfig sh tests/package/pkg-config-consumer.sh c++ "$build" \
    >"$build/consumer-command-line.log" 2>&1 \
    || { cat "$build/consumer-command-line.log"; fail "consumer built with the pkg-config command line failed"; }
ctest --build-and-test examples "$build/examples" --build-generator Ninja \
    --build-options -DCMAKE_PREFIX_PATH="$root/usr" --test-command ctest --output-on-failure \
    >"$build/examples.log" 2>&1 || { cat "$build/examples.log"; fail "the examples against the unpacked package failed"; }
# Everything built here, cpack's staging trees and the consumers above included.
cmake -DREADELF=readelf -DPATHS="$build" -P tests/test_runpath.cmake
echo "-- packages are right: $(basename "$lib_deb") $(basename "$dev_deb") $(basename "$tool_deb")"
