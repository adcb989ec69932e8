#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks of bench/ in Release, runs them
# all and prints one Markdown table of the results on standard output (progress
# and the benchmarks' own reports go to standard error). About two minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${TESSIVANE_BENCH_BUILD_DIR:-$root/build-bench}"
benches=(bench_TelegramHTMLFormatter bench_ClaudeStreamEvent bench_TelegramMessageSender bench_BotOrchestrator
         bench_IdleBots bench_ModelDownload bench_QuickFloor bench_AppStartup bench_Starfield bench_Dashboard
         bench_Analytics bench_SignInRounds bench_UndeliveredAnswers)

"$root/scripts/install-deps.sh" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSIVANE_SANITIZE=OFF \
    -DTESSIVANE_BUILD_TESTS=ON -DTESSIVANE_BUILD_BENCHMARKS=ON >&2
cmake --build "$build" --target "${benches[@]}" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The benchmarks keep their state under a HOME of their own.
export HOME="$work/home" QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME"
# The app's start meets no running copy, and its first screen needs no answer from
# a sign-in backend: an address where none listens will do.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export SUPABASE_URL="${SUPABASE_URL:-http://127.0.0.1:9}" SUPABASE_ANON_KEY="${SUPABASE_ANON_KEY:-stand-in-anon-key}"

# Runs one Google Benchmark program, its CSV report kept as $work/<name>.csv
# (or $work/<report>.csv with report=<report> set).
run() {
    echo "== $*" >&2
    "$build/bench/$1" --benchmark_out="$work/${report:-$1}.csv" --benchmark_out_format=csv "${@:2}" >&2
}

# field <program> <benchmark> <column>: one value of a CSV report.
field() {
    awk -F, -v name="$2" -v column="$3" '
        { gsub(/"/, "") }
        /^name,/ { for (i = 1; i <= NF; i++) at[$i] = i; next }
        $1 == name && (column in at) { print $(at[column]); exit }
    ' "$work/$1.csv"
}

# calc <awk expression over a, b, c> [a] [b] [c]; "n/a" when a value is missing.
calc() {
    local value
    for value in "${@:2}"; do
        [[ -n $value ]] || { printf 'n/a'; return; }
    done
    awk -v a="${2:-0}" -v b="${3:-0}" -v c="${4:-0}" "BEGIN { printf \"%.${precision:-1}f\", $1 }"
}

rows=()
row() { rows+=("| $1 | $2 | $3 |"); }

run bench_TelegramHTMLFormatter
run bench_ClaudeStreamEvent
run bench_TelegramMessageSender
# A CSV report takes only the counters of its first row: rows with counters of
# their own go to a report of their own.
run bench_BotOrchestrator --benchmark_filter='BM_UpdateToBridgeStart|BM_OwnerBehindSlowRefusals'
report=bench_BotOrchestrator_heap run bench_BotOrchestrator --benchmark_filter=BM_StrangersChatsHeap
report=bench_BotOrchestrator_refusals run bench_BotOrchestrator --benchmark_filter=BM_StrangersWaitingForRefusals
report=bench_BotOrchestrator_pace run bench_BotOrchestrator --benchmark_filter=BM_OwnersAnswerBesideRefusedStrangers
run bench_ModelDownload
run bench_Analytics
run bench_UndeliveredAnswers

row "Formatter throughput, 1 MB of mixed Markdown" \
    "$(calc 'a / 1e6' "$(field bench_TelegramHTMLFormatter BM_FormatMixedMarkdown1MB bytes_per_second)")" "MB/s"
row "Formatter throughput, 1 MB of pathological Markdown" \
    "$(calc 'a / 1e6' "$(field bench_TelegramHTMLFormatter BM_FormatPathological1MB bytes_per_second)")" "MB/s"
row "Formatter, one 4 KB message" \
    "$(calc 'a' "$(field bench_TelegramHTMLFormatter BM_FormatMessage4K real_time)")" "µs"
row "Agent stream line parse" \
    "$(precision=2 calc '1e6 / a' "$(field bench_ClaudeStreamEvent BM_ParseTurn items_per_second)")" "µs per line"

sender=BM_StreamReplyInSmallDeltas/iterations:3
row "Sender, wall time per streamed 10-char delta (100 KB reply, loopback HTTP)" \
    "$(calc 'a' "$(field bench_TelegramMessageSender "$sender" us_per_delta)")" "µs"
row "Sender, CPU time per streamed delta (server thread excluded; target ≤ 20)" \
    "$(calc 'a' "$(field bench_TelegramMessageSender "$sender" cpu_us_per_delta)")" "µs"
row "Sender, Bot API calls per 100 KB reply (messages + edits)" \
    "$(precision=0 calc 'a + b' "$(field bench_TelegramMessageSender "$sender" messages)" \
        "$(field bench_TelegramMessageSender "$sender" edits)")" "calls"

row "Engine overhead per update, getUpdates answered → bridge start (HOME on disk)" \
    "$(precision=0 calc 'a' "$(field bench_BotOrchestrator BM_UpdateToBridgeStart/home_on_tmpfs:0/manual_time real_time)")" "µs"
row "Engine overhead per update, getUpdates answered → bridge start (HOME on tmpfs)" \
    "$(precision=0 calc 'a' "$(field bench_BotOrchestrator BM_UpdateToBridgeStart/home_on_tmpfs:1/manual_time real_time)")" "µs"

row "Owner's message behind 100 strangers' slow refusals, first wave, getUpdates answered → bridge start (target ≤ 100)" \
    "$(calc 'a' "$(field bench_BotOrchestrator BM_OwnerBehindSlowRefusals/iterations:5/manual_time real_time)")" "ms"
row "Heap left by 100 000 strangers' chats once handled (target < 1024)" \
    "$(precision=0 calc 'a' "$(field bench_BotOrchestrator_heap BM_StrangersChatsHeap/100000/iterations:1 heap_growth_KiB)")" "KiB"

waiting=BM_StrangersWaitingForRefusals/10000/iterations:1
row "Heap held by 10 000 strangers whose refusals take 3 s, while they wait (target ≤ 8)" \
    "$(precision=2 calc 'a / 1024' "$(field bench_BotOrchestrator_refusals "$waiting" heap_growth_KiB)")" "MiB"
row "Owner's message beside 10 000 strangers waiting for refusals, getUpdates answered → bridge start (target ≤ 100)" \
    "$(calc 'a' "$(field bench_BotOrchestrator_refusals "$waiting" owner_delay_ms)")" "ms"

pace=BM_OwnersAnswerBesideRefusedStrangers/strangers
row "Owner's three-message answer alone, getUpdates answered → answer shown (median)" \
    "$(calc 'a' "$(field bench_BotOrchestrator_pace "$pace:0/iterations:7/manual_time" answer_ms)")" "ms"
row "Owner's answer beside 2 000 refused strangers in private chats (Telegram's limits kept), over the time alone (target ≤ 1.2)" \
    "$(precision=2 calc 'b / a' "$(field bench_BotOrchestrator_pace "$pace:0/iterations:7/manual_time" answer_ms)" \
        "$(field bench_BotOrchestrator_pace "$pace:2000/iterations:7/manual_time" answer_ms)")" "×"

row "Analytics 400 naming one event 100 000 times, main-thread CPU (target < 1000)" \
    "$(calc 'a' "$(field bench_Analytics BM_RefusalNamingOneEvent/100000/iterations:5 main_thread_ms)")" "ms"

record=BM_ReadRecord/kind
row "Undelivered answers read at a start, a sound record at its bounds (64 answers, 256K characters): peak heap" \
    "$(calc 'a / 1024' "$(field bench_UndeliveredAnswers "$record:0/iterations:3" peak_heap_KiB)")" "MiB"
for kind in 1 2 3; do
    name=$(case $kind in 1) echo "empty objects";; 2) echo "small entries";; 3) echo "numbers";; esac)
    row "Undelivered answers, a 2 MiB record of $name that no bot wrote, read and refused: peak heap (target ≤ 8)" \
        "$(calc 'a / 1024' "$(field bench_UndeliveredAnswers "$record:$kind/iterations:3" peak_heap_KiB)")" "MiB"
done

# Idle bots: one process per fleet size, the bare process first.
declare -A rss
for bots in 0 1 20 100; do
    echo "== bench_IdleBots $bots" >&2
    line=$("$build/bench/bench_IdleBots" "$bots" 5000)
    echo "$line" >&2
    rss[$bots]=$(sed -n 's/.*rss_kib=\([0-9]*\).*/\1/p' <<<"$line")
done
row "Resident memory, process with no bot (baseline)" "$(calc 'a / 1024' "${rss[0]}")" "MiB"
for bots in 1 20 100; do
    name="$bots idle bots"
    [[ $bots == 1 ]] && name="1 idle bot"
    row "Resident memory, $name polling" "$(calc 'a / 1024' "${rss[$bots]}")" "MiB"
    row "Resident memory per bot over the baseline, $name" \
        "$(precision=0 calc '(a - b) / c' "${rss[$bots]}" "${rss[0]}" "$bots")" "KiB"
done
row "Resident memory per further bot, from 20 to 100 bots" \
    "$(precision=0 calc '(a - b) / 80' "${rss[100]}" "${rss[20]}")" "KiB"

download=BM_ModelDownloadToDisk/1024/iterations:1/real_time
row "Model download 1 GiB, peak resident memory (VmHWM)" \
    "$(calc 'a' "$(field bench_ModelDownload "$download" peak_rss_MiB)")" "MiB"
row "Model download 1 GiB, peak over resident memory before it" \
    "$(calc 'a' "$(field bench_ModelDownload "$download" rss_growth_MiB)")" "MiB"
row "Model download 256 MiB, peak over resident memory before it" \
    "$(calc 'a' "$(field bench_ModelDownload BM_ModelDownloadToDisk/256/iterations:1/real_time rss_growth_MiB)")" "MiB"
row "Model download throughput (loopback)" \
    "$(calc 'a / 1e6' "$(field bench_ModelDownload "$download" bytes_per_second)")" "MB/s"

echo "== window start-up under Xvfb" >&2
# Window start-up under Xvfb, where OpenGL is Mesa's software rasteriser as on a
# machine without a GPU: the toolkit's floor (a bare Qt Quick window, on Qt Quick's
# default OpenGL renderer) and the application beside it (on the scene graph it
# picks by itself), from the launch to the first frame on screen, and the resident
# memory then. Median of 5. One Xvfb for all runs, so its own start is not
# counted: "<program> <report>" lines.
startup_runs=$(QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
    for program in bench_QuickFloor bench_AppStartup; do
        for _ in 1 2 3 4 5 6; do
            line=$(TESSIVANE_BENCH_LAUNCH_NS=$(date +%s%N) "$0/bench/$program" 2>/dev/null | tail -n 1)
            echo "$program $line"
        done
    done' "$build")
echo "$startup_runs" >&2
# The first run of each warms the caches of the disk and the fonts: left out.
startup() { grep "^$1 " <<<"$startup_runs" | tail -n +2; }
# median <key> over the lines on standard input
median() {
    sed -n "s/\(^\|.* \)$1=\([0-9.]*\).*/\2/p" | sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}
floor_runs=$(startup bench_QuickFloor)
app_runs=$(startup bench_AppStartup)
floor_ms=$(median first_frame_ms <<<"$floor_runs")
floor_rss=$(median rss_kib <<<"$floor_runs")
app_ms=$(median first_frame_ms <<<"$app_runs")
app_rss=$(median rss_kib <<<"$app_runs")
row "Bare Qt Quick window (the floor), launch → first frame, Xvfb + Mesa OpenGL" "$(calc 'a' "$floor_ms")" "ms"
row "Bare Qt Quick window (the floor), resident memory at the first frame" "$(calc 'a / 1024' "$floor_rss")" "MiB"
row "App (its entry: single-instance claim, launch, main window, splash), launch → first frame" "$(calc 'a' "$app_ms")" "ms"
row "App main window, resident memory at the first frame" "$(calc 'a / 1024' "$app_rss")" "MiB"
row "App / floor, time to first frame (target ≤ 1.5)" "$(precision=2 calc 'a / b' "$app_ms" "$floor_ms")" "×"
row "App / floor, resident memory" "$(precision=2 calc 'a / b' "$app_rss" "$floor_rss")" "×"

# The starfield on an X display of its own, drawn with OpenGL on Mesa as a desktop would.
echo "== bench_Starfield" >&2
line=$(QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 TESSIVANE_REDUCE_MOTION=0 xvfb-run -a -s "-screen 0 1920x1080x24" \
    "$build/bench/bench_Starfield" 10)
echo "$line" >&2
starfield() { sed -n "s/\(^\|.* \)$1=\([0-9.]*\).*/\2/p" <<<"$line"; }
row "Starfield 1080×720 under Xvfb, frames per second (at most 30)" "$(calc 'a' "$(starfield fps)")" "fps"
row "Starfield 1080×720 under Xvfb, CPU share of one core" "$(calc 'a' "$(starfield cpu_percent)")" "%"
row "Starfield with reduced motion, frames after the first (target 0)" \
    "$(precision=0 calc 'a' "$(starfield reduced_frames_after_first)")" "frames"

# The console's cost per line, early and late in a 100 000-line log, under Xvfb on
# the scene graph the app picks by itself.
echo "== bench_Dashboard console" >&2
line=$(QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1920x1080x24" "$build/bench/bench_Dashboard" console)
echo "$line" >&2
dashboard() { sed -n "s/\(^\|.* \)$1=\([0-9.]*\).*/\2/p" <<<"$line"; }
row "Console line in a stream of one a turn, CPU beyond the closing ease-out, around the 1 000th line (target ≤ 20)" \
    "$(precision=2 calc 'a' "$(dashboard us_per_line_1k)")" "µs"
row "Console line in a stream of one a turn, CPU beyond the closing ease-out, around the 100 000th line (target ≤ 20, as early)" \
    "$(precision=2 calc 'a' "$(dashboard us_per_line_100k)")" "µs"
row "Console line in bursts of 100 a turn, CPU beyond the closing ease-out, around the 1 000th line" \
    "$(precision=2 calc 'a' "$(dashboard burst_us_per_line_1k)")" "µs"
row "Console line in bursts of 100 a turn, CPU beyond the closing ease-out, around the 100 000th line" \
    "$(precision=2 calc 'a' "$(dashboard burst_us_per_line_100k)")" "µs"
row "Console line that comes alone, its 0.15 s ease-out and frames, CPU, around the 1 000th line" \
    "$(precision=1 calc 'a' "$(dashboard alone_ms_1k)")" "ms"
row "Console line that comes alone, its 0.15 s ease-out and frames, CPU, around the 100 000th line" \
    "$(precision=1 calc 'a' "$(dashboard alone_ms_100k)")" "ms"

# The dashboard under Xvfb (Mesa's software OpenGL, as without a GPU) on the scene
# graph the app picks by itself: 20 stopped bots at rest, then 3 running.
echo "== bench_Dashboard screen" >&2
line=$(QT_QPA_PLATFORM=xcb TESSIVANE_REDUCE_MOTION=1 xvfb-run -a -s "-screen 0 1920x1080x24" \
    "$build/bench/bench_Dashboard" screen 5)
echo "$line" >&2
renderer=$(sed -n 's/.*renderer=\([a-z]*\).*/\1/p' <<<"$line")
row "Scene graph the app picks under Xvfb (Mesa's llvmpipe)" "${renderer:-n/a}" ""
row "Dashboard, 20 stopped bots, reduced motion: frames in 5 s at rest (target 0)" \
    "$(precision=0 calc 'a' "$(dashboard idle_frames)")" "frames"
row "Dashboard, 20 stopped bots at rest: resident memory over the bare window's (target ≤ 40)" \
    "$(calc '(a - b) / 1024' "$(dashboard rest_rss_kib)" "$floor_rss")" "MiB"
line=$(QT_QPA_PLATFORM=xcb TESSIVANE_REDUCE_MOTION=0 xvfb-run -a -s "-screen 0 1920x1080x24" \
    "$build/bench/bench_Dashboard" screen 5)
echo "$line" >&2
row "Dashboard, 20 stopped bots at rest, header icon turning: frames per second (at most 30)" \
    "$(calc 'a' "$(dashboard idle_fps)")" "fps"
row "Dashboard, 20 stopped bots at rest: the app's CPU share of one core (target ≤ 5)" \
    "$(calc 'a' "$(dashboard cpu_percent_idle)")" "%"
row "Dashboard, 3 of 20 bots running (cards pulsing): frames per second (at most 30)" \
    "$(calc 'a' "$(dashboard fps_running)")" "fps"
row "Dashboard, 3 of 20 bots running: the app's CPU share of one core (target ≤ 15)" \
    "$(calc 'a' "$(dashboard cpu_percent_running)")" "%"

# The sign-in screen of the app itself at rest (its glow breathing), likewise.
echo "== bench_AppStartup signin" >&2
line=$(QT_QPA_PLATFORM=xcb TESSIVANE_REDUCE_MOTION=0 xvfb-run -a -s "-screen 0 1920x1080x24" \
    "$build/bench/bench_AppStartup" signin 5)
echo "$line" >&2
signin() { sed -n "s/\(^\|.* \)$1=\([0-9.]*\).*/\2/p" <<<"$line"; }
row "Sign-in screen at rest, glow breathing: frames per second (at most 30)" "$(calc 'a' "$(signin signin_fps)")" "fps"
row "Sign-in screen at rest: the app's CPU share of one core (target ≤ 15)" \
    "$(calc 'a' "$(signin signin_cpu_percent)")" "%"

# Ten sign-out and sign-in rounds in one run of the app, through the stand-in
# sign-in backend, under Xvfb, inside a session with a Secret Service for the
# account's session: the resident memory on the sign-in screen at the start and
# after each round.
echo "== bench_SignInRounds" >&2
line=$("$root/scripts/test-session.sh" env -u QT_QUICK_BACKEND QT_QPA_PLATFORM=xcb TESSIVANE_REDUCE_MOTION=0 \
    xvfb-run -a -s "-screen 0 1920x1080x24" "$build/bench/bench_SignInRounds" 10 | tail -n 1)
echo "$line" >&2
rounds() { sed -n "s/\(^\|.* \)$1=\([0-9.]*\).*/\2/p" <<<"$line"; }
row "Sign-in screen at a fresh start (20 bots in the store): resident memory" \
    "$(calc 'a / 1024' "$(rounds fresh_rss_kib)")" "MiB"
for round in 1 2 3 4 5 6 7 8 9 10; do
    row "Sign-in screen after $round sign-in, screens and sign-out round(s): resident memory" \
        "$(calc 'a / 1024' "$(rounds round_${round}_rss_kib)")" "MiB"
done
row "Sign-out and sign-in rounds, growth per round from the 1st to the 10th (target: a few MiB at most)" \
    "$(calc '(a - b) / 9 / 1024' "$(rounds round_10_rss_kib)" "$(rounds round_1_rss_kib)")" "MiB"
row "Sign-in screen after the 10th round, once the C library handed its free heap back: resident memory" \
    "$(calc 'a / 1024' "$(rounds trimmed_rss_kib)")" "MiB"
row "Sign-out and sign-in rounds, QObjects alive after the 10th round over after the 1st (target ≤ 0)" \
    "$(precision=0 calc 'a - b' "$(rounds round_10_objects)" "$(rounds round_1_objects)")" "objects"

echo "| measure | value | unit |"
echo "|---|---|---|"
printf '%s\n' "${rows[@]}"
