// Writes the small random-weight Qwen3.5 model that `make run` serves when
// no model is given, once, into the data directory the runner uses, and
// prints its path. Usage: quillet-demo-model <path of quillet-runner>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "admin/data_dir.hpp"
#include "testing/qwen35_fixture.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::fprintf(stderr, "usage: quillet-demo-model <path of quillet-runner>\n");
    return 2;
  }
  const auto data = quillet::admin::resolve_data_dir_for(fs::absolute(argv[1]));
  const fs::path model = data.path / "demo" / "quillet-demo-qwen35.gguf";
  std::error_code ec;
  if (!fs::exists(model, ec)) {
    fs::create_directories(model.parent_path(), ec);
    if (ec) {
      std::fprintf(stderr, "cannot create %s: %s\n", model.parent_path().c_str(), ec.message().c_str());
      return 1;
    }
    auto spec = quillet::testing::qwen35_tiny(false, quillet::testing::Qwen35Storage::Q8_0);
    spec.tokenizer = true;
    const fs::path partial = model.string() + ".partial";
    try {
      quillet::testing::write_qwen35_fixture(spec, partial);
      fs::rename(partial, model);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cannot write the demo model %s: %s\n", model.c_str(), e.what());
      return 1;
    }
  }
  std::printf("%s\n", model.c_str());
  return 0;
}
