#include "engine/engine_thread.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <map>
#include <mutex>

#include "common/display.hpp"
#include "common/log.hpp"
#include "engine/engine_gpu.hpp"
#include "engine/gpu/gpu.hpp"
#include "engine/serial_lane.hpp"
#include "models/mapped.hpp"

namespace quillet::engine {

namespace {

constexpr std::string_view kTarget = "quillet_engine::service";

// Every served name; a name whose family has not registered a loader answers
// the unsupported-architecture text.
const std::array<ModelFamily, 12>& families() {
  static const std::array<ModelFamily, 12> table = {{
      {"nemotron", "nemotron", ""},
      {"qwen35", "qwen35", ""},
      {"qwen35moe", "qwen35", ""},
      {"gemma4", "gemma4", ""},
      {"dudu-vavazor", "gemma4", ""},
      {"laguna", "laguna", ""},
      {"gpt-oss", "gpt-oss", ""},
      {"granite", "granite", ""},
      {"qwen3vl", "qwen3-asr",
       "qwen3vl is served only as Qwen3-ASR \u2014 pass its audio mmproj (--mmproj mmproj-*.gguf)"},
      {"paddleocr", "paddleocr",
       "paddleocr is a document parser \u2014 pass its vision mmproj (--mmproj *mmproj*.gguf)"},
      {"deepseek2-ocr", "deepseek2-ocr",
       "deepseek2-ocr is a document parser \u2014 pass its vision mmproj (--mmproj mmproj-*.gguf)"},
      {"nemotron_h_moe", "nemotron", ""},
  }};
  return table;
}

EngineRequest warm_up_request(EventSender reply) {
  EngineRequest r;
  r.prompt = {1, 2, 3, 4};
  r.sampling.repeat_last_n = 64;
  r.reply = std::move(reply);
  r.max_new_tokens = 4;
  return r;
}

void serve_serial(GpuModel& model, RequestReceiver& requests, const std::shared_ptr<EngineStats>& stats,
                  const std::shared_ptr<EngineControl>& control) {
  for (;;) {
    auto got = requests.recv_for(std::chrono::milliseconds(250));
    if (got.status == concurrency::RecvStatus::Value) {
      serve_serial_request(model, std::move(*got.value), stats);
    } else if (got.status == concurrency::RecvStatus::Closed) {
      return;
    } else if (control && control->shutdown_requested.load()) {
      return;
    }
  }
}

struct Registry {
  std::mutex mu;
  std::map<std::string, FamilyLoader, std::less<>> loaders;
};
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_model_family(std::string_view architecture, FamilyLoader loader) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.loaders.insert_or_assign(std::string(architecture), std::move(loader));
}

std::optional<FamilyLoader> registered_family_loader(std::string_view architecture) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loaders.find(architecture);
  if (it == r.loaders.end()) return std::nullopt;
  return it->second;
}

const ModelFamily* find_model_family(std::string_view architecture) {
  for (const ModelFamily& f : families()) {
    if (f.architecture == architecture) return &f;
  }
  return nullptr;
}

std::string unsupported_architecture_text(std::string_view architecture) {
  return "unsupported architecture " + common::debug_str(architecture) +
         " for serving (supported: gpt-oss, qwen35, qwen35moe, gemma4, laguna, granite)";
}

std::string needs_cuda_text(std::string_view family, std::string_view device) {
  return std::string(family) + " needs cuda (got " + common::debug_str(device) + ")";
}

// ---------------------------------------------------------------- lane

const std::string_view kSerialNotice =
    "quillet: continuous batching unavailable at this config \u2014 running the SERIAL engine (concurrent "
    "requests won't batch, though long prompts still bulk-prefill). Lower --max-ctx or QUILLET_MAX_BATCH so "
    "the batched KV fits.";

const std::string_view kLaneDoesNotFit =
    "the batched serving lane does not fit on this GPU.\n"
    "\n"
    "It would still start without that lane, but with no prefix cache (every turn re-prefills the whole "
    "conversation from scratch), no continuous batching, and on k-quant weights the untuned reference GEMV "
    "instead of the tuned W4A8 one. Measured on a 27B Q4_K at max_ctx 65536: 5.9 tok/s, and 57,365 prefill "
    "tokens for a 20k conversation. That is not a serve worth starting quietly.\n"
    "\n"
    "Make the lane fit:\n"
    "  - lower max_ctx (the lane's prefill scratch and its KV both scale with it)\n"
    "  - raise vram_budget, or free VRAM on this card\n"
    "  - lower max_batch if it is above 1";

std::string single_user_unavailable_notice(std::string_view error_text) {
  const std::string pad(33, ' ');
  return "quillet: single-user batched decode UNAVAILABLE - serving SERIAL: " + std::string(error_text) + "\n" +
         "  \n" + pad + "lost: the prefix cache (every turn re-prefills the whole conversation), \n" + pad +
         "continuous batching, and on k-quant weights the tuned W4A8 decode GEMV\n" + "  \n" + pad +
         "usually the batch lane did not FIT: lower max_ctx, or raise vram_budget / \n" + pad +
         "free VRAM on this card";
}

LaneChoice set_up_batch_lane(GpuModel& model, std::uint64_t max_batch) {
  if (max_batch <= 1) {
    auto granted = model.enable_batch(1);
    if (granted) {
      if (model.spec_enabled()) {
        common::log::info(kTarget,
                          "quillet: single-user batched decode ON (spec/drafter) \u2014 routing max_batch=1 "
                          "through the batched loop.");
      } else if (model.sampler_kernel_present() && model.device_sampling_available()) {
        common::log::info(kTarget,
                          "quillet: single-user batched decode ON (decode pipe) \u2014 routing max_batch=1 "
                          "through the batched loop.");
      } else {
        common::log::info(kTarget,
                          "quillet: single-user batched decode ON \u2014 routing max_batch=1 through the batched "
                          "loop (continuous batching/prefix cache/ tuned kernels).");
      }
      return LaneBatched{std::max<std::uint64_t>(*granted, 1)};
    }
    const StepError& e = granted.error();
    switch (e.kind()) {
      case StepError::Kind::OutOfMemory:
        return LaneFatal{std::string(kLaneDoesNotFit)};
      case StepError::Kind::Passthrough:
        return LaneFatal{e.text()};
      default:
        common::log::warn(kTarget, single_user_unavailable_notice(e.to_string()));
        return LaneSerial{};
    }
  }
  std::uint64_t width = max_batch;
  for (;;) {
    auto granted = model.enable_batch(width);
    if (granted) {
      if (*granted >= 2) return LaneBatched{*granted};
      common::log::warn(kTarget, kSerialNotice);
      return LaneSerial{};
    }
    if (granted.error().kind() == StepError::Kind::Passthrough) return LaneFatal{granted.error().text()};
    common::log::warn(kTarget, "quillet: enable_batch(" + std::to_string(width) + ") failed: " +
                                   granted.error().to_string());
    if (width < 3) {
      common::log::warn(kTarget, kSerialNotice);
      return LaneSerial{};
    }
    width /= 2;
    common::log::info(kTarget, "quillet: retrying continuous batching at width " + std::to_string(width) +
                                   " (width-by-VRAM backstop)");
  }
}

// ---------------------------------------------------------------- thread body

void run_engine(EngineThreadStart start) {
  std::shared_ptr<EngineStats> stats = start.stats;
  std::shared_ptr<EngineControl> control = start.control;
  auto fail = [&](std::string text) {
    (void)start.startup.send(EngineStartup{std::move(text)});
    if (control) control->mark_stopped();
  };
  const EngineArgs& args = start.args;

  std::unique_ptr<GpuModel> model;
  if (start.loader_override) {
    // A model injected by a test: no file is mapped and no device opened.
    const ModelFamily* family = find_model_family(args.architecture);
    if (!family) return fail(unsupported_architecture_text(args.architecture));
    if (args.device != "cuda") return fail(needs_cuda_text(family->device_name, args.device));
    if (!family->missing_mmproj.empty() && !args.mmproj) return fail(std::string(family->missing_mmproj));
    auto loaded = start.loader_override(args);
    if (!loaded) return fail(std::move(loaded.error()));
    model = std::move(*loaded);
  } else {
    // Map the model file (the NVFP4 checkpoint family reads its folder itself).
    std::optional<models::MappedModel> mapped;
    if (args.architecture != "nemotron") {
      auto opened = models::MappedModel::open(args.model_path);
      if (!opened) return fail(opened.error().to_string());
      mapped = std::move(*opened);
    }
    const ModelFamily* family = find_model_family(args.architecture);
    std::optional<FamilyLoader> loader = family ? registered_family_loader(args.architecture) : std::nullopt;
    if (!family || !loader) return fail(unsupported_architecture_text(args.architecture));
    if (args.device != "cuda") return fail(needs_cuda_text(family->device_name, args.device));
    if (!family->missing_mmproj.empty() && !args.mmproj) return fail(std::string(family->missing_mmproj));
    auto gpu = open_engine_gpu(args.gpu, args.kernel_pack, args.vram_budget);
    if (!gpu) return fail(std::move(gpu.error()));
    auto loaded = (*loader)(args, std::move(*gpu), mapped ? &*mapped : nullptr);
    if (!loaded) return fail(std::move(loaded.error()));
    model = std::move(*loaded);
    // The mapping goes here: the model holds its weights on the device.
  }
  if (!model) return fail("model loader returned no model");

  const LaneChoice lane = set_up_batch_lane(*model, std::max<std::uint64_t>(start.max_batch, 1));
  if (const auto* fatal = std::get_if<LaneFatal>(&lane)) {
    (void)start.startup.send(EngineStartup{fatal->text});
    model.reset();
    if (control) control->mark_stopped();
    return;
  }

  if (stats) {
    EngineStats::Figures figures;
    figures.pool_used_bytes = model->pool_used_bytes();
    figures.optional_count = model->optional_count();
    figures.resident_bytes = model->resident_bytes();
    stats->set_figures(figures);
  }

  // Warm-up on the serial lane; its output is never read.
  {
    auto [reply, events] = make_reply_channel();
    serve_serial_request(*model, warm_up_request(std::move(reply)), stats);
  }

  (void)start.startup.send(EngineStartup{EngineReady{model->vision_geometry()}});
  start.startup = StartupSender{};

  if (const auto* batched = std::get_if<LaneBatched>(&lane)) {
    serve_loop(*model, start.requests, batched->width, model->vocab_size(), stats, control, start.loop_stats);
  } else {
    serve_serial(*model, start.requests, stats, control);
  }

  model.reset();
  common::log::info(kTarget, "engine: generator dropped \u2014 device memory freed");
  if (control) control->mark_stopped();
}

}  // namespace quillet::engine
