#pragma once
// Captured device graphs: stream capture on the handle's primary stream in
// thread-local mode, instantiation, replay and release. A graph keeps the
// addresses it recorded, so every buffer it touches must outlive it and stay
// where it is; its owner drops it before those buffers go.
#include <memory>
#include <optional>
#include <string>

#include "engine/gpu/gpu.hpp"

namespace quillet::engine::gpu {

class CapturedGraph {
 public:
  CapturedGraph(std::shared_ptr<CudaContext> ctx, cu::Graph* graph, cu::GraphExec* exec)
      : ctx_(std::move(ctx)), graph_(graph), exec_(exec) {}
  ~CapturedGraph();
  CapturedGraph(const CapturedGraph&) = delete;
  CapturedGraph& operator=(const CapturedGraph&) = delete;

  cu::GraphExec* exec() const { return exec_; }
  // Recorded operations (tests).
  std::size_t node_count() const;

 private:
  std::shared_ptr<CudaContext> ctx_;
  cu::Graph* graph_ = nullptr;
  cu::GraphExec* exec_ = nullptr;
};

// Begins capturing the primary stream (thread-local mode); the driver's
// status on failure.
int begin_capture(const Gpu& gpu);
// Ends the capture and instantiates what it recorded: the graph, no graph
// (the capture recorded nothing usable), or the driver's status. A graph whose
// instantiation fails is destroyed first.
struct CaptureEnd {
  std::unique_ptr<CapturedGraph> graph;  // null: no graph
  int status = 0;                        // nonzero: the failure
};
CaptureEnd end_capture_instantiate(const Gpu& gpu);
// Replays the graph on the primary stream; the driver's status.
int graph_launch(const Gpu& gpu, const CapturedGraph& graph);

}  // namespace quillet::engine::gpu
