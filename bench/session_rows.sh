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
# store_trips ADMIN_PORT: "INSERTS FINDS DELETES WAITS", the round trips the
# service has sent to the database so far by kind, and those its requests
# waited for one after another.
store_trips() {
  local metrics op out=""
  metrics=$(curl -sf "http://127.0.0.1:$1/metrics") || die "no metrics on port $1"
  for op in insert find delete; do
    out+="$(awk -v key="tessaly_store_round_trips_total{operation=\"$op\"}" \
      '$1 == key { printf "%d", $2 }' <<<"$metrics") "
  done
  out+=$(awk '$1 == "tessaly_store_round_trip_waits_total" { printf "%d", $2 }' <<<"$metrics")
  echo "$out"
}
# trips_between BEFORE AFTER: "N/W", the round trips and waits from one
# store_trips reading to a later one.
trips_between() {
  local b a
  read -ra b <<<"$1"
  read -ra a <<<"$2"
  echo "$((a[0] + a[1] + a[2] - b[0] - b[1] - b[2]))/$((a[3] - b[3]))"
}
# session_trips ADMIN_PORT SECRET RIGHT: one visit made step by step, the
# service's round trips read from its metrics after each step; sets
# trips_of[STEP] to "N/W" (round trips / of them waited for in turn, summed
# over the step's requests). The answer selects nothing, as the load's
# visitors do (a captcha that this answer would pass is skipped), or with
# RIGHT=1 the right pictures, found from the store.
declare -A trips_of
session_trips() {
  local admin=$1 secret=$2 right=$3 body id names selection name reply t0 t1 k
  trips_of=()
  for _ in 1 2 3 4 5 6 7 8; do
    t0=$(store_trips "$admin")
    body=$(curl -sf "$svc/captcha") || die "GET /captcha failed"
    t1=$(store_trips "$admin")
    trips_of[captcha]=$(trips_between "$t0" "$t1")
    id=$(sed -n 's/^{"id":"\([^"]*\)".*/\1/p' <<<"$body")
    names=$(grep -o '"[^"]*\.png"' <<<"$body" | tr -d '"')
    t0=$t1
    for name in $names; do curl -sf -o /dev/null "$svc/image/$name" || die "GET /image failed"; done
    t1=$(store_trips "$admin")
    trips_of[pictures]=$(trips_between "$t0" "$t1")
    selection=""
    if ((right)); then
      printf '%s\n' $names >"$tmp/trip-names"
      selection=$(store map "$tmp/trip-names" | awk '{ printf "%s%d", (NR > 1 ? "," : ""), ($2 ~ /^leopard\//) }')
    else
      for name in $names; do selection+="${selection:+,}0"; done
    fi
    t0=$t1
    reply=$(curl -sf --data "{\"captchaid\":\"$id\",\"selection\":[$selection]}" "$svc/answer") ||
      die "POST /answer failed"
    t1=$(store_trips "$admin")
    trips_of[answer]=$(trips_between "$t0" "$t1")
    if [ -n "$secret" ]; then
      t0=$t1
      curl -sf -o /dev/null --data "{\"captchaid\":\"$id\",\"secret\":\"$secret\"}" "$svc/verify" ||
        die "POST /verify failed"
      t1=$(store_trips "$admin")
      trips_of[verify]=$(trips_between "$t0" "$t1")
    fi
    k=false
    ((right)) && k=true
    [ "$reply" = "$k" ] && return 0
  done
  die "no captcha answered $([ "$right" = 1 ] && echo right || echo wrong) in 8 tries"
}
# trips_text: "captcha N/W, pictures N/W, ..." of trips_of.
trips_text() {
  local step out=""
  for step in captcha pictures answer verify; do
    if [ -n "${trips_of[$step]:-}" ]; then out+="${out:+, }$step ${trips_of[$step]}"; fi
  done
  echo "$out"
}
# request_times_text BEFORE AFTER: from two scrapes of the service's
# metrics (files), each route's mean time per request that waited for a
# handler thread and that its handler ran, and each store operation's mean,
# in ms: "GetCaptcha wait 0.05 + handler 1.20; ...; store insert 0.90, find 0.50".
request_times_text() {
  awk '
    function key(line) { sub(/ [^ ]*$/, "", line); return line }
    FNR == 1 { file++ }
    /^tessaly_(http_request_duration_seconds_(sum|count)|http_handler_wait_seconds_total|store_operation_duration_seconds_(sum|count))\{/ {
      v[file, key($0)] = $NF; keys[key($0)] = 1
    }
    function d(k) { return v[2, k] - v[1, k] }
    END {
      n = split("GetCaptcha GetImage AnswerCaptcha VerifyCaptcha", routes, " ")
      out = ""
      for (i = 1; i <= n; i++) {
        r = "{route=\"" routes[i] "\"}"
        c = d("tessaly_http_request_duration_seconds_count" r)
        if (c <= 0) continue
        out = out sprintf("%s%s wait %.2f + handler %.2f", out == "" ? "" : "; ", routes[i],
                          1000 * d("tessaly_http_handler_wait_seconds_total" r) / c,
                          1000 * d("tessaly_http_request_duration_seconds_sum" r) / c)
      }
      n = split("insert find delete", ops, " ")
      store = ""
      for (i = 1; i <= n; i++) {
        o = "{operation=\"" ops[i] "\"}"
        c = d("tessaly_store_operation_duration_seconds_count" o)
        if (c <= 0) continue
        store = store sprintf("%s%s %.2f", store == "" ? "" : ", ", ops[i],
                              1000 * d("tessaly_store_operation_duration_seconds_sum" o) / c)
      }
      print out "; store " store
    }' "$1" "$2"
}

# Rows whose sessions came out above their floor; bench/run fails on any.
floor_beaten=()

# session_run VISITORS KIND [SECRET]: one closed-loop run of `secs` seconds,
# KIND "visit" (against the service) or "floor" (its store operations alone,
# for the settings $floor_settings); sets sessions_ps, steps (per-step
# p50/p99 text), means (per-step mean text), errors, for a visit with an
# $admin port times (request_times_text of the run), the CPU
# milliseconds per session of the load's own process (cpu_load), of the service,
# the database server and PostgreSQL, and for the floor floor_trips (its
# round trips per step, as trips_of has them).
session_run() {
  local visitors=$1 kind=$2 secret=${3:-} db pgs svc_before db_before pg_before out sessions seconds tick
  db=$(db_server_pid)
  pgs=$(postgres_pids "$db")
  svc_before=$([ "$kind" = visit ] && cpu_ticks "$svc_pid" || echo 0)
  db_before=$(cpu_ticks "$db")
  # shellcheck disable=SC2086
  pg_before=$(cpu_ticks $pgs)
  if [ "$kind" = visit ]; then
    times=""
    [ -z "${admin:-}" ] || curl -sf "http://127.0.0.1:$admin/metrics" >"$tmp/scrape-before" || true
    out=$("$build/bench/tessaly-bench-session" visit 127.0.0.1 "$svc_port" "$visitors" "$secs" $secret)
    if [ -n "${admin:-}" ] && curl -sf "http://127.0.0.1:$admin/metrics" >"$tmp/scrape-after"; then
      times=$(request_times_text "$tmp/scrape-before" "$tmp/scrape-after")
    fi
  else
    # shellcheck disable=SC2086
    out=$("$build/bench/tessaly-bench-session" floor "$db_addr" "${db_name}floor" "$visitors" "$secs" \
      "$floor_settings" 2>/dev/null)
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
  # The load's own process: the visitors' HTTP clients, or the floor's driver calls.
  cpu_load=$(calc "$(field cpu_ms <<<"$out") / $per" 2)
  steps="" means=""
  local step
  for step in captcha pictures answer verify; do
    local p50v p99v
    p50v=$(field "${step}_p50" <<<"$out")
    p99v=$(field "${step}_p99" <<<"$out")
    if [ -n "$p50v" ]; then steps+="$step $p50v/$p99v; "; fi
    p50v=$(field "${step}_mean" <<<"$out")
    if [ -n "$p50v" ]; then means+="${means:+, }$step $p50v"; fi
  done
  if [ "$kind" = floor ]; then
    floor_trips=""
    for step in captcha pictures answer verify; do
      if [ -n "$(field "${step}_trips" <<<"$out")" ]; then
        floor_trips+="${floor_trips:+, }$step $(field "${step}_trips" <<<"$out")/$(field "${step}_waits" <<<"$out")"
      fi
    done
  fi
}

# session_config LABEL SETTINGS SECRET TARGET FLOOR: the service started
# with SETTINGS (and the admin listener, to count its store round trips)
# and loaded at 1, 2 x cores and 8 x cores visitors; then the store floor
# of the same session's operations (FLOOR names the settings to
# tessaly-bench-session floor) at each of those counts. The floor must make
# the round trips the service makes at every step, or the run stops; a row
# above its floor is noted in floor_beaten. The row of the best count gets
# the verdict "sessions/s >= TARGET x floor". Sets session_best_ratio.
session_config() {
  local label=$1 settings=$2 secret=$3 target=$4 admin c best_c="" best_ps=0
  local svc_trips right_trips try previous=""
  local -A ps cpu stepsof errs timesof meansof
  floor_settings=$5
  admin=$(free_port)
  stop_service
  svc_settings=$settings
  start_service images "$admin"
  "$build/bench/tessaly-bench-session" visit 127.0.0.1 "$svc_port" "$cores" 1 $secret >/dev/null  # warm-up
  # Two probes that agree, so that no background work (the start-up sweep) is counted in.
  for try in 1 2 3 4; do
    session_trips "$admin" "$secret" 0
    svc_trips=$(trips_text)
    [ "$svc_trips" = "$previous" ] && break
    previous=$svc_trips
  done
  session_trips "$admin" "$secret" 1
  right_trips=$(trips_text)
  for c in 1 "$wide" $((8 * cores)); do
    log "sessions, $label: $c visitors"
    session_run "$c" visit "$secret"
    ps[$c]=$sessions_ps
    stepsof[$c]=$steps
    timesof[$c]=$times
    meansof[$c]=$means
    errs[$c]=$errors
    cpu[$c]="service $cpu_svc + database server $cpu_db + PostgreSQL $cpu_pg ms (visitors $cpu_load ms)"
    if [ "$(verdict "$sessions_ps" '>' "$best_ps")" = PASS ]; then best_ps=$sessions_ps best_c=$c; fi
  done
  stop_service
  local floor_ps_best=0
  declare -A floor_ps
  for c in 1 "$wide" $((8 * cores)); do
    log "sessions, $label floor ($floor_settings): $c visitors"
    session_run "$c" floor
    [ "$floor_trips" = "$svc_trips" ] ||
      die "the floor of $label sends $floor_trips round trips (sent/waited in turn) where the service sends $svc_trips"
    floor_ps[$c]=$sessions_ps
    if [ "$(verdict "$sessions_ps" '>' "$floor_ps_best")" = PASS ]; then floor_ps_best=$sessions_ps; fi
    rps=$sessions_ps p50="" p99="" errors=$errors
    row "sessions, store floor of $label" "$c" "p50/p99 ms: $steps" \
      "database server $cpu_db + PostgreSQL $cpu_pg ms CPU/session (floor's client $cpu_load ms)" "" ""
  done
  rps="" p50="" p99="" errors=0
  row "round trips a step (sent/waited in turn), $label" 1 "service and floor: $svc_trips" \
    "right answer: $right_trips" "floor = service" "PASS"
  for c in 1 "$wide" $((8 * cores)); do
    row "where a request's time goes (mean ms), $label" "$c" "visitor's step: ${meansof[$c]}" \
      "service: ${timesof[$c]}" "" ""
  done
  for c in 1 "$wide" $((8 * cores)); do
    local ratio
    ratio=$(calc "${ps[$c]} / (${floor_ps[$c]} > 0 ? ${floor_ps[$c]} : 1)")
    if [ "$(verdict "$ratio" '>' 1)" = PASS ]; then
      floor_beaten+=("$label at $c visitors: x$ratio of its floor (${ps[$c]} against ${floor_ps[$c]} sessions/s)")
    fi
    rps=${ps[$c]} p50="" p99="" errors=${errs[$c]}
    if [ "$c" = "$best_c" ]; then
      session_best_ratio=$(calc "$best_ps / ($floor_ps_best > 0 ? $floor_ps_best : 1)")
      session_best_ps=$best_ps
      row "sessions, $label (best)" "$c" "p50/p99 ms: ${stepsof[$c]}CPU/session: ${cpu[$c]}" \
        "x$session_best_ratio of best floor $floor_ps_best/s (x$ratio of floor ${floor_ps[$c]}/s)" \
        ">= $target x floor" "$(verdict "$session_best_ratio" '>=' "$target")"
    else
      row "sessions, $label" "$c" "p50/p99 ms: ${stepsof[$c]}CPU/session: ${cpu[$c]}" \
        "x$ratio of floor ${floor_ps[$c]}/s" "" ""
    fi
  done
}

# floor_check: a line per session row above its floor and a non-zero exit
# when there is one: the service makes the floor's store operations and
# serves HTTP besides, so such a floor is wrong.
floor_check() {
  ((${#floor_beaten[@]} == 0)) && return 0
  local line
  for line in "${floor_beaten[@]}"; do echo "bench: FAILED: session row above its floor: $line" >&2; done
  exit 1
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
  session_config "default settings, internal identifiers$tag" '"uuidSource": "internal"' "" 0.8 default
  session_default_ratio=$session_best_ratio
  session_config "recommended settings without /verify$tag" "$recommended" "" 0.7 answer-once
  local perturbed_ps=$session_best_ps
  session_config "recommended settings with /verify$tag" "$recommended, \"siteSecret\": \"$secret\"" \
    "$secret" 0.7 answer-once-verify
  session_recommended_ratio=$session_best_ratio
  [ -z "$tag" ] || return 0
  # What the perturbation costs a whole session, and what serving pictures
  # at tile size gives back, on the same pictures (photos and large PNGs).
  local plain_ps ratio
  session_config "recommended settings without /verify or perturbation" \
    "${recommended/\"perturbPictures\": \"true\"/\"perturbPictures\": \"\"}" "" 0.7 answer-once
  plain_ps=$session_best_ps
  ratio=$(calc "$perturbed_ps / ($plain_ps > 0 ? $plain_ps : 1)")
  rps=$perturbed_ps p50="" p99="" errors=0
  row "sessions, recommended settings without /verify, with perturbation against without" "best" \
    "without perturbation $plain_ps sessions/s" "x$ratio" ">= 0.5 x without" \
    "$(verdict "$ratio" '>=' 0.5)"
  session_config "recommended settings without /verify, pictureMaxSide 320" \
    "$recommended, \"pictureMaxSide\": \"320\"" "" 0.7 answer-once
  session_tile_ratio=$session_best_ratio session_perturb_cost=$ratio
}
