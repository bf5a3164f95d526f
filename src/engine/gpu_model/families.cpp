#include "engine/gpu_model/families.hpp"

#include "engine/gpu_model/qwen35/family.hpp"

namespace quillet::engine::gpu_model {

void register_gpu_model_families() { qwen35::register_qwen35_family(); }

}  // namespace quillet::engine::gpu_model
