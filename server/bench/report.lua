-- wrk script for the server benchmark: posts a typical report (German Windows, its
-- digit grouping and a Windows-1252 byte) and prints one JSON line of results at the end.
-- TALLY_BENCH_CLOSE=1: a connection per report, as the plug-in posts (the server closes
-- after each answer and wrk connects again).
wrk.method = "POST"
if os.getenv("TALLY_BENCH_CLOSE") == "1" then
  wrk.headers["Connection"] = "close"
end
wrk.path = os.getenv("TALLY_BENCH_PATH") or "/collect"
wrk.body = '{ "capitulo": "3", "dispositivo": "windows", "hash": "3c8e6cd3c9ad5e6f1d0c6a5c3f6b6b47", '
  .. '"idioma": "es", "idioma_os": "German_Germany.1252", "memoria": "8.589.934.592", '
  .. '"message": "Kapitel 3 erreicht \xfcber die Br\xfccke", '
  .. '"procesador": "Intel(R) Core(TM) i5-2400 CPU @ 3.10GHz", "resolucion": "1.920x1.080", '
  .. '"sistema": "Microsoft Windows 7 Ultimate Edition (build 7.601), 64-bit", "version": "1.0", '
  .. '"windowed": "false" }'

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local failed = summary.errors.status + summary.errors.connect + summary.errors.read
    + summary.errors.write + summary.errors.timeout
  io.write(string.format(
    '{"requests": %d, "seconds": %.3f, "per_second": %.1f, "p50_ms": %.3f, "p99_ms": %.3f, "failed": %d}\n',
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, failed))
end
