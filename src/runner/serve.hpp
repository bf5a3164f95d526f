#pragma once
// The serve sequence: resolved settings in, a serving runner out, until
// SIGINT/SIGTERM (or the admin channel's shutdown, which ends the process
// itself). Start-up half: model resolution, KV-offload arming, GPU
// ordinal, context rounding, architecture, environment hand-offs, the one
// model thread the model's kind selects (the main engine is the only kind
// this build starts; the others refuse with their texts). Serving half:
// API key, statistics thread, instance id, metrics and snapshots, filters,
// shared state, listener, admin socket, banner, router, graceful shutdown.
//
// No network port is open until the model thread has reported ready.
#include <expected>
#include <string>

#include "runner/startup.hpp"

namespace quillet::runner {

// The generated key's fixed three-character prefix.
inline constexpr std::string_view kGeneratedKeyPrefix = "ql-";

// Runs the whole sequence on a multi-threaded runtime; the error is the text
// of the first step that failed (nothing was served then).
std::expected<void, std::string> runner_serve(ResolvedSettings settings);

// Texts of the model kinds this build does not start.
std::string aligner_unavailable_text(const std::string& name);
std::string encoder_unavailable_text();
std::string transcriber_unavailable_text();

}  // namespace quillet::runner
