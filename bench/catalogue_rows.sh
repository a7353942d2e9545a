# Rows of bench/run for a large catalogue; sourced by bench/run after its
# helpers (load, row, calc, verdict, status_kib, stop_service) are defined.

# catalogue_service FOLDER EXTRA: starts the service on FOLDER with the
# catalogue settings (balanced draws, reloads, in-process identifiers) and
# EXTRA members; sets start_ms, from the launch to the port answering, and
# start_rss_kib.
catalogue_service() {
  local t0
  printf '{"serverIP": "127.0.0.1", "serverPort": "%s", "imgsFolder": "%s", "uuidSource": "internal", "balancedDraw": "true", "picturesPerCaptcha": "9", "datasetReload": "1h"%s}\n' \
    "$svc_port" "$1" "${2:+, $2}" >"$svc_dir/serverConfig.json"
  : >"$svc_dir/stdout.log"
  t0=$(date +%s%N)
  (cd "$svc_dir" && exec "$build/tessaly" >stdout.log 2>stderr.log) &
  svc_pid=$!
  for _ in $(seq 1 3000); do
    answers_at "$svc_port" && break
    kill -0 "$svc_pid" 2>/dev/null || { tail -n 20 "$svc_dir"/*.log >&2; die "the service exited at start-up"; }
    sleep 0.01
  done
  answers_at "$svc_port" || die "the service did not answer within 30 s"
  start_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  start_rss_kib=$(status_kib VmRSS)
}

# reload_ms FOLDER: adds a picture to FOLDER, asks for a reading (SIGHUP)
# and times it until the service logs the new catalogue.
reload_ms() {
  local before t0
  before=$(grep -c "dataset reloaded" "$svc_dir/stdout.log" || true)
  touch "$1/cat0/added-$RANDOM$RANDOM.jpg"
  t0=$(date +%s%N)
  kill -HUP "$svc_pid"
  for _ in $(seq 1 3000); do
    [ "$(grep -c "dataset reloaded" "$svc_dir/stdout.log" || true)" -gt "$before" ] && break
    sleep 0.01
  done
  echo $(( ($(date +%s%N) - t0) / 1000000 ))
}

# catalogue_rows N: N empty picture files (reading does not open them) in
# ten categories, one of them the question's, against the 65-picture demo
# folder: start-up to the port answering, resident memory, a reading
# again on SIGHUP, and GET /captcha at 1 and 2x cores connections, each
# without and with pictureExposure (whose 1,000 showings a picture do not
# run out within the loads).
catalogue_rows() {
  local n=$1 per=$(($1 / 10)) big=$tmp/catalogue c exposure label small_start small_rss
  local small_p50 small_p99 reload ratio per_picture
  log "catalogue: writing $n picture files"
  mkdir -p "$big/leopard"
  (cd "$big/leopard" && seq -f 'p%07g.jpg' 1 "$per" | xargs touch)
  for c in $(seq 0 8); do
    mkdir -p "$big/cat$c"
    (cd "$big/cat$c" && seq -f "c${c}-%07g.jpg" 1 "$per" | xargs touch)
  done
  "$build/tessaly-imagegen" "$tmp/demo" --demo >/dev/null
  stop_service
  # The demo folder without the bound: with it, its ten pictures a side
  # would run out within the load.
  log "catalogue: the demo folder"
  catalogue_service "$tmp/demo" ""
  small_start=$start_ms small_rss=$start_rss_kib
  load 1 "$secs" get "$tmp/captcha"
  small_p50=$p50 small_p99=$p99
  stop_service
  for exposure in "" '"pictureExposure": "1000"'; do
    label=${exposure:+, pictureExposure 1000}
    log "catalogue: $n pictures$label"
    catalogue_service "$big" "$exposure"
    rps="" p50="" p99="" errors=0
    row "catalogue of $n pictures$label: start-up to the port answering (ms)" 1 \
      "demo folder $small_start ms" "$start_ms ms" "< 1000 ms" "$(verdict "$start_ms" '<' 1000)"
    per_picture=$(calc "($start_rss_kib - $small_rss) * 1024 / $n" 0)
    row "catalogue of $n pictures$label: resident memory after start-up (MiB)" 1 \
      "demo folder $(mib "$small_rss") MiB" "$(mib "$start_rss_kib") MiB, $per_picture bytes a picture" \
      "< 48 bytes a picture" "$(verdict "$per_picture" '<' 48)"
    reload=$(reload_ms "$big")
    row "catalogue of $n pictures$label: a reading on SIGHUP, one picture added (ms)" 1 \
      "" "$reload ms" "< 1000 ms" "$(verdict "$reload" '<' 1000)"
    load 1 "$secs" get "$tmp/captcha"
    ratio=$(calc "$p50 / $small_p50")
    row "GET /captcha, catalogue of $n pictures$label" 1 \
      "demo folder p50 $small_p50 p99 $small_p99 ms" "x$ratio" "p50 <= 1.2 x demo folder" \
      "$(verdict "$ratio" '<=' 1.2)"
    load "$wide" "$secs" get "$tmp/captcha"
    row "GET /captcha, catalogue of $n pictures$label" "$wide" "" "" "" ""
    rps="" p50="" p99="" errors=0
    row "catalogue of $n pictures$label: resident memory after the loads (MiB)" 1 \
      "" "$(mib "$(status_kib VmRSS)") MiB" "" ""
    stop_service
  done
}
