#include "engine/gpu/graph.hpp"

namespace quillet::engine::gpu {

CapturedGraph::~CapturedGraph() {
  if (ctx_) ctx_->make_current();
  if (exec_) (void)cu::cu_graph_exec_destroy(exec_);
  if (graph_) (void)cu::cu_graph_destroy(graph_);
}

std::size_t CapturedGraph::node_count() const { return graph_ ? cu::graph_node_count(graph_) : 0; }

int begin_capture(const Gpu& gpu) {
  gpu.context()->make_current();
  return cu::cu_stream_begin_capture(gpu.stream()->raw(), cu::CaptureMode::ThreadLocal);
}

CaptureEnd end_capture_instantiate(const Gpu& gpu) {
  gpu.context()->make_current();
  cu::Graph* graph = nullptr;
  if (int r = cu::cu_stream_end_capture(gpu.stream()->raw(), &graph); r != cu::CUDA_SUCCESS) {
    if (graph) (void)cu::cu_graph_destroy(graph);
    return {nullptr, r};
  }
  if (graph == nullptr) return {nullptr, 0};
  cu::GraphExec* exec = nullptr;
  if (int r = cu::cu_graph_instantiate(&exec, graph); r != cu::CUDA_SUCCESS) {
    (void)cu::cu_graph_destroy(graph);
    return {nullptr, r};
  }
  return {std::make_unique<CapturedGraph>(gpu.context(), graph, exec), 0};
}

int graph_launch(const Gpu& gpu, const CapturedGraph& graph) {
  gpu.context()->make_current();
  return cu::cu_graph_launch(graph.exec(), gpu.stream()->raw());
}

}  // namespace quillet::engine::gpu
