# Rows of bench/run for the picture cache, the batched captcha and slow
# readers; sourced by bench/run after its helpers (load, row, verdict, calc,
# start_service, stop_service, fetch_captchas, store) are defined. Each
# function adds its rows to `rows` and leaves the service running.

# captcha_floor_rows LABEL: the 1-connection GET /captcha rows of the
# service now running, against the serial floor (7 x uuidgen + 8 x insert)
# and the batched one (1 x uuidgen + 3 x insert); sets captcha_p50.
captcha_floor_rows() {
  local label=$1 serial new serial_ratio new_ratio
  serial=$(calc "7 * $uuid_ms + 8 * $insert_ms" 3)
  new=$(calc "$uuid_ms + 3 * $insert_ms" 3)
  load 1 "$secs" get "$tmp/captcha"
  captcha_p50=$p50
  serial_ratio=$(calc "$p50 / $serial")
  new_ratio=$(calc "$p50 / $new")
  row "GET /captcha, $label" 1 "serial floor: 7 x uuidgen $uuid_ms + 8 x insert $insert_ms = $serial ms" \
    "x$serial_ratio" "p50 <= 0.5 x serial floor" "$(verdict "$serial_ratio" '<=' 0.5)"
  row "GET /captcha, $label" 1 "new floor: 1 x uuidgen $uuid_ms + 3 x insert $insert_ms = $new ms" \
    "x$new_ratio" "p50 <= 1.2 x new floor" "$(verdict "$new_ratio" '<=' 1.2)"
  if [ "$label" = uuidgen ]; then
    # Where the time of the uuidgen source goes: seven processes started
    # together cost more than one (the starts are serial, the runs share cores).
    [ -n "${uuid7_ms:-}" ] || uuid7_ms=$("$build/bench/tessaly-floor-uuidgen" "$spawn_runs" 7 | field median_ms)
    local batched ratio
    batched=$(calc "$uuid7_ms + 3 * $insert_ms" 3)
    ratio=$(calc "$captcha_p50 / $batched")
    rps="" p99="" errors=0
    row "GET /captcha, $label" 1 "7 x uuidgen together $uuid7_ms + 3 x insert $insert_ms = $batched ms" \
      "x$ratio" "p50 <= 1.2 x this floor" "$(verdict "$ratio" '<=' 1.2)"
  fi
  eval "captcha_serial_${label}=$serial_ratio captcha_new_${label}=$new_ratio"
}

# warm_picture_rows: restarts the service with the cache on and loads each
# picture kind, once fetched, against nginx serving the reply's bytes as a
# static file; sets worst_warm.
warm_picture_rows() {
  local f nginx_rps ratio
  stop_service
  svc_settings='"imageCacheMiB": "64"'
  start_service images
  mkdir -p "$nginx_dir/www/jpeg"
  worst_warm=1000000
  for f in $kinds; do
    log "GET /image, cache warm: $f"
    curl -sf "$svc$(head -n 1 "$tmp/paths-$f")" -o "$nginx_dir/www/jpeg/$f.jpg" || die "GET /image for $f failed"
    # Every public name of the file, so that each is a hit from the start.
    while read -r path; do curl -sf -o /dev/null "$svc$path" || die "GET $path failed"; done <"$tmp/paths-$f"
    echo "/jpeg/$f.jpg" >"$tmp/nginx-$f"
    # One connection shows what a hit costs beyond the look-up of its public name.
    load 1 "$secs" get "$tmp/paths-$f"
    row "GET /image $f, cache warm" 1 "find by fake $fake_ms ms" "p50 - find = $(calc "$p50 - $fake_ms" 3) ms" \
      "" ""
    load "$wide" "$secs" get "$tmp/nginx-$f" "$nginx"
    nginx_rps=$rps
    row "nginx, $f reply bytes ($(stat -c %s "$nginx_dir/www/jpeg/$f.jpg") B)" "$wide" "" "" "" ""
    load "$wide" "$secs" get "$tmp/paths-$f"
    ratio=$(calc "$rps / $nginx_rps" 3)
    worst_warm=$(calc "($ratio < $worst_warm) ? $ratio : $worst_warm" 3)
    row "GET /image $f, cache warm" "$wide" "nginx $nginx_rps req/s" "x$ratio" \
      ">= 0.5 x nginx" "$(verdict "$ratio" '>=' 0.5)"
  done
  local peak
  peak=$(status_kib VmHWM)
  rps="" p50="" p99="" errors=0
  row "peak RSS, cache warm (64 MiB budget)" "$wide" "VmHWM" "$(mib "$peak") MiB" "<= 64 + 64 MiB" \
    "$(verdict "$peak" '<=' $((128 * 1024)))"
}

# internal_captcha_rows: restarts the service with internal identifiers
# and measures GET /captcha against both floors.
internal_captcha_rows() {
  stop_service
  svc_settings='"uuidSource": "internal"'
  start_service images
  log "GET /captcha, internal identifiers"
  captcha_floor_rows internal
  load "$wide" "$secs" get "$tmp/captcha"
  row "GET /captcha, internal" "$wide" "" "" "" ""
  internal_captcha_rps=$rps  # the service's top rate of making captchas
}

# slow_reader_rows: as many clients as there are transcode slots ask for a
# picture of megabytes and never read; meanwhile one connection asks for the
# smallest picture.
slow_reader_rows() {
  local slots=$((cores > 2 ? cores : 2)) stall_pid ready
  log "slow readers: $slots clients that never read"
  # Grey noise: it does not compress, so the reply outgrows the socket buffers.
  mkdir -p "$svc_dir/images/slow"
  python3 - "$svc_dir/images/slow/noise.png" <<'PY'
import os, struct, sys, zlib
w = h = 3000
rows = b"".join(b"\0" + os.urandom(w) for _ in range(h))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))
PY
  stop_service
  svc_settings=''
  start_service images
  : >"$tmp/slow-names"
  for _ in $(seq 1 20); do
    fetch_captchas 5 "$tmp/slow-ids" "$tmp/slow-names"
    store map "$tmp/slow-names" | awk '$2 == "slow/noise.png" { print "/image/" $1 }' >"$tmp/paths-slow"
    [ -s "$tmp/paths-slow" ] && break
  done
  [ -s "$tmp/paths-slow" ] || die "no public name for the slow reader's picture"
  load 1 "$secs" get "$tmp/paths-$small_kind"
  local free_p50=$p50
  python3 - 127.0.0.1 "$svc_port" "$(head -n 1 "$tmp/paths-slow")" "$slots" "$tmp/stalled" <<'PY' &
import select, socket, sys, time
host, port, path, n, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
socks = []
for _ in range(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect((host, port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: b\r\n\r\n" % path).encode())
    socks.append(s)
for s in socks:  # each is being sent its reply, and reads none of it
    select.select([s], [], [], 60)
open(ready, "w").close()
time.sleep(3600)
PY
  stall_pid=$!
  for _ in $(seq 1 1200); do [ -e "$tmp/stalled" ] && break; sleep 0.05; done
  [ -e "$tmp/stalled" ] || die "the slow readers were not all answered within 60 s"
  load 1 "$secs" get "$tmp/paths-$small_kind"
  row "GET /image $small_kind, $slots clients never reading a $(stat -c %s "$svc_dir/images/slow/noise.png")-byte picture" 1 \
    "no slow readers: $free_p50 ms" "p50 $p50 ms" "answered, p50 <= 1000 ms" \
    "$( ((errors == 0)) && verdict "$p50" '<=' 1000 || echo MISS)"
  kill "$stall_pid" 2>/dev/null || true
  wait "$stall_pid" 2>/dev/null || true
  rm -rf "$svc_dir/images/slow"
  svc_settings='"imageCacheMiB": "0"'
}

# sweep_rows FILLED: tops the store up from FILLED to $sweep_store captchas,
# then measures the expiry sweep there (tessaly-bench-sweep): a pass over the
# whole store with nothing expired, the removal of $sweep_expired expired
# captchas by the queue and by the pass over the store, and a find by "id"
# on the requests' connection meanwhile against the same find idle; sets
# sweep_queue_rate, sweep_p50_ratio and sweep_p99_ratio.
sweep_rows() {
  local more=$(($sweep_store - $1)) loaders=$((cores < 2 ? 2 : cores > 8 ? 8 : cores)) out kind rate
  if ((more > 0)); then
    log "storing $more captchas for the sweep with $loaders loaders"
    out=$(store fill "$more" "$loaders")
    log "$out"
    rps=$(field per_second <<<"$out") p50="" p99="" errors=0
    row "storing $more captchas for the sweep" "$loaders loaders" "" "$(field seconds <<<"$out") s" "" ""
  fi
  log "the expiry sweep at $sweep_store stored captchas"
  out=$("$build/bench/tessaly-bench-sweep" "$db_addr" "$db_name" "$sweep_expired") ||
    die "the sweep benchmark failed"
  log "$(tr '\n' ' ' <<<"$out")"
  rps="" p50="" p99="" errors=0
  local clean
  clean=$(field backlog_clean_seconds <<<"$out")
  # A pass that reads every document once a day may hold the database for
  # at most a tenth of the day.
  row "sweep: pass over the whole store, $sweep_store captchas, none expired" 1 \
    "daily; the sweep's socket limit 1800 s" "$clean s" "<= 8640 s (a tenth of its period)" \
    "$(verdict "$clean" '<=' 8640)"
  # The queue removes what the service makes: it has to keep up with the
  # service's own top rate of making captchas, the faster of GET /captcha
  # with each identifier source above (none with --sweep-only). The pass
  # over the whole store only takes leftovers.
  local target="" pass="" top=${captcha_rps:-}
  if [ -n "${internal_captcha_rps:-}" ] && [ -n "$top" ]; then
    top=$(calc "($internal_captcha_rps > $top) ? $internal_captcha_rps : $top" 0)
  fi
  if [ -n "$top" ]; then
    target=">= $top captchas/s (GET /captcha at $wide connections: $captcha_rps, internal identifiers ${internal_captcha_rps:-not measured})"
    pass=$(verdict "$(field queue_captchas_per_second <<<"$out")" '>=' "$top")
  fi
  sweep_queue_rate=$(field queue_captchas_per_second <<<"$out")
  row "sweep: $sweep_expired expired among $sweep_store captchas, by the queue (equality deletes by captcha, $(field writers <<<"$out") writers per collection)" 1 \
    "$(field queue_seconds <<<"$out") s" "$sweep_queue_rate captchas/s" "$target" "$pass"
  row "sweep: $sweep_expired expired among $sweep_store captchas, by the pass over the whole store" 1 \
    "$(field backlog_seconds <<<"$out") s" "$(field backlog_captchas_per_second <<<"$out") captchas/s" "" ""
  # Not stalled: the requests' look-ups keep their median and none waits a second.
  local idle_p50 idle_p99 slowest
  idle_p50=$(field idle_p50_ms <<<"$out") idle_p99=$(field idle_p99_ms <<<"$out")
  slowest=$(field sweeping_max_ms <<<"$out")
  p50=$(field sweeping_p50_ms <<<"$out") p99=$(field sweeping_p99_ms <<<"$out")
  sweep_p50_ratio=$(calc "$p50 / $idle_p50") sweep_p99_ratio=$(calc "$p99 / $idle_p99")
  local ok=MISS
  if [ "$(verdict "$sweep_p50_ratio" '<=' 1.5)" = PASS ] && [ "$(verdict "$slowest" '<' 1000)" = PASS ]; then ok=PASS; fi
  row "find by id while the sweep runs ($(field sweeping_finds <<<"$out") finds)" 1 \
    "idle: p50 $idle_p50 ms, p99 $idle_p99 ms" "p50 x$sweep_p50_ratio, p99 x$sweep_p99_ratio, max $slowest ms" \
    "p50 <= 1.5 x idle, max < 1000 ms" "$ok"
}
