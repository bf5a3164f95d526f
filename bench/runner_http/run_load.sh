#!/usr/bin/env bash
# Load figures for the runner's HTTP side: wrk on loopback, 64 connections,
# 20 s against /healthz and against the chat route behind every layer.
# Needs a Release build of quillet_runner_http_load_server and `wrk`.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="${root}/build/release/bench/runner_http/quillet_runner_http_load_server"
port="${PORT:-18080}"
"$bin" "$port" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
sleep 1
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
wrk -t 8 -c 64 -d 20s --latency "http://127.0.0.1:${port}/healthz"
wrk -t 8 -c 64 -d 20s --latency -s "${root}/bench/runner_http/chat.lua" "http://127.0.0.1:${port}/v1/chat/completions"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
kill -INT $pid
wait $pid || true
