#pragma once
// Every GPU model family built into this program, registered with the
// engine thread's dispatch by architecture. Call once at start-up, before
// the first engine thread starts (calling again is harmless).
namespace quillet::engine::gpu_model {

void register_gpu_model_families();

}  // namespace quillet::engine::gpu_model
