#!/usr/bin/env bash
# Builds the project and runs every test: the optimised build with assertions,
# then the USB tests in a test machine (tests/vm), then AddressSanitizer +
# UndefinedBehaviorSanitizer, then ThreadSanitizer on the threaded link core,
# then each fuzzer for a bounded time.
#
# The test machine needs qemu-system-x86 and busybox-static (install-deps.sh)
# and fetches Debian's kernel package once into ~/.cache/updater-vm. Here a
# machine that cannot run fails the run; UPDATER_VM_REQUIRED=0 makes it a
# skip instead (for example offline, without the kernel in the cache).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

configure() {  # dir sanitize
    # Benchmarks are built in the plain tree only; sanitizer trees run tests,
    # with line tables only (-g1: reports still name file and line, and the
    # tree builds about a third faster than with full debug information).
    local extra=()
    if [ -n "$2" ]; then
        extra=(-DUPDATER_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1")
    fi
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_SANITIZE="$2" \
        "${extra[@]}" >/dev/null
}

build_and_test() {  # dir sanitize ctest-args...
    local dir=$1 sanitize=$2
    shift 2
    configure "$dir" "$sanitize"
    ninja -C "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}

echo "== build (RelWithDebInfo, assertions on)"
build_and_test build "" -LE vm
echo "== vm (USB through a real kernel: one test machine per suite)"
(cd build && UPDATER_VM_REQUIRED=${UPDATER_VM_REQUIRED:-1} ctest --output-on-failure -j "$jobs" -L vm)
echo "== build-asan (address,undefined)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test build-asan "address,undefined" -LE "e2e|vm"
echo "== build-tsan (thread), link core and object layer"
# Only the link core and object layer test programs are built here.
configure build-tsan thread
core_targets=$(ninja -C build-tsan -t targets all | grep -oE '^tests/test_(common|objects)_[A-Za-z0-9_]+:' | tr -d ':' | sort -u)
ninja -C build-tsan -j "$jobs" $core_targets
# The suppressions cover what the uninstrumented messaging libraries hide.
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/../tests/tsan.supp \
    ctest --output-on-failure -j "$jobs" -L core)
if [ -x fuzz/run.sh ]; then
    echo "== fuzzers (bounded)"
    fuzz/run.sh
fi
