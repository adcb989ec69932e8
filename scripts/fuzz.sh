#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for a
# bounded time: scripts/fuzz.sh [seconds-per-target, default 600] [target...]
# Targets are named as in fuzz/ without "fuzz_" (markdown, updates, ...); none
# means all. New inputs go to build-fuzz/scratch/<name>/, never to the checked-in
# corpus; crashes are saved to build-fuzz/crashes/<name>/. Exits non-zero on a
# finding. FUZZ_JOBS (default 4) targets run at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${TESSIVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-600}"
shift || true
jobs="${FUZZ_JOBS:-4}"

# clang 16: clang 14 and 15 cannot compile libstdc++'s std::expected.
clang_packages=(clang-16 libclang-rt-16-dev)
missing=()
for package in "${clang_packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
    "$root/scripts/install-deps.sh"
    sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSIVANE_FUZZ=ON -DTESSIVANE_BUILD_TESTS=OFF -DTESSIVANE_BUILD_BENCHMARKS=OFF >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
    for source in "$root"/fuzz/fuzz_*.cpp; do
        name=$(basename "$source" .cpp)
        targets+=("${name#fuzz_}")
    done
fi
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

# Stacks with file and line: the sanitizers do not always find the symbolizer alone.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
    symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
    [[ -n "$symbolizer" ]] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi

# The file readers write their input to disk every run: keep those files in memory.
fuzz_tmp="${TMPDIR:-/tmp}"
[[ -d /dev/shm && -w /dev/shm ]] && fuzz_tmp=/dev/shm

# One target: its log, its exit status, and a summary line from libFuzzer's last report.
run_one() {
    local name=$1
    local scratch="$build/scratch/$name" crashes="$build/crashes/$name" log="$build/logs/$name.log"
    mkdir -p "$scratch" "$crashes" "$(dirname "$log")"
    local home
    home=$(mktemp -d "$fuzz_tmp/tessivane-fuzz-home.XXXXXX")
    local status=0
    HOME="$home" TMPDIR="$fuzz_tmp" QT_QPA_PLATFORM=offscreen \
        ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
        "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -max_len=16384 \
        -print_final_stats=1 -artifact_prefix="$crashes/" "$scratch" "$root/fuzz/corpus/$name" >"$log" 2>&1 ||
        status=$?
    rm -rf "$home"
    local runs cov elapsed
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
    elapsed=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | grep -o 'in [0-9]*' | grep -o '[0-9]*' || echo "?")
    if ((status == 0)); then
        echo "fuzz_$name: ok, ${runs} runs, cov ${cov}, ${elapsed} s"
    else
        echo "fuzz_$name: FINDING (exit $status), ${runs} runs, cov ${cov}; see $log and $crashes/"
    fi
    return "$status"
}

mkdir -p "$build/logs"

for name in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= jobs)); do
        wait -n || true
    done
    rm -f "$build/logs/$name.summary"
    (run_one "$name" >"$build/logs/$name.summary" 2>&1) &
done
wait
failed=0
for name in "${targets[@]}"; do
    cat "$build/logs/$name.summary"
    grep -q ': ok,' "$build/logs/$name.summary" || failed=1
done
exit "$failed"
