// Qwen3.5 on the bench-size random model (hidden 1,024, 8 blocks, FFN 3,072,
// vocab 32,000, Q8_0; about 170 MiB, written to a temporary folder on first
// use and removed at exit): the serial lane's decode at batch 1 and a
// 512-token prompt pass on 4, 8 and 16 worker threads; the batch lane's
// aggregate decode at 1, 8, 32 and 64 rows and the time to first token of a
// 2,048-token prompt arriving while 32 rows decode, on 8 worker threads.
//
// Decode reports the weight bytes one token reads (every block's planes,
// the head, one embedding row) times tokens per second against the all-core
// memcpy yardstick; the prompt pass reports tokens per second and its
// multiply-adds against the FMA peak.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "engine/gpu/gpu.hpp"
#include "engine/gpu_model.hpp"
#include "engine/gpu_model/qwen35/load.hpp"
#include "models/mapped.hpp"
#include "platform/cuda/control.hpp"
#include "testing/qwen35_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "yardstick/yardstick.hpp"

namespace {

namespace q = quillet::engine::gpu_model::qwen35;
namespace g = quillet::engine::gpu;

struct Bytes {
  double total = 0;
  void add(const q::LinearWeight& w) {
    std::visit([&](const auto& x) {
      using T = std::decay_t<decltype(x)>;
      if constexpr (std::is_same_v<T, g::RepackedQ8>) total += double(x.qs.bytes() + x.d.bytes());
      else total += double(x.qs.bytes() + x.sc.bytes());
    }, w);
  }
  void add(const q::F32Plane& p) { total += double(p.data.bytes()); }
};

struct BenchModel {
  quillet::testing::TempDir dir;
  std::unique_ptr<q::Qwen35Model> model;
  double bytes_per_token = 0;  // weights one decode step reads
  double params = 0;           // multiply-adds per prompt token (projections and head)
};

BenchModel& bench_model() {
  static BenchModel* b = [] {
    auto* out = new BenchModel;
    const auto path = quillet::testing::write_qwen35_fixture(quillet::testing::qwen35_bench(), out->dir / "q.gguf");
    auto mapped = quillet::models::MappedModel::open(path);
    auto gpu = g::open_gpu(0);
    if (!mapped || !gpu) std::abort();
    auto m = q::load_qwen35(*gpu, *mapped, 4096, std::nullopt);
    if (!m) {
      std::fprintf(stderr, "load failed: %s\n", m.error().to_string().c_str());
      std::abort();
    }
    out->model = std::move(*m);
    Bytes b;
    for (const q::BlockRecord& blk : out->model->blocks) {
      if (const auto* d = blk.deltanet()) {
        for (const q::LinearWeight* w : {&d->qkv, &d->gate_z, &d->out}) b.add(*w);
        if (d->alpha) b.total += double(d->alpha->qs.bytes() + d->alpha->d.bytes() + d->beta->qs.bytes() + d->beta->d.bytes());
        b.add(d->conv);
      } else if (const auto* a = blk.attention()) {
        for (const q::LinearWeight* w : {&a->q, &a->k, &a->v, &a->o}) b.add(*w);
      }
      if (blk.dense)
        for (const q::LinearWeight* w : {&blk.dense->gate, &blk.dense->up, &blk.dense->down}) b.add(*w);
    }
    b.add(out->model->head);
    const double weights = b.total;
    b.total += double(out->model->dims.n_embd) * 34.0 / 32.0;  // one embedding row
    out->bytes_per_token = b.total;
    out->params = weights / (34.0 / 32.0);
    return out;
  }();
  return *b;
}

void BM_Decode(benchmark::State& state) {
  quillet::platform::cuda::set_worker_threads(static_cast<unsigned>(state.range(0)));
  BenchModel& b = bench_model();
  q::Qwen35Model& m = *b.model;
  m.reset();
  std::vector<std::uint32_t> prompt(16);
  for (std::uint32_t i = 0; i < prompt.size(); ++i) prompt[i] = i * 97 + 5;
  if (!m.prefill(prompt)) std::abort();
  (void)m.forward_token(1);  // records the step graph outside the timed loop
  std::uint32_t token = 7;
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    auto logits = m.forward_token(token);
    if (!logits) {
      state.SkipWithError(logits.error().to_string().c_str());
      break;
    }
    token = (token * 31 + 11) % 32000;
  }
  quillet::bench::report_bytes(state, timer, b.bytes_per_token);
  state.counters["tokens/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["weight_MB/token"] = b.bytes_per_token / 1e6;
  quillet::platform::cuda::set_worker_threads(0);
}

void BM_Prefill512(benchmark::State& state) {
  quillet::platform::cuda::set_worker_threads(static_cast<unsigned>(state.range(0)));
  BenchModel& b = bench_model();
  q::Qwen35Model& m = *b.model;
  std::vector<std::uint32_t> prompt(512);
  for (std::uint32_t i = 0; i < prompt.size(); ++i) prompt[i] = (i * 7919 + 13) % 32000;
  m.reset();
  if (!m.prefill(prompt)) std::abort();  // captures the prompt graph outside the timed loop
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    m.reset();
    auto logits = m.prefill(prompt);
    if (!logits) {
      state.SkipWithError(logits.error().to_string().c_str());
      break;
    }
  }
  quillet::bench::report_flops(state, timer, 2.0 * b.params * double(prompt.size()));
  state.counters["tokens/s"] = benchmark::Counter(double(prompt.size()) * state.iterations(), benchmark::Counter::kIsRate);
  quillet::platform::cuda::set_worker_threads(0);
}


// The batch lane: aggregate decode at `rows` concurrent rows (one greedy
// token per row per step, sampled on the device), reported as weight bytes
// per step against memcpy, with the aggregate tokens per second.
void BM_BatchDecode(benchmark::State& state) {
  quillet::platform::cuda::set_worker_threads(8);
  BenchModel& b = bench_model();
  q::Qwen35Model& m = *b.model;
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  if (!m.batch || m.batch->max_batch < 64) {
    auto w = m.enable_batch(64);
    if (!w || *w < 64) {
      state.SkipWithError("batch lane narrower than 64 rows");
      return;
    }
  }
  std::vector<std::uint64_t> slots(rows);
  std::vector<std::uint32_t> tokens(rows);
  std::vector<quillet::engine::RowPlan> plans(rows, quillet::engine::RowPlan{quillet::engine::RowPlan::kGreedy, {}});
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::vector<std::uint32_t> prompt(16);
    for (std::uint32_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::uint32_t>((r * 131 + i * 97 + 5) % 32000);
    if (!m.prefill_slot(r, prompt)) std::abort();
    slots[r] = r;
    tokens[r] = static_cast<std::uint32_t>(r + 1);
  }
  // Captures the step graph for this row count outside the timed loop.
  if (!m.decode_batch_sampled(tokens, slots, plans)) std::abort();
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    auto out = m.decode_batch_sampled(tokens, slots, plans);
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      break;
    }
    tokens = out->ids;
  }
  quillet::bench::report_bytes(state, timer, b.bytes_per_token);
  state.counters["tokens/s"] =
      benchmark::Counter(double(rows) * double(state.iterations()), benchmark::Counter::kIsRate);
  quillet::platform::cuda::set_worker_threads(0);
}

// Time to first token of a 2,048-token prompt arriving while 32 rows decode:
// the mixed tick that queues it, prefills it and steps the 32 rows. Each
// iteration's prompt is new, so the prefix cache serves none of it.
void BM_TtftUnderLoad(benchmark::State& state) {
  quillet::platform::cuda::set_worker_threads(8);
  BenchModel& b = bench_model();
  q::Qwen35Model& m = *b.model;
  if (!m.batch || m.batch->max_batch < 64) {
    auto w = m.enable_batch(64);
    if (!w || *w < 64) {
      state.SkipWithError("batch lane narrower than 64 rows");
      return;
    }
  }
  constexpr std::uint64_t kRows = 32, kPrompt = 2048;
  std::vector<quillet::engine::DecodeRow> rows(kRows);
  std::vector<quillet::engine::RowPlan> plans(kRows, quillet::engine::RowPlan{quillet::engine::RowPlan::kGreedy, {}});
  for (std::uint64_t r = 0; r < kRows; ++r) {
    std::vector<std::uint32_t> prompt(16);
    for (std::uint32_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::uint32_t>((r * 131 + i * 97 + 5) % 32000);
    if (!m.prefill_slot(r, prompt)) std::abort();
    rows[r] = {r, static_cast<std::uint32_t>(r + 1)};
  }
  std::uint32_t salt = 0;
  auto tick = [&]() -> bool {
    std::vector<std::uint32_t> prompt(kPrompt);
    ++salt;
    for (std::uint32_t i = 0; i < kPrompt; ++i) prompt[i] = (salt * 7919 + i * 104729) % 32000;
    if (!m.prefill_begin(kRows, prompt)) return false;
    auto out = m.forward_mixed_sampled(rows, kPrompt, plans);
    if (!out || out->completed.size() != 1) return false;
    for (std::uint64_t r = 0; r < kRows; ++r) rows[r].token = out->decode_tokens[r];
    return true;
  };
  if (!tick()) std::abort();  // graphs and scratch outside the timed loop
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (!tick()) {
      state.SkipWithError("mixed tick failed");
      break;
    }
  }
  quillet::bench::report_flops(state, timer, 2.0 * b.params * double(kPrompt + kRows));
  state.counters["ttft_ms"] = benchmark::Counter(1e3 * timer.seconds() / double(std::max<std::int64_t>(state.iterations(), 1)));
  quillet::platform::cuda::set_worker_threads(0);
}

}  // namespace

BENCHMARK(BM_Decode)->Arg(4)->Arg(8)->Arg(16)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prefill512)->Arg(4)->Arg(8)->Arg(16)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchDecode)->Arg(1)->Arg(8)->Arg(32)->Arg(64)->Iterations(32)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TtftUnderLoad)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
