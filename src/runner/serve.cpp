#include "runner/serve.hpp"

#include <thread>

#include "admin/socket.hpp"
#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "engine/gpu_model/families.hpp"
#include "runner/admin_server.hpp"
#include "runner/banner.hpp"
#include "runner/completions.hpp"
#include "runner/live_settings.hpp"
#include "runner/main_model.hpp"
#include "runner/metrics.hpp"
#include "runner/routes.hpp"
#include "runner/sampling_report.hpp"
#include "runner/serve_prepare.hpp"
#include "runner/server_state.hpp"
#include "runner/shutdown.hpp"

namespace quillet::runner {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillet_runner";

std::string lossy(const fs::path& p) { return common::utf8_lossy(p.native()); }

std::optional<std::uint64_t> budget_bytes(const Config& c) {
  if (!c.vram_budget) return std::nullopt;
  return *c.vram_budget > UINT64_MAX / 1048576 ? UINT64_MAX : *c.vram_budget * 1048576;
}

// The engine's live figures as the statistics thread and the metrics read them.
LiveStatsSource engine_live_source(const engine::EngineHandle& h) {
  return [stats = h.stats, loop = h.loop_stats]() {
    LiveStatsReading r;
    r.tokens_total = stats->tokens_generated.load();
    r.prefill_tokens_total = stats->prompt_tokens.load();
    r.prefill_tokens_cached = stats->cached_prompt_tokens.load();
    if (loop) {
      r.phase = std::min<std::uint8_t>(loop->engine_state.load(), 2);
      r.active_slots = loop->live_rows.load();
      r.kv_used = loop->kv_pages_used.load();
      // The most pages ever seen free: the whole pool, once it was idle.
      r.kv_total = std::max(loop->kv_free_pages_max.load(), r.kv_used);
    } else {
      r.phase = stats->serial_phase.load();
      r.active_slots = stats->serial_busy.load();
    }
    const auto f = stats->figures();
    r.kv_mem = f.pool_used_bytes.value_or(0);
    r.model_mem = f.resident_bytes.value_or(0);
    if (auto t = stats->kv_tier_report()) r.cache_tier = *t;
    return r;
  };
}

bool loopback_host(const common::IpAddr& ip) { return ip.is_loopback(); }

}  // namespace

std::string aligner_unavailable_text(const std::string& name) {
  return "forced-alignment model " + name +
         " cannot be served: this build of the runner has no forced-aligner family (Qwen3-ASR) \u2014 serve a GGUF "
         "text model instead";
}
std::string encoder_unavailable_text() {
  return "architecture \"qwen3\" is an embeddings/rerank encoder, which this build of the runner cannot serve yet "
         "\u2014 serve a GGUF text model instead";
}
std::string transcriber_unavailable_text() {
  return "architecture \"whisper\" is a speech-to-text model, which this build of the runner cannot serve yet "
         "\u2014 serve a GGUF text model instead";
}

std::expected<void, std::string> runner_serve(ResolvedSettings settings) {
  Config& c = settings.config;

  // --- start-up half
  if (auto r = resolve_model_arg(c); !r) return std::unexpected(r.error());
  check_and_arm_kv_offload(c.kv_offload);
  auto ordinal = select_gpu_ordinal(c);
  if (!ordinal) return std::unexpected(ordinal.error());
  round_max_ctx(c);

  std::shared_ptr<MainModel> main;
  bool spec_off = false;
  if (c.model) {
    const std::string display = model_display_name(*c.model);
    std::string arch = read_architecture(*c.model);
    common::log::info(kTarget, "loading model", {{"model", lossy(*c.model)}, {"device", c.device}, {"arch", arch}});
    const bool audio_projector = c.mmproj && mmproj_has_audio_encoder(*c.mmproj);
    if (auto r = hand_off_kv_cache_dtype(c); !r) return std::unexpected(r.error());
    if (auto dir = model_dir_from_safetensors_path(*c.model)) {
      std::string name = dir->has_filename() ? lossy(dir->filename()) : display;
      if (c.served_model_name) name = *c.served_model_name;
      return std::unexpected(aligner_unavailable_text(name));
    } else if (arch == "qwen3" && !audio_projector) {
      return std::unexpected(encoder_unavailable_text());
    } else if (arch == "whisper") {
      return std::unexpected(transcriber_unavailable_text());
    } else {
      auto spec = settle_spec_policy(c);
      if (!spec) return std::unexpected(spec.error());
      spec_off = spec->off;
      engine::gpu_model::register_gpu_model_families();
      MainModelArgs a;
      a.served_name = c.served_model_name.value_or(display);
      a.model_path = *c.model;
      a.device = c.device;
      a.gpu = *ordinal;
      a.kernel_pack = c.kernel_pack;
      a.max_ctx = c.max_ctx;
      a.max_batch = c.max_batch;
      a.mmproj = c.mmproj;
      a.drafter = spec->drafter;
      a.native_snapshot = c.fp8_native;
      a.vram_budget = budget_bytes(c);
      auto started = start_main_engine(std::move(a));
      if (!started) return std::unexpected(started.error().to_string());
      main = std::make_shared<MainModel>(std::move(*started));
      common::log::info(kTarget, "model ready", {{"model", main->served_name}});
    }
  }

  // --- serving half
  const bool loopback = loopback_host(c.host);
  if (c.no_auth && !loopback) {
    common::log::warn(kTarget,
                      "auth DISABLED on a network bind (--no-auth): every peer that can reach this address has full "
                      "API access");
  }
  std::optional<std::string> key;
  if (c.has_api_key()) {
    key = c.api_key;
  } else if (!c.no_auth && !loopback) {
    key = std::string(kGeneratedKeyPrefix) + common::uuid_v4_hex();
  }
  settings.api_key = key;

  auto state = ServerState::from_config(c);
  state->api_key = key;
  std::optional<LiveStatsSource> live;
  if (main) live = engine_live_source(main->engine);
  state->stats = start_stats_thread(live);
  std::optional<EngineStopWait> engine_stop;
  if (main) {
    engine_stop = [control = main->engine.control](std::chrono::seconds limit) {
      return engine::stop_engine(*control, limit);
    };
  }
  state->instance_id = common::uuid_v4();
  if (main) {
    state->main_model_name = main->served_name;
    state->main_model = main;
    state->drafter_name = main->drafter_name;
    state->spec_off = spec_off;
  }
  if (c.no_metrics) {
    state->registry = Metrics::disabled();
  } else {
    Metrics::Identity id;
    id.instance_id = state->instance_id;
    id.main_model = state->main_model_name;
    state->registry = Metrics::create(std::move(id), live);
  }
  state->metrics = state->registry;
  state->snapshots = std::make_shared<SnapshotRing>();
  if (!c.no_metrics && !loopback && key && c.metrics_auth != false) {
    common::log::info(kTarget,
                      "/metrics: open for loopback scrapes, API key required from the network (a remote aiperf run "
                      "needs `metrics_auth = false` \u2014 its scraper cannot send a key)");
  }
  common::log::info(kTarget,
                    "PDF input ready: page rendering (pdfium, linked in) for vision models, text extraction (ostler) "
                    "for the rest",
                    {{"max_pages", c.pdf_max_pages}, {"long_edge", static_cast<std::uint64_t>(c.pdf_page_long_edge)}});
  if (!c.aliases.empty() || !c.variants.empty() || !c.strip_params.empty() || !c.force_params.empty()) {
    std::string variants, strip, force, aliases;
    for (const auto& a : c.aliases) aliases += (aliases.empty() ? "" : ",") + a;
    for (const auto& [k, v] : c.variants) variants += (variants.empty() ? "" : ",") + k;
    for (const auto& s : c.strip_params) strip += (strip.empty() ? "" : ",") + s;
    for (const auto& [k, v] : c.force_params) force += (force.empty() ? "" : ",") + k;
    common::log::info(kTarget, "request filters active",
                      {{"aliases", aliases}, {"variants", variants}, {"strip", strip}, {"force", force}});
  }
  if (main) {
    state->sampling = SamplingDefaults::from(c, main->architecture);
    report_default_sampling(state->sampling);
  }
  register_completion_routes(state);
  state->live = std::make_shared<LiveSettings>(settings.settings_path, LiveSettings::fields_of(c));

  // The runtime: one worker per logical CPU, plus a small blocking pool.
  asio::io_context ioc;
  asio::thread_pool blocking(4);
  http::Server server(ioc, build_router(state));
  auto bound = server.listen_tcp(c.host, c.port);
  if (!bound) {
    if (main) engine::stop_engine(*main->engine.control, std::chrono::seconds(30));
    return std::unexpected(bound.error());
  }
  std::string model_dirs;
  for (const auto& d : c.model_dirs) model_dirs += (model_dirs.empty() ? "" : ",") + lossy(d);
  common::log::debug(kTarget, "quillet runner listening",
                     {{"addr", banner_address(c.host, *bound)}, {"model_dirs", model_dirs}});

  auto admin_state = std::make_shared<AdminState>();
  admin_state->runner = state;
  admin_state->started_at_unix = common::unix_seconds();
  // The bound port, not the asked one: --port 0 picks a free port, and the
  // admin socket's name and identity must point at the port that serves.
  admin_state->port = *bound;
  auto admin_server = start_admin_server(ioc, admin_state, admin::admin_socket_dir());

  if (!c.no_metrics) asio::co_spawn(ioc, snapshot_task(state->registry, state->snapshots), asio::detached);
  print_startup_banner(c, settings);

  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await serve_until_shutdown(server, shutdown_signal, engine_stop, blocking);
        ioc.stop();
      },
      asio::detached);
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  blocking.join();
  return {};
}

}  // namespace quillet::runner
