#!/usr/bin/env bash
# Debian packages and manual pages: builds the packages, checks what each one
# holds, unpacks both into a scratch root and uses them from there.
# usage: .ci/package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(realpath -m "${1:-build/ci-package}")
root=$build/root
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(sed -n 's/^project(sysspawn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
fail() { echo "package.sh: $*" >&2; exit 1; }

echo "-- manual pages"
for page in docs/sysspawn.3 docs/sysrun.1; do
    warnings=$(groff -ww -man -z "$page" 2>&1)
    [[ -z $warnings ]] || fail "groff warns on $page:"$'\n'"$warnings"
done

echo "-- build and cpack"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DSYSSPAWN_BUILD_TESTS=OFF -DSYSSPAWN_BUILD_BENCH=OFF -DSYSSPAWN_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j8 >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
runtime_deb=$build/sysspawn_${version}_amd64.deb
dev_deb=$build/sysspawn-dev_${version}_amd64.deb
[[ -f $runtime_deb && -f $dev_deb ]] || fail "expected $runtime_deb and $dev_deb"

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
echo "-- contents"
check_contents "$runtime_deb" ./usr/bin/sysrun "$lib/libsysspawn.so.1" "$lib/libsysspawn.so.$version" \
    ./usr/share/man/man1/sysrun.1
check_contents "$dev_deb" ./usr/include/sysspawn.h "$lib/libsysspawn.so" "$lib/pkgconfig/sysspawn.pc" \
    "$lib/cmake/sysspawn/sysspawn-config.cmake" "$lib/cmake/sysspawn/sysspawn-config-version.cmake" \
    "$lib/cmake/sysspawn/sysspawn-targets.cmake" "$lib/cmake/sysspawn/sysspawn-targets-release.cmake" \
    "$man3/sysspawn.3" "$man3/SYS_cmd_line_subs.3" "$man3/SYS_build_spawn_args.3" "$man3/SYS_spawn_process.3" \
    "$man3/SYS_spawn_process_non_block.3" "$man3/SYS_no_zombies.3" "$man3/SYS_get_rmt_sh_cmd.3" \
    "$man3/SYS_get_rmt_cp_cmd.3"
dpkg-deb -f "$dev_deb" Depends | grep -qx "sysspawn (= $version)" || fail "sysspawn-dev must depend on sysspawn (= $version)"
dpkg-deb -f "$runtime_deb" Depends | grep -q libc6 || fail "sysspawn has no shared-library dependencies"

echo "-- unpacked into $root"
rm -rf "$root"
dpkg -x "$runtime_deb" "$root"
dpkg -x "$dev_deb" "$root"
if grep -rlF -e "$src" -e "$build" "$root"; then fail "the files above name the build machine's paths"; fi

# sysrun finds its library through its RUNPATH, with no help from the environment.
readelf -d "$root/usr/bin/sysrun" | grep -q 'RUNPATH.*\$ORIGIN/../lib/' || fail "sysrun has no \$ORIGIN RUNPATH"
env -u LD_LIBRARY_PATH ldd "$root/usr/bin/sysrun" | grep -q "libsysspawn.so.1 => $root/usr/bin/../lib/$arch/libsysspawn.so.1" \
    || fail "sysrun does not load the unpacked library"
out=$(env -u LD_LIBRARY_PATH SYSRUN_WHO=deb "$root/usr/bin/sysrun" 'echo hello SUB[SYSRUN_WHO]')
[[ $out == "hello deb" ]] || fail "unpacked sysrun printed '$out'"
set +e
"$root/usr/bin/sysrun" 'false'; status=$?
set -e
[[ $status == 1 ]] || fail "unpacked sysrun exited $status for false"

# The -dev package is used in place, through both of its front doors.
for via in cmake pkg-config; do
    ctest --build-and-test tests/package "$build/consumer-$via" --build-generator Ninja \
        --build-options -DSYSSPAWN_CONSUMER_VIA=$via -DCMAKE_PREFIX_PATH="$root/usr" \
        --test-command consumer >"$build/consumer-$via.log" 2>&1 \
        || { cat "$build/consumer-$via.log"; fail "consumer through $via failed"; }
done
echo "-- packages are right: $(basename "$runtime_deb") $(basename "$dev_deb")"
