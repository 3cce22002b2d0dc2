#!/usr/bin/env bash
# Download and upload throughput of the loopback FTP server against vsftpd,
# with Python's ftplib and lftp (curl only for the single-file case), 1 and 4
# clients at once, and the plain one-thread copy of the same bytes over
# loopback TCP (socat) as the limit of one thread.
#
# Usage: bench/ftp_bench.sh [BUILD_DIR]   (default: build, needs libftpfile
# and libcommon built). Needs root (vsftpd's anonymous account runs as the
# user "ftp"), vsftpd and socat (installed by hand: apt-get install vsftpd
# socat). REPS (default 5) runs per case, alternating which server goes
# first; each row gives the median (min-max) of ours/vsftpd over the runs.
# CASES narrows the sets (big m10 k4), CLIENTS the programs (ftplib lftp
# curl). FTP_BENCH_LOOPS sets our server's session loops (default as in the
# agent, min(4, cores)); FTP_BENCH_SENDFILE=0 forces read-and-send downloads.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build}
REPS=${REPS:-5}
CASES=${CASES:-"big m10 k4"}
CLIENTS=${CLIENTS:-"ftplib lftp curl"}
VSFTPD=$(command -v vsftpd || echo /usr/sbin/vsftpd)
for tool in "$VSFTPD" socat lftp curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install vsftpd socat lftp curl)" >&2; exit 1; }
done

WORK=$(mktemp -d /dev/shm/ftpbench.XXXXXX)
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

# The files live in memory (/dev/shm), so the disk does not set the pace.
echo "making the files..." >&2
ROOT=$WORK/root
mkdir -p "$ROOT/dl/big" "$ROOT/dl/m10" "$ROOT/dl/k4" "$WORK/sink"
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

port_of() { if [ "$1" = ours ]; then echo "$OPORT"; else echo "$VPORT"; fi; }
pass_of() { if [ "$1" = ours ]; then echo 4058126; else echo x; fi; }

# One client moving the whole set over one control connection.
client() {  # program server direction set clientno
  local port pass remote
  port=$(port_of "$2"); pass=$(pass_of "$2")
  remote=dl/$4
  if [ "$3" = up ]; then remote=up/$2/c$5; fi
  case "$1" in
    ftplib)
      /usr/bin/python3 "$SRC/bench/ftp_bench_client.py" "$port" anonymous "$pass" "$3" "$ROOT/dl/$4" "$remote" ;;
    lftp)
      local open="set ftp:passive-mode on; set ftp:prefer-epsv no; set ftp:ssl-allow no; set net:max-retries 1;"
      open+=" set cmd:fail-exit yes; open -u anonymous,$pass 127.0.0.1:$port"
      if [ "$3" = down ]; then
        lftp -c "$open; cd $remote; cat $(cd "$ROOT/dl/$4" && echo *) > /dev/null"
      else
        lftp -c "$open; cd $remote; mput $ROOT/dl/$4/*" >/dev/null
      fi ;;
    curl)
      local url="ftp://anonymous:$pass@127.0.0.1:$port/$remote/f0"
      if [ "$3" = down ]; then
        curl -sS --disable-epsv -o /dev/null "$url"
      else
        curl -sS --disable-epsv -T "$ROOT/dl/$4/f0" "$url"
      fi ;;
  esac
}

set_bytes() { du -sb --apparent-size "$ROOT/dl/$1" | cut -f1; }

seconds_of() {  # command... -> wall seconds
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

run_clients() {  # program server direction set clients
  rm -rf "$ROOT/up/$2"
  for c in $(seq 0 $(($5 - 1))); do mkdir -p "$ROOT/up/$2/c$c"; done
  chown -R ftp "$ROOT/up"
  local pids=() failed=0
  for c in $(seq 0 $(($5 - 1))); do client "$1" "$2" "$3" "$4" "$c" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  if [ "$failed" != 0 ]; then echo "client failed: $*" >&2; exit 1; fi
}

# The same bytes through one socat copy over loopback TCP: what one thread
# that only copies can move. Prints the seconds of the copy alone.
copy_once() {  # set clients
  local port; port=$(free_port)
  socat -u -b 1048576 TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr OPEN:/dev/null &
  local listener=$!
  sleep 0.2
  local files; files=$(find "$ROOT/dl/$1" -type f | sort)
  local start end
  start=$(date +%s.%N)
  for _ in $(seq "$2"); do echo "$files" | xargs cat; done | socat -u -b 1048576 STDIN TCP:127.0.0.1:"$port"
  wait "$listener"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
minmax() { sort -g | awk 'NR==1{lo=$1} {hi=$1} END {printf "%.2f-%.2f", lo, hi}'; }

mkdir -p "$ROOT/up"
declare -A LABEL=([big]="1 GiB" [m10]="100 x 10 MiB" [k4]="2000 x 4 KiB")
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
printf '| case | client | direction | clients | ours MB/s | vsftpd MB/s | copy limit MB/s | ours/vsftpd median (min-max) |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for set in $CASES; do
  bytes=$(set_bytes "$set")
  for clients in 1 4; do
    total=$((bytes * clients))
    copies=()
    for _ in 1 2 3; do copies+=("$(copy_once "$set" "$clients")"); done
    copy_mb=$(printf '%s\n' "${copies[@]}" | median | awk -v b="$total" '{printf "%.0f", b / $1 / 1e6}')
    for program in $CLIENTS; do
      # curl 7.88 waits up to 1 s before connecting when PASV's reply comes
      # within the same call (fixed in curl 8.4.0), a race that either server
      # may lose on any file: its multi-file figures measure that wait.
      if [ "$program" = curl ] && [ "$set" != big ]; then continue; fi
      for dir in down up; do
        ours=() theirs=() ratios=()
        for rep in $(seq "$REPS"); do
          if [ $((rep % 2)) = 1 ]; then order="ours vsftpd"; else order="vsftpd ours"; fi
          for server in $order; do
            t=$(seconds_of run_clients "$program" "$server" "$dir" "$set" "$clients")
            mb=$(echo "$total / $t / 1000000" | bc -l)
            if [ "$server" = ours ]; then o=$mb; else v=$mb; fi
          done
          ours+=("$o"); theirs+=("$v"); ratios+=("$(echo "$o / $v" | bc -l)")
        done
        printf '| %s | %s | %s | %d | %.0f | %.0f | %s | %.2f (%s) |\n' "${LABEL[$set]}" "$program" "$dir" \
          "$clients" "$(printf '%s\n' "${ours[@]}" | median)" "$(printf '%s\n' "${theirs[@]}" | median)" \
          "$copy_mb" "$(printf '%s\n' "${ratios[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | minmax)"
      done
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
