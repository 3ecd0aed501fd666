#!/usr/bin/env bash
# Benchmarks of the launcher against the tools that set its floor, measured side by side
# in the same run: cold install, warm start, peak memory, runtime download and digest
# throughput. Prints a table of medians and ratios. Usage: bash bench/run.sh [BUILD]
#
# Environment: BENCH_REPEATS (5), BENCH_WARM_REPEATS (11), BENCH_APP_MB (200),
# BENCH_BIG_MB (1024), BENCH_RUNTIME_MB (170), BENCH_HASH_MB (256), BENCH_LEVEL (1, the
# LZMA effort of every archive and of makeself's xz), BENCH_NICE (-10: the niceness the
# measured commands run at, launcher and references alike, so that other work on a shared
# machine disturbs them less; 0 leaves it alone).
#
# Inputs are generated deterministically and kept in BUILD/bench-data (regenerated when
# the generator, the packager or a size changes). Installs go to a throwaway user whose
# home is a tmpfs, so the disk's write-back speed does not enter the ratios (see README).
set -euo pipefail

SRC="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-build}" && pwd)"
REPEATS="${BENCH_REPEATS:-5}"
WARM_REPEATS="${BENCH_WARM_REPEATS:-11}"
APP_MB="${BENCH_APP_MB:-200}"
BIG_MB="${BENCH_BIG_MB:-1024}"
RUNTIME_MB="${BENCH_RUNTIME_MB:-170}"
HASH_MB="${BENCH_HASH_MB:-256}"
LEVEL="${BENCH_LEVEL:-1}"
NICE="${BENCH_NICE:--10}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# Prefix of every measured command.
RUN=($SUDO nice -n "$NICE")
# The scheduler shares the processors between sessions first and applies niceness only
# within one, so the benchmark runs in a session of its own whose share is raised too.
# The session ends with the benchmark.
if [ -z "${VT_BENCH_SESSION:-}" ] && [ "$NICE" != 0 ] && [ -w /proc/self/autogroup ] && command -v setsid >/dev/null; then
  VT_BENCH_SESSION=1 exec setsid --wait bash "$SRC/bench/run.sh" "$BUILD"
fi
if [ -n "${VT_BENCH_SESSION:-}" ]; then echo "$NICE" > /proc/self/autogroup 2>/dev/null || true; fi

say() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { say "ERROR: $*"; exit 1; }

VT_SETUP_EXTRA="makeself time curl openssl" bash "$SRC/scripts/setup.sh"
cmake --build "$BUILD" --target vantorel vantorel-pack bench_tool >/dev/null
PACK="$BUILD/vantorel-pack"
TOOL="$BUILD/bench_tool"
LAUNCHER="$BUILD/vantorel"
BENCH_START=$SECONDS

# --- inputs ---------------------------------------------------------------------------
DATA="$BUILD/bench-data"
INPUTS_VERSION=2  # raise when the way inputs are made below changes
stamp="$(cat "$SRC/bench/bench_tool.cpp" "$SRC"/src/pack/*.cpp "$SRC"/src/pack/*.h \
  | sha256sum | cut -c1-16)-$INPUTS_VERSION-$APP_MB-$BIG_MB-$RUNTIME_MB-$HASH_MB-$LEVEL"
if [ "$(cat "$DATA/stamp" 2>/dev/null)" != "$stamp" ]; then
  say "generating inputs in $DATA (cached for later runs)"
  rm -rf "$DATA"
  mkdir -p "$DATA"
  T="$DATA/tmp"
  mkdir -p "$T/gu" "$T/jre/bin" "$T/jre/lib" "$DATA/server"
  "$PACK" keygen --out "$DATA/key" --bits 2048 >/dev/null
  "$TOOL" tree "$T/gu" 1 11 mixed
  printf '#!/bin/sh\nexit 0\n' > "$T/jre/bin/java"     # the GU's "java": starts and ends
  chmod 755 "$T/jre/bin/java"
  "$TOOL" blob "$T/jre/lib/modules" 1 12
  wrap() {  # OUT APP_NAME APP_DIR [MORE OPTIONS]
    local out="$1" name="$2" app="$3"
    shift 3
    "$PACK" wrap --out "$out" --launcher "$LAUNCHER" --key "$DATA/key.key" --app-name "$name" \
      --gu "$T/gu" --gu-version 1 --jre "$T/jre" --jre-version 17 --jre-name benchjre \
      --app "$app" --app-version 1 --main-class bench.Main --classpath gu.jar --level "$LEVEL" "$@" >/dev/null
    "$TOOL" payload "$out" "$out.payload"
    rm -f "$out"
  }
  # Two jobs at a time: the compressions take most of the time and use one core each.
  say "  application of $APP_MB MB (mixed content): wrapper and raw streams; makeself archive"
  "$TOOL" tree "$T/app" "$APP_MB" 1 mixed
  (
    wrap "$T/w-app" BenchApp "$T/app"
    mv "$T/w-app.payload" "$DATA/app.payload"
    cat "$LAUNCHER" "$DATA/app.payload" > "$T/w-app"
    for i in 0 1 2; do "$TOOL" stream "$T/w-app" "$i" "$DATA/app.stream$i"; done
    rm -f "$T/w-app"
  ) &
  job=$!
  makeself --xz --complevel "$LEVEL" --nox11 --quiet "$T/app" "$DATA/app.makeself" BenchApp true >/dev/null
  wait "$job"
  rm -rf "$T/app"
  say "  applications of 1 MB and of $BIG_MB MB (repetitive content); runtime of $RUNTIME_MB MB (mixed content)"
  (
    "$TOOL" tree "$T/small" 1 2 mixed
    wrap "$T/w-small" BenchSmall "$T/small"
    mv "$T/w-small.payload" "$DATA/small.payload"
    "$TOOL" tree "$T/big" "$BIG_MB" 3 bulk
    wrap "$T/w-big" BenchBig "$T/big"
    mv "$T/w-big.payload" "$DATA/big.payload"
    # The same wrapper made 1 GB large by a plain trust-store entry of that size: the
    # file a warm start opens is then as large as the application.
    "$TOOL" blob "$T/pad" "$BIG_MB" 15
    wrap "$T/w-bigfile" BenchBig "$T/big" --cacerts "$T/pad"
    mv "$T/w-bigfile.payload" "$DATA/bigfile.payload"
    rm -rf "$T/small" "$T/big" "$T/pad"
  ) &
  job=$!
  mkdir -p "$T/rt/bin" "$T/rt/lib"
  cp "$T/jre/bin/java" "$T/rt/bin/java"
  "$TOOL" blob "$T/rt/lib/modules" 1 13
  "$TOOL" tree "$T/rt/content" "$RUNTIME_MB" 4 mixed
  "$PACK" publish-jre --key "$DATA/key.key" --jre "$T/rt" --name benchrt --version 17 \
    --out "$DATA/server" --level "$LEVEL" >/dev/null
  wait "$job"
  say "  $HASH_MB MB of random bytes for the digests"
  "$TOOL" blob "$DATA/hash.bin" "$HASH_MB" 14
  mv "$T/gu" "$DATA/gu"
  rm -rf "$T"
  echo "$stamp" > "$DATA/stamp"
fi
say "inputs ready ($((SECONDS - BENCH_START)) s)"

# --- scratch, throwaway user, tmpfs home ----------------------------------------------
WORK="$(mktemp -d /tmp/vtbench-XXXXXX)"
chmod 0755 "$WORK"
HOME_DIR="$WORK/home"
BENCH_USER="vtbench$$"
NGINX_PID=""
MOUNTED=0
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; fi
  if [ "$MOUNTED" = 1 ]; then $SUDO umount "$HOME_DIR" 2>/dev/null || true; fi
  for _ in $(seq 50); do
    $SUDO userdel "$BENCH_USER" 2>/dev/null && break
    id "$BENCH_USER" >/dev/null 2>&1 || break
    sleep 0.2
  done
  $SUDO rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$HOME_DIR"
$SUDO mount -t tmpfs -o "size=$((BIG_MB + APP_MB + 512))m,mode=0755" tmpfs "$HOME_DIR"
MOUNTED=1
$SUDO useradd --home-dir "$HOME_DIR" --no-create-home --shell /bin/sh "$BENCH_USER"
$SUDO chown "$BENCH_USER" "$HOME_DIR"
OUT="$WORK/out"  # what the user's runs write besides the install
mkdir -p "$OUT"
$SUDO chown "$BENCH_USER" "$OUT"
for name in app small big bigfile; do
  cat "$LAUNCHER" "$DATA/$name.payload" > "$WORK/$name"
  chmod 0755 "$WORK/$name"
done
cp "$DATA/app.makeself" "$WORK/app.makeself"
chmod 0755 "$WORK/app.makeself"

# Runs a command as the throwaway user in $WORK and prints its wall time in seconds
# (measured inside the user's shell, so the switch of user is not counted); its output
# goes to $OUT/last.log. A failure ends the benchmark with that log.
as_user_timed() {
  local out
  out="$("${RUN[@]}" runuser -u "$BENCH_USER" -- env -i HOME="$HOME_DIR" PATH=/usr/bin:/bin bash -c '
      cd "$1"; shift
      t0=$EPOCHREALTIME; "$@" >"'"$OUT"'/last.log" 2>&1; rc=$?; t1=$EPOCHREALTIME
      echo "$rc $t0 $t1"' bash "$WORK" "$@")"
  read -r rc t0 t1 <<< "$out"
  if [ "$rc" != 0 ]; then
    tail -20 "$OUT/last.log" >&2
    die "\"$*\" failed with status $rc"
  fi
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
# The same as root, for the reference tools.
timed() {
  local t0=$EPOCHREALTIME
  "${RUN[@]}" "$@" >/dev/null 2>"$WORK/last.err" || { cat "$WORK/last.err" >&2; die "\"$*\" failed"; }
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
# Peak resident set of the last launcher run under /usr/bin/time -v, in MiB.
peak_mib() { awk -F': ' '/Maximum resident set size/ { printf "%.1f\n", $2 / 1024 }' "$OUT/time.txt"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a / b }'; }
master() { echo "$HOME_DIR/.Vantorel/Vantorel-$1"; }
installed() { [ -d "$(master "$1")/Vantorel-$1-1-complete" ] || die "$1 was not installed"; }
declare -A SAMPLES
add() { SAMPLES[$1]+="$2 "; }
med() { tr ' ' '\n' <<< "${SAMPLES[$1]}" | grep . | median | awk -v f="${2:-%.3f}" '{ printf f "\n", $1 }'; }

# --- 1 and 3: cold install of the application, peak memory ----------------------------
say "cold install of $APP_MB MB: launcher, xz -dc of its streams, makeself --xz ($REPEATS rounds)"
for round in $(seq "$REPEATS"); do
  rm -rf "$(master BenchApp)"
  t_cold="$(as_user_timed /usr/bin/time -v -o "$OUT/time.txt" ./app)"
  installed BenchApp
  add rss_app "$(peak_mib)"
  t_xz="$(timed bash -c 'xz -dc "$1" && xz -dc "$2" && xz -dc "$3"' bash "$DATA"/app.stream{0,1,2})"
  rm -rf "$HOME_DIR/makeself"
  t_ms="$(as_user_timed ./app.makeself --noexec --nox11 --quiet --target "$HOME_DIR/makeself")"
  [ -d "$HOME_DIR/makeself" ] || die "makeself extracted nothing"
  rm -rf "$HOME_DIR/makeself"
  add cold "$t_cold"; add xz "$t_xz"; add makeself "$t_ms"
  add cold_xz "$(ratio "$t_cold" "$t_xz")"; add cold_ms "$(ratio "$t_cold" "$t_ms")"
  say "  round $round: launcher $t_cold s, xz $t_xz s, makeself $t_ms s"
done
rm -rf "$(master BenchApp)"

say "cold install of $BIG_MB MB for peak memory ($REPEATS rounds)"
for round in $(seq "$REPEATS"); do
  rm -rf "$(master BenchBig)"
  t="$(as_user_timed /usr/bin/time -v -o "$OUT/time.txt" ./big)"
  installed BenchBig
  add rss_big "$(peak_mib)"; add cold_big "$t"
  say "  round $round: $t s, $(peak_mib) MiB"
done

# --- 2: warm start --------------------------------------------------------------------
say "warm start of the 1 MB wrapper and of the $BIG_MB MB application's wrapper of $(du -m "$WORK/bigfile" | cut -f1) MB ($WARM_REPEATS rounds)"
as_user_timed ./small >/dev/null
installed BenchSmall
for round in $(seq "$WARM_REPEATS"); do
  t_small="$(as_user_timed ./small)"
  grep -q 'Running without extraction' "$OUT/last.log" || die "the warm run of the small wrapper extracted"
  t_big="$(as_user_timed ./bigfile)"
  grep -q 'Running without extraction' "$OUT/last.log" || die "the warm run of the big wrapper extracted"
  add warm_small "$t_small"; add warm_big "$t_big"; add warm "$(ratio "$t_big" "$t_small")"
done
rm -rf "$HOME_DIR/.Vantorel"

# --- 4: runtime download --------------------------------------------------------------
say "runtime download from a local nginx ($REPEATS rounds)"
NG="$WORK/nginx"
mkdir -p "$NG"
# A loopback port nothing answers on.
for _ in $(seq 100); do
  PORT=$((20000 + RANDOM % 40000))
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null || break
done
cat > "$NG/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $NG/nginx.pid;
error_log $NG/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $NG/body;
  proxy_temp_path $NG/proxy;
  fastcgi_temp_path $NG/fastcgi;
  uwsgi_temp_path $NG/uwsgi;
  scgi_temp_path $NG/scgi;
  server { listen 127.0.0.1:$PORT; root $DATA/server; }
}
EOF
nginx -c "$NG/nginx.conf" -p "$NG" &
NGINX_PID=$!
URL="http://127.0.0.1:$PORT"
for _ in $(seq 100); do curl -sf -o /dev/null "$URL/Vantorel-benchrt-version.txt" && break; sleep 0.1; done
curl -sf -o /dev/null "$URL/Vantorel-benchrt-version.txt" || die "nginx did not come up"
ARCHIVE_URL="$URL/Vantorel-benchrt-17-archive.p2.l2"
"$PACK" wrap --out "$WORK/online" --launcher "$LAUNCHER" --key "$DATA/key.key" --app-name BenchOnline \
  --gu "$DATA/gu" --gu-version 1 --jre-name benchrt --skip-system-jre --update-url "$URL/" \
  --main-class bench.Main --classpath gu.jar --level "$LEVEL" >/dev/null
chmod 0755 "$WORK/online"
for round in $(seq "$REPEATS"); do
  rm -rf "$(master BenchOnline)"
  t_dl="$(as_user_timed ./online)"
  [ -x "$(master BenchOnline)/Vantorel-benchrt-17-complete/bin/java" ] || die "the runtime was not installed"
  t_curl="$(timed bash -c 'set -o pipefail; curl -s "$1" | xz -dc' bash "$ARCHIVE_URL")"
  add dl "$t_dl"; add curl "$t_curl"; add dl_curl "$(ratio "$t_dl" "$t_curl")"
  say "  round $round: launcher $t_dl s, curl | xz $t_curl s"
done
kill "$NGINX_PID" 2>/dev/null || true
wait "$NGINX_PID" 2>/dev/null || true
NGINX_PID=""
rm -rf "$HOME_DIR/.Vantorel"

# --- 5: digests -----------------------------------------------------------------------
say "digests of $HASH_MB MB: mixed against openssl sha256 then sha3-256 ($REPEATS rounds)"
cat "$DATA/hash.bin" > /dev/null
for round in $(seq "$REPEATS"); do
  t_mixed="$(timed "$TOOL" digest "$DATA/hash.bin")"
  t_pair="$(timed bash -c 'openssl dgst -sha256 "$1" && openssl dgst -sha3-256 "$1"' bash "$DATA/hash.bin")"
  add mixed "$t_mixed"; add pair "$t_pair"; add mixed_pair "$(ratio "$t_pair" "$t_mixed")"
done

# --- table ----------------------------------------------------------------------------
holds() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = (op == "<=") ? v <= t : v >= t; print ok ? "yes" : "NO" }'; }
row() { printf '| %s | %s | %s | %s | %s %s | %s |\n' "$1" "$2" "$3" "$4" "$5" "$6" "$(holds "$4" "$5" "$6")"; }
app_size="$(du -cb "$DATA"/app.stream* | tail -1 | awk '{ printf "%.0f", $1 / 1e6 }')"
big_size="$(du -m "$WORK/bigfile" | cut -f1)"
small_size="$(stat -c %s "$WORK/small" | awk '{ printf "%.1f", $1 / 1048576 }')"
rt_size="$(stat -c %s "$DATA/server/Vantorel-benchrt-17-archive.p2.l2" | awk '{ printf "%.0f", $1 / 1e6 }')"
echo
echo "Machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1); load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "benchmark session $(cat /proc/self/autogroup 2>/dev/null || echo unknown), commands at nice $NICE"
echo "Tools: $(xz --version | head -1); $(openssl version); makeself $(makeself --version | awk '{ print $NF }');" \
  "$(curl --version | head -1 | cut -d' ' -f1-2); nginx $(nginx -v 2>&1 | sed 's|.*/||'); LZMA level $LEVEL"
echo "Medians of $REPEATS rounds ($WARM_REPEATS for warm starts); a ratio is the median of the per-round ratios."
echo
echo "| Case | Launcher | Reference | Ratio | Target | Holds |"
echo "|---|---|---|---|---|---|"
row "Cold install, $APP_MB MB app ($app_size MB of LZMA) vs xz -dc" "$(med cold %.2f) s" "$(med xz %.2f) s" "$(med cold_xz)" "<=" 1.10
row "Cold install, $APP_MB MB app vs makeself --xz (checksum on)" "$(med cold %.2f) s" "$(med makeself %.2f) s" "$(med cold_ms)" "<=" 1.00
row "Warm start, $BIG_MB MB app's wrapper of $big_size MB vs 1 MB app's wrapper of $small_size MB" "$(med warm_big %.3f) s" "$(med warm_small %.3f) s" "$(med warm)" "<=" 1.10
row "Peak RSS, cold install of $APP_MB MB" "$(med rss_app %.1f) MiB" "-" "$(med rss_app %.1f)" "<=" 24
row "Peak RSS, cold install of $BIG_MB MB ($(med cold_big %.1f) s)" "$(med rss_big %.1f) MiB" "-" "$(med rss_big %.1f)" "<=" 24
row "Runtime download, $RUNTIME_MB MB runtime ($rt_size MB archive) vs curl -s URL \\| xz -dc" "$(med dl %.2f) s" "$(med curl %.2f) s" "$(med dl_curl)" "<=" 1.15
row "mixed digest of $HASH_MB MB vs openssl sha256 + sha3-256 (speed ratio)" "$(med mixed %.2f) s" "$(med pair %.2f) s" "$(med mixed_pair)" ">=" 0.90
echo
say "done in $((SECONDS - BENCH_START)) s"
