#pragma once
// The body of the "quillet-engine" thread: picks the model family from the
// architecture name, loads the model, sets up the batching lane, warms the
// model up, reports ready and serves until told to stop; then drops the
// model (freeing its device memory) and confirms that to the shutdown path.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "concurrency/channel.hpp"
#include "engine/engine_request.hpp"
#include "engine/gpu_model.hpp"
#include "engine/serve_loop.hpp"

namespace quillet::models {
class MappedModel;
}

namespace quillet::engine {

namespace gpu {
class Gpu;
}

struct EngineArgs {
  std::optional<std::uint64_t> vram_budget;  // bytes
  std::string architecture;
  std::filesystem::path model_path;
  std::string device;  // "cpu" or "cuda"
  std::optional<std::filesystem::path> kernel_pack;
  std::optional<std::filesystem::path> mmproj;
  std::optional<std::filesystem::path> mtp;
  std::optional<std::filesystem::path> fp8_native;
  std::uint64_t gpu = 0;
  std::uint64_t max_ctx = 0;
};

// Builds a family's model with its companions; the error is the start-up
// failure text.
using ModelLoader = std::function<std::expected<std::unique_ptr<GpuModel>, std::string>(const EngineArgs&)>;

// One row of the dispatch table.
struct ModelFamily {
  std::string_view architecture;
  std::string_view device_name;       // the name in "{} needs cuda (got ...)"
  std::string_view missing_mmproj;    // start-up failure without --mmproj; empty: not needed
};

// The row for an exact (case-sensitive) architecture name; nullptr when the
// name is not served.
const ModelFamily* find_model_family(std::string_view architecture);

// A built family's loader: it gets the opened GPU (the model keeps its share)
// and the mapped GGUF (null for the checkpoint family "nemotron"); its error
// is the start-up failure text.
using FamilyLoader = std::function<std::expected<std::unique_ptr<GpuModel>, std::string>(
    const EngineArgs&, std::shared_ptr<gpu::Gpu>, const models::MappedModel*)>;
// Families register their loaders once, before the engine thread starts
// (gpu_model/families.hpp registers every built family). Thread-safe.
void register_model_family(std::string_view architecture, FamilyLoader loader);
// The registered loader of a served name, or nothing.
std::optional<FamilyLoader> registered_family_loader(std::string_view architecture);

std::string unsupported_architecture_text(std::string_view architecture);
std::string needs_cuda_text(std::string_view family, std::string_view device);

// --- batching lane set-up

struct LaneBatched {
  std::uint64_t width = 1;
};
struct LaneSerial {};
struct LaneFatal {
  std::string text;
};
using LaneChoice = std::variant<LaneBatched, LaneSerial, LaneFatal>;

extern const std::string_view kSerialNotice;
extern const std::string_view kLaneDoesNotFit;
std::string single_user_unavailable_notice(std::string_view error_text);

// Asks the model for a lane of `max_batch` rows (at least 1), backing off
// by halving when several users were configured.
LaneChoice set_up_batch_lane(GpuModel& model, std::uint64_t max_batch);

// --- the thread

struct EngineReady {
  std::optional<VisionGeometry> geometry;
};
// Exactly one start-up message: ready, or a failure text.
using EngineStartup = std::variant<EngineReady, std::string>;
using StartupSender = concurrency::Sender<EngineStartup>;

struct EngineThreadStart {
  EngineArgs args;
  StartupSender startup;
  RequestReceiver requests;
  std::shared_ptr<EngineStats> stats;
  std::shared_ptr<EngineControl> control;
  std::shared_ptr<ServeLoopStats> loop_stats;
  std::uint64_t max_batch = 1;
  // Replaces the family loader of the dispatch table (tests inject a model
  // here); the architecture, device and projector checks still apply.
  ModelLoader loader_override;
};

void run_engine(EngineThreadStart start);

}  // namespace quillet::engine
