#!/usr/bin/env bash
# Download and upload throughput of the loopback FTP server against vsftpd,
# through curl, with 1 and 4 clients at once. Prints, per case, both
# throughputs and our throughput divided by vsftpd's.
#
# Usage: bench/ftp_bench.sh [BUILD_DIR]   (default: build-ftp, needs libftpfile
# and libcommon built). REPS (default 3) runs per case; the best run counts.
# CASES narrows the cases, e.g. CASES="k4 m10". FTP_BENCH_LOOPS (default 1,
# as in the agent) sets the number of event loops of our server. CLIENT=ftplib
# uses bench/ftp_bench_client.py (Python's FTP client) instead of curl for
# every case. Needs root (vsftpd's
# anonymous account runs as the user "ftp").
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build-ftp}
REPS=${REPS:-3}
CASES=${CASES:-"big m10 k4"}

if ! command -v vsftpd >/dev/null && [ ! -x /usr/sbin/vsftpd ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq vsftpd >/dev/null
fi
VSFTPD=$(command -v vsftpd || echo /usr/sbin/vsftpd)

WORK=$(mktemp -d /tmp/ftpbench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "building the benchmark server..." >&2
g++ -O2 -std=c++17 -DBOOST_LOG_DYN_LINK -DBOOST_ALL_DYN_LINK -DBOOST_BIND_GLOBAL_PLACEHOLDERS \
  -I"$SRC/common" -I"$SRC/platform" -I"$SRC/Sorvane" -I"$SRC/Sorvane/ftpfile" \
  "$SRC/bench/ftp_bench_server.cpp" -o "$WORK/ftp_bench_server" \
  "$BUILD/Sorvane/ftpfile/libftpfile.a" "$BUILD/common/libcommon.a" \
  -lboost_log_setup -lboost_log -lboost_filesystem -lboost_locale -lboost_thread \
  -lboost_date_time -lboost_chrono -lboost_system -lpthread

echo "making the files..." >&2
ROOT=$WORK/root
mkdir -p "$ROOT/dl/big" "$ROOT/dl/m10" "$ROOT/dl/k4"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$ROOT/dl/big/f0"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$WORK/m10"
for i in $(seq -w 0 99); do cp "$WORK/m10" "$ROOT/dl/m10/f$i"; done
head -c 4096 /dev/urandom > "$WORK/k4"
for i in $(seq -w 0 1999); do cp "$WORK/k4" "$ROOT/dl/k4/f$i"; done
chmod -R a+rX "$ROOT"
chmod 755 "$ROOT"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# vsftpd in the foreground on loopback, anonymous with uploads, no rate limits.
VPORT=$(free_port)
cat > "$WORK/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$VPORT
background=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_world_readable_only=NO
anon_root=$ROOT
anon_max_rate=0
max_clients=0
max_per_ip=0
pasv_enable=YES
connect_from_port_20=NO
xferlog_enable=NO
dual_log_enable=NO
seccomp_sandbox=NO
use_sendfile=YES
secure_chroot_dir=/var/run/vsftpd/empty
CONF
mkdir -p /var/run/vsftpd/empty
"$VSFTPD" "$WORK/vsftpd.conf" >"$WORK/vsftpd.log" 2>&1 &
PIDS+=($!)

"$WORK/ftp_bench_server" "$ROOT" "$WORK/port" >/dev/null 2>"$WORK/ours.log" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
OPORT=$(cat "$WORK/port")
sleep 0.5

url_base() {  # server
  if [ "$1" = ours ]; then echo "ftp://anonymous:4058126@127.0.0.1:$OPORT"; else echo "ftp://anonymous:x@127.0.0.1:$VPORT"; fi
}

# One curl config per client: every file of the set, on one control connection.
make_config() {  # server direction set client
  local base; base=$(url_base "$1")
  local cfg="$WORK/cfg-$1-$2-$3-$4"
  : > "$cfg"
  for f in "$ROOT/dl/$3"/*; do
    local name; name=$(basename "$f")
    if [ "$2" = down ]; then
      printf 'url = "%s/dl/%s/%s"\noutput = "/dev/null"\n' "$base" "$3" "$name" >> "$cfg"
    else
      printf 'upload-file = "%s"\nurl = "%s/up/%s/c%s/%s"\n' "$f" "$base" "$1" "$4" "$name" >> "$cfg"
    fi
  done
  echo "$cfg"
}

set_bytes() { du -sb --apparent-size "$ROOT/dl/$1" | cut -f1; }

run_case() {  # server direction set clients -> seconds of the best run
  local best=""
  for _ in $(seq "$REPS"); do
    rm -rf "$ROOT/up"
    mkdir -p "$ROOT/up"
    for c in $(seq 0 $(($4 - 1))); do mkdir -p "$ROOT/up/$1/c$c"; done
    chown -R ftp "$ROOT/up"
    local cfgs=()
    for c in $(seq 0 $(($4 - 1))); do cfgs+=("$(make_config "$1" "$2" "$3" "$c")"); done
    sync
    local start end
    start=$(date +%s.%N)
    local pids=()
    for c in $(seq 0 $(($4 - 1))); do
      if [ "${CLIENT:-curl}" = ftplib ]; then
        local user=anonymous pass=x
        if [ "$1" = ours ]; then pass=4058126; fi
        local port=$VPORT
        if [ "$1" = ours ]; then port=$OPORT; fi
        local remote=dl/$3
        if [ "$2" = up ]; then remote=up/$1/c$c; fi
        /usr/bin/python3 "$SRC/bench/ftp_bench_client.py" "$port" "$user" "$pass" "$2" "$ROOT/dl/$3" "$remote" &
      else
        curl -sS --disable-epsv --ftp-method nocwd -K "${cfgs[$c]}" &
      fi
      pids+=($!)
    done
    local failed=0
    for p in "${pids[@]}"; do wait "$p" || failed=1; done
    end=$(date +%s.%N)
    if [ "$failed" != 0 ]; then echo "curl failed: $1 $2 $3 $4" >&2; exit 1; fi
    local t; t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

declare -A LABEL=([big]="1 GiB file" [m10]="100 x 10 MiB" [k4]="2000 x 4 KiB")
printf '| case | direction | clients | ours MB/s | vsftpd MB/s | ratio |\n|---|---|---|---|---|---|\n'
for set in $CASES; do
  bytes=$(set_bytes "$set")
  for dir in down up; do
    for clients in 1 4; do
      total=$((bytes * clients))
      t_ours=$(run_case ours "$dir" "$set" "$clients")
      t_vs=$(run_case vsftpd "$dir" "$set" "$clients")
      mb_ours=$(echo "$total / $t_ours / 1000000" | bc -l)
      mb_vs=$(echo "$total / $t_vs / 1000000" | bc -l)
      printf '| %s | %s | %d | %.1f | %.1f | %.2f |\n' "${LABEL[$set]}" "$dir" "$clients" \
        "$mb_ours" "$mb_vs" "$(echo "$mb_ours / $mb_vs" | bc -l)"
    done
  done
done
