# Rows of bench/run for whole visitor sessions; sourced by bench/run after its
# helpers (row, verdict, calc, field, start_service, stop_service, free_port)
# are defined. session_rows adds its rows to `rows` and leaves no service running.

# cpu_ticks PID...: user + system clock ticks of the processes, summed.
cpu_ticks() {
  local pid total=0 stat
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    # Fields after the command's closing parenthesis: utime is the 12th, stime the 13th.
    stat=${stat##*) }
    total=$((total + $(awk '{ print $12 + $13 }' <<<"$stat")))
  done
  echo "$total"
}
# The bundled database's processes: its supervisor (which speaks the
# MongoDB protocol) and PostgreSQL's, every one of them under it.
db_server_pid() { cat "$tmp/ferretdb.pid"; }
postgres_pids() {
  local parent=$1 child
  for child in $(ps -o pid= --ppid "$parent" 2>/dev/null); do
    echo "$child"
    postgres_pids "$child"
  done
}
# store_op_counts ADMIN_PORT: "INSERTS FINDS DELETES" the service has timed so far.
store_op_counts() {
  local metrics op out=""
  metrics=$(curl -sf "http://127.0.0.1:$1/metrics") || die "no metrics on port $1"
  for op in insert find delete; do
    out+="$(awk -v key="tessaly_store_operation_duration_seconds_count{operation=\"$op\"}" \
      '$1 == key { printf "%d", $2 }' <<<"$metrics") "
  done
  echo "$out"
}

# session_run VISITORS KIND [SECRET]: one closed-loop run of `secs` seconds,
# KIND "visit" (against the service) or "floor" (its store operations alone,
# $floor_ops); sets sessions_ps, steps (per-step p50/p99 text), errors and
# the CPU milliseconds per session of the service, the database server and
# PostgreSQL.
session_run() {
  local visitors=$1 kind=$2 secret=${3:-} db pgs svc_before db_before pg_before out sessions seconds tick
  db=$(db_server_pid)
  pgs=$(postgres_pids "$db")
  svc_before=$([ "$kind" = visit ] && cpu_ticks "$svc_pid" || echo 0)
  db_before=$(cpu_ticks "$db")
  # shellcheck disable=SC2086
  pg_before=$(cpu_ticks $pgs)
  if [ "$kind" = visit ]; then
    out=$("$build/bench/tessaly-bench-session" visit 127.0.0.1 "$svc_port" "$visitors" "$secs" $secret)
  else
    # shellcheck disable=SC2086
    out=$("$build/bench/tessaly-bench-session" floor "$db_addr" "$db_name" "$visitors" "$secs" $floor_ops 2>/dev/null)
  fi
  sessions=$(field sessions <<<"$out")
  seconds=$(field seconds <<<"$out")
  errors=$(field errors <<<"$out")
  sessions_ps=$(calc "$sessions / $seconds" 1)
  tick=$(getconf CLK_TCK)
  local per=$((sessions > 0 ? sessions : 1))
  # shellcheck disable=SC2086
  cpu_svc=$([ "$kind" = visit ] && calc "($(cpu_ticks "$svc_pid") - $svc_before) * 1000 / $tick / $per" 2 || echo 0)
  cpu_db=$(calc "($(cpu_ticks "$db") - $db_before) * 1000 / $tick / $per" 2)
  # shellcheck disable=SC2086
  cpu_pg=$(calc "($(cpu_ticks $pgs) - $pg_before) * 1000 / $tick / $per" 2)
  steps=""
  local step
  for step in captcha pictures answer verify; do
    local p50v p99v
    p50v=$(field "${step}_p50" <<<"$out")
    p99v=$(field "${step}_p99" <<<"$out")
    if [ -n "$p50v" ]; then steps+="$step $p50v/$p99v; "; fi
  done
}

# session_config LABEL SETTINGS SECRET TARGET: the service started with
# SETTINGS (and the admin listener, to count its store operations) and
# loaded at 1, 2 x cores and 8 x cores visitors; then the store floor of
# the same operations per session at each of those counts. The row of the
# best count gets the verdict "sessions/s >= TARGET x floor". Sets
# session_best_ratio.
session_config() {
  local label=$1 settings=$2 secret=$3 target=$4 admin c before after best_c="" best_ps=0
  local -A ps cpu stepsof errs
  admin=$(free_port)
  stop_service
  svc_settings=$settings
  start_service images "$admin"
  "$build/bench/tessaly-bench-session" visit 127.0.0.1 "$svc_port" "$cores" 1 $secret >/dev/null  # warm-up
  before=$(store_op_counts "$admin")
  local total_sessions=0
  for c in 1 "$wide" $((8 * cores)); do
    log "sessions, $label: $c visitors"
    session_run "$c" visit "$secret"
    ps[$c]=$sessions_ps
    stepsof[$c]=$steps
    errs[$c]=$errors
    cpu[$c]="service $cpu_svc + database server $cpu_db + PostgreSQL $cpu_pg ms"
    total_sessions=$(calc "$total_sessions + $sessions_ps * $secs" 0)
    if [ "$(verdict "$sessions_ps" '>' "$best_ps")" = PASS ]; then best_ps=$sessions_ps best_c=$c; fi
  done
  after=$(store_op_counts "$admin")
  # The operations one session made, from the service's own counts.
  local i=0 ops=() b a
  read -ra b <<<"$before"
  read -ra a <<<"$after"
  for i in 0 1 2; do ops+=("$(calc "(${a[$i]} - ${b[$i]}) / ($total_sessions > 0 ? $total_sessions : 1)" 0)"); done
  floor_ops="${ops[*]}"
  stop_service
  local floor_ps_best=0
  declare -A floor_ps
  for c in 1 "$wide" $((8 * cores)); do
    log "sessions, $label floor ($floor_ops inserts/finds/deletes): $c visitors"
    session_run "$c" floor
    floor_ps[$c]=$sessions_ps
    if [ "$(verdict "$sessions_ps" '>' "$floor_ps_best")" = PASS ]; then floor_ps_best=$sessions_ps; fi
    rps=$sessions_ps p50="" p99="" errors=$errors
    row "sessions, store floor of $label" "$c" "$floor_ops inserts/finds/deletes a session" \
      "database server $cpu_db + PostgreSQL $cpu_pg ms CPU/session" "" ""
  done
  for c in 1 "$wide" $((8 * cores)); do
    local ratio
    ratio=$(calc "${ps[$c]} / (${floor_ps[$c]} > 0 ? ${floor_ps[$c]} : 1)")
    rps=${ps[$c]} p50="" p99="" errors=${errs[$c]}
    if [ "$c" = "$best_c" ]; then
      session_best_ratio=$(calc "$best_ps / ($floor_ps_best > 0 ? $floor_ps_best : 1)")
      session_best_ps=$best_ps
      row "sessions, $label (best)" "$c" "p50/p99 ms: ${stepsof[$c]}CPU/session: ${cpu[$c]}" \
        "x$session_best_ratio of best floor $floor_ps_best/s" ">= $target x floor" \
        "$(verdict "$session_best_ratio" '>=' "$target")"
    else
      row "sessions, $label" "$c" "p50/p99 ms: ${stepsof[$c]}CPU/session: ${cpu[$c]}" \
        "x$ratio of floor ${floor_ps[$c]}/s" "" ""
    fi
  done
}

# session_rows TAG: the session rows for the default settings (internal
# identifiers) and the recommended ones with and without the site's
# verification; TAG names the store size in the labels. Sets
# session_default_ratio and session_recommended_ratio. Without a TAG also
# the recommended settings without perturbation, the ratio of the two, and
# with pictureMaxSide 320 (session_perturb_cost, session_tile_ratio).
session_rows() {
  local tag=$1 secret=bench-site-secret recommended
  recommended='"uuidSource": "internal", "answerOnce": "true", "captchaLifetime": "10m", "perturbPictures": "true"'
  session_config "default settings, internal identifiers$tag" '"uuidSource": "internal"' "" 0.8
  session_default_ratio=$session_best_ratio
  session_config "recommended settings without /verify$tag" "$recommended" "" 0.7
  local perturbed_ps=$session_best_ps
  session_config "recommended settings with /verify$tag" "$recommended, \"siteSecret\": \"$secret\"" \
    "$secret" 0.7
  session_recommended_ratio=$session_best_ratio
  [ -z "$tag" ] || return 0
  # What the perturbation costs a whole session, and what serving pictures
  # at tile size gives back, on the same pictures (photos and large PNGs).
  local plain_ps ratio
  session_config "recommended settings without /verify or perturbation" \
    "${recommended/\"perturbPictures\": \"true\"/\"perturbPictures\": \"\"}" "" 0.7
  plain_ps=$session_best_ps
  ratio=$(calc "$perturbed_ps / ($plain_ps > 0 ? $plain_ps : 1)")
  rps=$perturbed_ps p50="" p99="" errors=0
  row "sessions, recommended settings without /verify, with perturbation against without" "best" \
    "without perturbation $plain_ps sessions/s" "x$ratio" ">= 0.5 x without" \
    "$(verdict "$ratio" '>=' 0.5)"
  session_config "recommended settings without /verify, pictureMaxSide 320" \
    "$recommended, \"pictureMaxSide\": \"320\"" "" 0.7
  session_tile_ratio=$session_best_ratio session_perturb_cost=$ratio
}
