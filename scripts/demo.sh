#!/usr/bin/env bash
# Packs the sample GU and application with a jlink runtime into an offline wrapper and
# runs it twice as a throwaway user: the first run installs, the second only launches.
set -euo pipefail

BUILD="$(cd "${1:-build}" && pwd)"
SRC="$(cd "$(dirname "$0")/.." && pwd)"
PACK="$BUILD/vantorel-pack"
LAUNCHER="$BUILD/vantorel"
WORK="$BUILD/demo"
JRE="$BUILD/demo-runtime"   # cached between runs: jlink takes a while
KEY="$BUILD/demo-key"       # cached too: a 4096-bit key takes a few seconds
APP_NAME="VantorelDemo"

for tool in "$PACK" "$LAUNCHER"; do
  [ -x "$tool" ] || { echo "demo: $tool is missing; build first (make build)" >&2; exit 1; }
done
JAVA_HOME="${JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")}"
for tool in javac jar jlink; do
  [ -x "$JAVA_HOME/bin/$tool" ] || { echo "demo: $JAVA_HOME/bin/$tool is missing (a JDK is needed)" >&2; exit 1; }
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

step() { printf '\n=== %s\n' "$*"; }

step "Compiling the sample GU and application"
rm -rf "$WORK"
mkdir -p "$WORK/classes/gu" "$WORK/classes/app" "$WORK/gu" "$WORK/app"
"$JAVA_HOME/bin/javac" --release 17 -d "$WORK/classes/gu" "$SRC/examples/gu/src/demo/gu/Main.java"
"$JAVA_HOME/bin/javac" --release 17 -d "$WORK/classes/app" "$SRC/examples/app/src/demo/app/Main.java"
"$JAVA_HOME/bin/jar" --create --file "$WORK/gu/gu.jar" -C "$WORK/classes/gu" .
"$JAVA_HOME/bin/jar" --create --file "$WORK/app/app.jar" -C "$WORK/classes/app" .

if [ ! -x "$JRE/bin/java" ]; then
  step "Making a runtime with jlink (java.base; cached in $JRE)"
  rm -rf "$JRE"
  "$JAVA_HOME/bin/jlink" --add-modules java.base --strip-debug --no-man-pages --no-header-files \
    --output "$JRE"
fi
JRE_VERSION="$("$JRE/bin/java" -XshowSettings:properties -version 2>&1 | sed -n 's/^ *java.version = \([0-9]*\).*/\1/p')"

if [ ! -f "$KEY.key" ]; then
  step "Generating the signing key (cached in $KEY.key)"
  "$PACK" keygen --out "$KEY"
fi

SPLASH=()
if command -v convert >/dev/null 2>&1; then
  convert -size 400x200 xc:'#1d3557' -fill white -gravity center -pointsize 28 \
    -annotate 0 "$APP_NAME" "$WORK/splash.png" 2>/dev/null && SPLASH=(--splash "$WORK/splash.png")
fi

step "Packing the offline wrapper"
"$PACK" wrap --out "$WORK/$APP_NAME-installer" --launcher "$LAUNCHER" --key "$KEY.key" \
  --app-name "$APP_NAME" --gu "$WORK/gu" --gu-version 1 "${SPLASH[@]}" \
  --jre "$JRE" --jre-version "${JRE_VERSION:-17}" --jre-name demojre \
  --app "$WORK/app" --app-version 1 --install-type perm_user \
  --main-class demo.gu.Main --classpath gu.jar --xmx 256 --level 1
"$PACK" verify "$WORK/$APP_NAME-installer" | grep -v '^Doing PSS'

step "Running it as a throwaway user"
USER_NAME="vtdemo$$"
HOME_DIR="$(mktemp -d /tmp/vtdemo-home-XXXXXX)"
cleanup() {
  # The GU ends right after the application; userdel refuses while it still runs.
  for _ in $(seq 50); do
    $SUDO userdel "$USER_NAME" 2>/dev/null && break
    id "$USER_NAME" >/dev/null 2>&1 || break
    sleep 0.2
  done
  $SUDO rm -rf "$HOME_DIR"
}
trap cleanup EXIT
$SUDO useradd --home-dir "$HOME_DIR" --no-create-home --shell /bin/sh "$USER_NAME"
$SUDO cp "$WORK/$APP_NAME-installer" "$HOME_DIR/"
$SUDO chown -R "$USER_NAME" "$HOME_DIR"
$SUDO chmod 0755 "$HOME_DIR"

# The launcher does not wait for the GU; wait for the GU's last line (or give up).
run_once() {
  local label="$1" out="$WORK/$1.out"
  : > "$out"
  chmod 0666 "$out"
  local start=$SECONDS
  $SUDO runuser -u "$USER_NAME" -- env -i HOME="$HOME_DIR" PATH=/usr/bin:/bin \
    sh -c 'cd "$1" && exec "./$2" >>"$3" 2>&1' sh "$HOME_DIR" "$APP_NAME-installer" "$out" || {
    echo "demo: the $label run failed; its output:" >&2
    cat "$out" >&2
    return 1
  }
  local deadline=$((SECONDS + 120))
  until grep -q '\[sample GU\] application ended' "$out"; do
    if [ $SECONDS -ge $deadline ]; then
      echo "demo: the GU did not finish within 120 s; output of the $label run:" >&2
      cat "$out" >&2
      return 1
    fi
    sleep 0.2
  done
  echo "--- $label run ($((SECONDS - start)) s): what the launcher decided"
  grep -E 'No latest GU or JRE|Running without extraction|will just run|Will now run latest GU' "$out" \
    | sed 's/^+[0-9]* *//' || true
  echo "--- $label run: what the sample GU and application printed"
  grep -E '^\[sample (GU|app)\]' "$out"
}
run_once first
run_once second

step "Installed under $HOME_DIR/.Vantorel"
find "$HOME_DIR/.Vantorel" -maxdepth 2 -not -path '*/logs/*' | sed "s|^$HOME_DIR/||" | sort
