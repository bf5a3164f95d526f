-- One small chat body through every layer: key compared (a non-loopback
-- Host), rate-limit table keyed by X-Real-IP, body read and rewritten by
-- the request filters, event recorded.
wrk.method = "POST"
wrk.body = '{"model":"m","temperature":0.5,"messages":[{"role":"user","content":"hello"}]}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer load-test-key"
wrk.headers["Host"] = "runner.example"
wrk.headers["X-Real-IP"] = "203.0.113.5"
