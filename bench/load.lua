-- wrk load for bench/run: rotates through the lines of a file and prints the
-- run's figures as one "RESULT ..." line.
--   wrk ... -s bench/load.lua URL -- get PATHS_FILE    GET each path in turn
--   wrk ... -s bench/load.lua URL -- answer IDS_FILE   POST /answer for each captcha id
-- Each thread starts at its own line so that threads do not ask in step.

local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("first", threads)
end

local requests = {}
local nextIndex = 1

function init(args)
  local mode, file = args[1], args[2]
  for line in io.lines(file) do
    if line ~= "" then
      if mode == "get" then
        requests[#requests + 1] = wrk.format("GET", line)
      elseif mode == "answer" then
        -- Any selection does: the service looks the solution up either way.
        local body = '{"captchaid":"' .. line .. '","selection":[1,0,1,0,0,0]}'
        requests[#requests + 1] = wrk.format("POST", "/answer", nil, body)
      else
        error("load.lua: mode must be get or answer, not " .. tostring(mode))
      end
    end
  end
  if #requests == 0 then error("load.lua: " .. tostring(file) .. " holds no line") end
  nextIndex = ((first or 1) - 1) % #requests + 1
end

function request()
  local r = requests[nextIndex]
  nextIndex = nextIndex % #requests + 1
  return r
end

function done(summary, latency, _)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d duration_us=%d p50_us=%.0f p99_us=%.0f errors=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end
