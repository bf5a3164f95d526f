#include "runner/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "testing/scoped_env.hpp"
#include "testing/source_dir.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::runner {
namespace {

using nlohmann::json;

// The data folder is pinned so that the default record is the same in every
// test and creates nothing beside the test program.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUILLET_DATA", data_.path().string());
    for (auto name : env_override_names()) env_.unset(name);
  }
  testing::TempDir data_;
  testing::ScopedEnv env_;
};

std::string load_error(const std::string& text) {
  auto r = Config::load_text(text, "quillet.toml");
  if (r) return "(loaded)";
  return r.error().to_string();
}

// The message line of a placed error: the last non-empty line.
std::string message_of(const std::string& error_text) {
  std::string t = error_text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') + 1);
}

std::string all_keys() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < config_keys().size(); ++i) out += (i ? ", `" : "`") + std::string(config_keys()[i]) + "`";
  return out;
}

TEST_F(ConfigTest, EmptyOrCommentOnlyFileGivesTheDefaults) {
  Config d = Config::default_config();
  EXPECT_EQ(d.port, 11540);
  EXPECT_EQ(d.host.to_string(), "0.0.0.0");
  ASSERT_EQ(d.model_dirs.size(), 1u);
  EXPECT_EQ(d.model_dirs[0], data_.path() / "models");
  EXPECT_FALSE(d.model);
  EXPECT_EQ(d.device, "cuda");
  EXPECT_EQ(d.kv_cache_dtype, "auto");
  EXPECT_EQ(d.session_headers, (std::vector<std::string>{"x-session-id", "x-litellm-session-id"}));
  EXPECT_EQ(d.max_ctx, 4096u);
  EXPECT_EQ(d.max_batch, 32u);
  EXPECT_EQ(d.pdf_page_long_edge, 1568u);
  EXPECT_EQ(d.kv_offload, KvOffload{});
  EXPECT_EQ(d.forensics, ForensicsConfig{});
  for (std::string text : {"", "# only a comment\n\n   # another\n"}) {
    auto c = Config::load_text(text, "quillet.toml");
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_TRUE(*c == d);
  }
  auto only_model = Config::load_text("model = \"m.gguf\"\n", "q.toml");
  ASSERT_TRUE(only_model);
  EXPECT_EQ(only_model->model, std::filesystem::path("m.gguf"));
  EXPECT_EQ(only_model->max_ctx, 4096u);
  EXPECT_EQ(only_model->max_batch, 32u);
}

TEST_F(ConfigTest, RefusedValuesGiveTheirMessages) {
  struct Case {
    std::string doc;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Port = 1", "unknown field `Port`, expected " + all_keys()},
      {"max-ctx = 1", "unknown field `max-ctx`, expected " + all_keys()},
      {"prot = 1\nport = \"x\"", "invalid type: string \"x\", expected u16"},
      {"port = 70000", "invalid value: integer `70000`, expected u16"},
      {"port = -1", "invalid value: integer `-1`, expected u16"},
      {"pdf_page_long_edge = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"max_ctx = 4096.5", "invalid type: floating point `4096.5`, expected usize"},
      {"max_ctx = 4096.0", "invalid type: floating point `4096.0`, expected usize"},
      {"max_ctx = -1", "invalid value: integer `-1`, expected usize"},
      {"max_ctx = 1e20", "invalid type: floating point `100000000000000000000.0`, expected usize"},
      {"max_ctx = -1.5e-7", "invalid type: floating point `-0.00000015`, expected usize"},
      {"max_ctx = -nan", "invalid type: floating point `NaN`, expected usize"},
      {"max_ctx = -inf", "invalid type: floating point `-inf`, expected usize"},
      {"vram_budget = -5", "invalid value: integer `-5`, expected u64"},
      {"no_auth = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"no_auth = 0", "invalid type: integer `0`, expected a boolean"},
      {"metrics_auth = \"on\"", "invalid type: string \"on\", expected a boolean"},
      {"host = \"localhost\"", "invalid IP address syntax"},
      {"host = \"010.0.0.1\"", "invalid IP address syntax"},
      {"host = \"[::1]\"", "invalid IP address syntax"},
      {"host = 127", "invalid type: integer `127`, expected IP address"},
      {"seed = 18446744073709551616", "invalid type: integer `18446744073709551616` as i128, expected u64"},
      {"seed = -9223372036854775809", "invalid type: integer `-9223372036854775809` as i128, expected u64"},
      {"seed = 340282366920938463463374607431768211455",
       "invalid type: integer `340282366920938463463374607431768211455` as u128, expected u64"},
      {"no_auth = 340282366920938463463374607431768211456", "integer number overflowed"},
      {"device = 340282366920938463463374607431768211456", "integer number overflowed"},
      {"temp = 1e400", "floating-point number overflowed"},
      {"temp = \"0.7\"", "invalid type: string \"0.7\", expected f32"},
      {"spec = 4", "invalid type: integer `4`, expected a string"},
      {"gpu = 1", "invalid type: integer `1`, expected a string"},
      {"model = 1979-05-27", "invalid type: map, expected path string"},
      {"model = [\"a\"]", "invalid type: sequence, expected path string"},
      {"session_headers = \"x-a\"", "invalid type: string \"x-a\", expected a sequence"},
      {"aliases = [\"a\", 1]", "invalid type: integer `1`, expected a string"},
      {"model_dirs = [\"a\", true]", "invalid type: boolean `true`, expected path string"},
      {"force_params = \"{}\"", "invalid type: string \"{}\", expected a map"},
      {"variants = [1]", "invalid type: sequence, expected a map"},
      {"force_params = { big = 18446744073709551616 }", "JSON number out of range"},
      {"catalog = \"m\"", "invalid type: string \"m\", expected struct CatalogRef"},
      {"forensics = true", "invalid type: boolean `true`, expected struct ForensicsConfig"},
      {"kv_offload = 1.5", "invalid type: floating point `1.5`, expected struct KvOffload"},
      {"catalog = []", "invalid length 0, expected struct CatalogRef with 2 elements"},
      {"[catalog]\nartifact = \"a\"", "missing field `model`"},
      {"[catalog]\nModel = \"m\"", "unknown field `Model`, expected `model` or `artifact`"},
      {"[kv_offload]\npath = \"x\"", "unknown field `path`, expected one of `enabled`, `ram_gb`, `nvme_gb`, `nvme_path`"},
      {"kv_offload = { ram_gb = \"8\" }", "invalid type: string \"8\", expected f64"},
      {"kv_offload = { nvme_path = 1 }", "invalid type: integer `1`, expected path string"},
      {"kv_offload = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected one of `enabled`, `ram_gb`, `nvme_gb`, `nvme_path`"},
      {"forensics = { auto = \"Images\" }", "unknown variant `Images`, expected one of `off`, `images`, `all`"},
      {"forensics = { auto = true }", "wanted string or table"},
      {"forensics = { auto = {} }", "wanted exactly 1 element, found 0 elements"},
      {"forensics = { auto = { all = {}, images = {} } }", "wanted exactly 1 element, more than 1 element"},
      {"forensics.auto = { all = 1 }", "expected table, found integer"},
      {"forensics.auto = { all = \"x\" }", "expected table, found string"},
      {"forensics.auto = { all = [1] }", "expected empty array"},
      {"forensics.auto = { all = { a = 1 } }", "expected empty table"},
      {"forensics.auto = { every = {} }", "unknown variant `every`, expected one of `off`, `images`, `all`"},
      {"forensics = { device = -1 }", "invalid value: integer `-1`, expected usize"},
      {"forensics = { mode = 1 }", "unknown field `mode`, expected one of `enabled`, `auto`, `tool`, `device`"},
      {"forensics = [true, \"every\"]", "unknown variant `every`, expected one of `off`, `images`, `all`"},
      {"forensics = { tool = \"yes\" }", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    std::string err = load_error(c.doc + "\n");
    EXPECT_EQ(err.rfind("config file quillet.toml is invalid: TOML parse error at line ", 0), 0u) << c.doc << "\n" << err;
    EXPECT_EQ(message_of(err), c.message) << c.doc << "\n" << err;
  }
}

TEST_F(ConfigTest, ErrorsArePlacedAtTheKeyOrTheValue) {
  // The example of a quoted port on line 2: six carets under the value, and
  // the text ends in a line break of its own.
  EXPECT_EQ(load_error("model = \"m\"\nport = \"8080\"\n"),
            "config file quillet.toml is invalid: TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | port = \"8080\"\n"
            "  |        ^^^^^^\n"
            "invalid type: string \"8080\", expected u16\n");
  // An unknown key is placed at the key.
  std::string err = load_error("\n\nPort = 1\n");
  EXPECT_NE(err.find("at line 3, column 1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("  | ^^^^\n"), std::string::npos) << err;
  // Inside a sub-table: at the inner value.
  err = load_error("[kv_offload]\nenabled = true\nram_gb = \"8\"\n");
  EXPECT_NE(err.find("at line 3, column 10\n"), std::string::npos) << err;
  // A missing catalog model: at the table's header.
  err = load_error("[catalog]\nartifact = \"a\"\n");
  EXPECT_NE(err.find("at line 1, column 1\n"), std::string::npos) << err;
  // An array element: at the element.
  err = load_error("aliases = [\"a\", 1]\n");
  EXPECT_NE(err.find("at line 1, column 17\n"), std::string::npos) << err;
  // Several wrong keys: the smallest key by bytes.
  err = load_error("zz = 1\nport = \"p\"\nAA = 1\n");
  EXPECT_NE(err.find("unknown field `AA`"), std::string::npos) << err;
}

TEST_F(ConfigTest, AcceptedValueForms) {
  struct Case {
    std::string doc;
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"temp = 1", [](const Config& c) { EXPECT_EQ(c.temp, 1.0f); }},
      {"temp = 1e40", [](const Config& c) { EXPECT_TRUE(std::isinf(*c.temp) && *c.temp > 0); }},
      {"temp = -1e40", [](const Config& c) { EXPECT_TRUE(std::isinf(*c.temp) && *c.temp < 0); }},
      {"temp = nan", [](const Config& c) { EXPECT_TRUE(std::isnan(*c.temp)); }},
      {"top_p = 0.1", [](const Config& c) { EXPECT_EQ(c.top_p, 0.1f); }},
      {"port = 0x1F90", [](const Config& c) { EXPECT_EQ(c.port, 8080); }},
      {"port = 0", [](const Config& c) { EXPECT_EQ(c.port, 0); }},
      {"seed = 18446744073709551615", [](const Config& c) { EXPECT_EQ(c.seed, UINT64_MAX); }},
      {"vram_budget = 18_446_744_073_709_551_615", [](const Config& c) { EXPECT_EQ(c.vram_budget, UINT64_MAX); }},
      {"spec = \"4\"", [](const Config& c) { EXPECT_EQ(c.spec, "4"); }},
      {"host = \"::1\"", [](const Config& c) { EXPECT_EQ(c.host.to_string(), "::1"); }},
      {"host = \"0.0.0.0\"", [](const Config& c) { EXPECT_TRUE(c.host.is_unspecified()); }},
      {"device = ''", [](const Config& c) { EXPECT_EQ(c.device, ""); }},
      {"session_headers = []", [](const Config& c) { EXPECT_TRUE(c.session_headers.empty()); }},
      {"model_dirs = [\"/srv/m\"]",
       [](const Config& c) { EXPECT_EQ(c.model_dirs, std::vector<std::filesystem::path>{"/srv/m"}); }},
      {"metrics_auth = false", [](const Config& c) { EXPECT_EQ(c.metrics_auth, std::optional<bool>(false)); }},
      {"api_key = \"\"", [](const Config& c) { EXPECT_FALSE(c.has_api_key()); }},
      {"mcp_servers = [{ b = 1, a = nan }]",
       [](const Config& c) { EXPECT_EQ(c.mcp_servers.at(0).dump(), R"({"a":null,"b":1})"); }},
      {"[[mcp_servers]]\nserver_label = \"x\"\n[[mcp_servers]]\nserver_url = \"u\"",
       [](const Config& c) { EXPECT_EQ(c.mcp_servers.size(), 2u); }},
      {"[force_params]\ntemperature = 0.7\nstop = [\"x\"]",
       [](const Config& c) {
         EXPECT_EQ(c.force_params.at("temperature"), json(0.7));
         EXPECT_EQ(c.force_params.at("stop"), json::array({"x"}));
       }},
      {"variants = 1979-05-27T07:32:00Z",
       [](const Config& c) { EXPECT_EQ(c.variants.at("$__toml_private_datetime"), json("1979-05-27T07:32:00Z")); }},
      {"catalog = [\"m\"]",
       [](const Config& c) { EXPECT_EQ(c.catalog, (CatalogRef{"m", std::nullopt})); }},
      {"catalog = [\"m\", \"a\", 3]", [](const Config& c) { EXPECT_EQ(c.catalog, (CatalogRef{"m", "a"})); }},
      {"kv_offload = [true, 8]",
       [](const Config& c) { EXPECT_EQ(c.kv_offload, (KvOffload{true, 8.0, 0.0, std::nullopt})); }},
      {"[kv_offload]\nram_gb = 8\nnvme_gb = 100.5",
       [](const Config& c) { EXPECT_EQ(c.kv_offload, (KvOffload{false, 8.0, 100.5, std::nullopt})); }},
      {"kv_offload = {}\nforensics = {}",
       [](const Config& c) {
         EXPECT_EQ(c.kv_offload, KvOffload{});
         EXPECT_EQ(c.forensics, ForensicsConfig{});
       }},
      {"forensics.auto = { all = [] }", [](const Config& c) { EXPECT_EQ(c.forensics.auto_, ForensicsAuto::All); }},
      {"forensics.auto = { images = {} }", [](const Config& c) { EXPECT_EQ(c.forensics.auto_, ForensicsAuto::Images); }},
      {"forensics = { device = 1 }", [](const Config& c) { EXPECT_EQ(c.forensics.device, 1u); }},
      {"forensics = [true, \"all\", true, 2, \"ignored\"]",
       [](const Config& c) { EXPECT_EQ(c.forensics, (ForensicsConfig{true, ForensicsAuto::All, true, 2u})); }},
  };
  for (const auto& c : cases) {
    auto r = Config::load_text(c.doc + "\n", "q.toml");
    ASSERT_TRUE(r) << c.doc << "\n" << r.error().to_string();
    c.check(*r);
  }
}

TEST_F(ConfigTest, FullDocumentReadsEveryField) {
  const std::string doc = R"(# an endpoint file with every key
host = "192.168.1.5"
port = 11541
model_dirs = ["/models/a", "/models/b"]
model = "/models/a/qwen.gguf"
device = "cuda"
gpu = "GPU-12ab"
kernel_pack = "/opt/pack.so"
max_ctx = 8192
max_batch = 4
mmproj = "/models/a/mmproj.gguf"
mtp = "/models/a/mtp.gguf"
fp8_native = "/snap"
vram_budget = 20480
max_tokens = 512
api_key = "sk-test"
no_auth = true
web_search_provider = "exa"
web_search_api_key = "wk"
pdf_max_pages = 7
pdf_page_long_edge = 1024
max_output_ceiling = 4096
ratelimit_per_minute = 60
ratelimit_per_day = 1000
trusted_proxy = true
temp = 0.5
top_k = 40
top_p = 0.9
min_p = 0.05
repeat_penalty = 1.1
repeat_last_n = 128
seed = 42
kv_cache_dtype = "fp8_e4m3"
served_model_name = "qwen"
no_spec = true
spec = "off"
no_events = true
no_metrics = true
metrics_auth = true
vad_gate = true
session_headers = ["x-a"]
aliases = ["gpt-4o-mini"]
strip_params = ["temperature", "top_p"]
concurrency_limit = 16
log_file = "/var/log/runner.log"
variants = { high = { chat_template_kwargs = { reasoning_effort = "high" } } }

[catalog]
model = "qwen3.5-9b"
artifact = "q4_k_m"

[kv_offload]
enabled = true
ram_gb = 16
nvme_gb = 128.5
nvme_path = "/nvme/kv"

[forensics]
enabled = true
auto = "images"
tool = true
device = 1

[force_params]
temperature = 0.7

[[mcp_servers]]
server_label = "docs"
server_url = "https://example.invalid/mcp"
)";
  auto r = Config::load_text(doc, "servers/11541.toml");
  ASSERT_TRUE(r) << r.error().to_string();

  Config want = Config::default_config();
  want.host = *IpAddr::parse("192.168.1.5");
  want.port = 11541;
  want.model_dirs = {"/models/a", "/models/b"};
  want.model = "/models/a/qwen.gguf";
  want.catalog = CatalogRef{"qwen3.5-9b", "q4_k_m"};
  want.gpu = "GPU-12ab";
  want.kernel_pack = "/opt/pack.so";
  want.max_ctx = 8192;
  want.max_batch = 4;
  want.mmproj = "/models/a/mmproj.gguf";
  want.mtp = "/models/a/mtp.gguf";
  want.fp8_native = "/snap";
  want.vram_budget = 20480;
  want.kv_offload = KvOffload{true, 16.0, 128.5, std::filesystem::path("/nvme/kv")};
  want.max_tokens = 512;
  want.api_key = "sk-test";
  want.no_auth = true;
  want.web_search_provider = "exa";
  want.web_search_api_key = "wk";
  want.pdf_max_pages = 7;
  want.pdf_page_long_edge = 1024;
  want.max_output_ceiling = 4096;
  want.ratelimit_per_minute = 60;
  want.ratelimit_per_day = 1000;
  want.trusted_proxy = true;
  want.temp = 0.5f;
  want.top_k = 40;
  want.top_p = 0.9f;
  want.min_p = 0.05f;
  want.repeat_penalty = 1.1f;
  want.repeat_last_n = 128;
  want.seed = 42;
  want.kv_cache_dtype = "fp8_e4m3";
  want.served_model_name = "qwen";
  want.no_spec = true;
  want.spec = "off";
  want.no_events = true;
  want.no_metrics = true;
  want.metrics_auth = true;
  want.vad_gate = true;
  want.session_headers = {"x-a"};
  want.aliases = {"gpt-4o-mini"};
  want.variants = {{"high", json::parse(R"({"chat_template_kwargs":{"reasoning_effort":"high"}})")}};
  want.strip_params = {"temperature", "top_p"};
  want.force_params = {{"temperature", json(0.7)}};
  want.concurrency_limit = 16;
  want.mcp_servers = {json::parse(R"({"server_label":"docs","server_url":"https://example.invalid/mcp"})")};
  want.forensics = ForensicsConfig{true, ForensicsAuto::Images, true, 1};
  want.log_file = "/var/log/runner.log";
  EXPECT_TRUE(*r == want);
  // Every key of the record appears in the document.
  for (auto key : config_keys()) {
    std::string k(key);
    bool present = doc.find("\n" + k + " =") != std::string::npos || doc.find("[" + k + "]") != std::string::npos;
    EXPECT_TRUE(present) << key;
  }
}

TEST_F(ConfigTest, ExampleFileStatesTheDefaults) {
  const std::filesystem::path root = testing::source_dir();
  auto c = Config::load_file(root / "quillet.example.toml");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_TRUE(*c == Config::default_config());

  // The commented-out examples are valid too: uncomment every "# key = ..."
  // and "# [[table]]" line and read the file again.
  std::string text = testing::read_file(root / "quillet.example.toml");
  std::string uncommented;
  std::size_t start = 0;
  int examples = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    std::size_t word_end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", 2);
    bool keyval = line.rfind("# ", 0) == 0 && word_end > 2 && line.compare(word_end, 3, " = ") == 0;
    if (keyval || line.rfind("# [", 0) == 0) {
      line = line.substr(2);
      ++examples;
    }
    uncommented += line + "\n";
  }
  EXPECT_GT(examples, 25);
  auto all = Config::load_text(uncommented, "quillet.example.toml");
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(all->mcp_servers.size(), 1u);
  EXPECT_EQ(all->spec, "auto");
}

TEST_F(ConfigTest, ReadFailures) {
  testing::TempDir dir;
  auto missing = Config::load_file(dir / "none.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::Read);
  EXPECT_EQ(missing.error().to_string(),
            "could not read config file " + (dir / "none.toml").string() + ": No such file or directory (os error 2)");

  auto folder = Config::load_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ConfigError::Kind::Read);

  auto utf16 = Config::load_file(dir.write("u16.toml", std::string("\xFF\xFEp\0o\0", 6)));
  ASSERT_FALSE(utf16);
  EXPECT_EQ(utf16.error().to_string(),
            "could not read config file " + (dir / "u16.toml").string() + ": stream did not contain valid UTF-8");

  auto relative = Config::load_text("port = true\n", "rel/q.toml");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().to_string().rfind("config file rel/q.toml is invalid: ", 0), 0u);

  // Only regular files of a settings file's size are read: a FIFO would
  // hang the reader, a device or a huge file would fill memory.
  const std::string fifo = (dir / "fifo.toml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& p : {std::filesystem::path(fifo), std::filesystem::path("/dev/zero")}) {
    auto special = Config::load_file(p);
    ASSERT_FALSE(special) << p;
    EXPECT_EQ(special.error().to_string(), "could not read config file " + p.string() + ": not a regular file");
  }
  auto huge = Config::load_file(dir.write("huge.toml", std::string((16u << 20) + 1, '#')));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_string(),
            "could not read config file " + (dir / "huge.toml").string() + ": file is larger than 16 MiB");

  auto good = Config::load_file(dir.write("ok.toml", "port = 9\n"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->port, 9);
}

TEST_F(ConfigTest, ErrorsNeverShowSecretValues) {
  const std::vector<std::string> docs = {
      "api_key = 12345678\n",
      "web_search_api_key = [\"sk-12345678\"]\n",
      "api_key = \"sk-12345678\" # ok\nport = \"x\"   \n",
      "api_key = \"sk-12345678\", port = 1\n",
      "[[mcp_servers]]\nheaders = { Authorization = \"Bearer 12345678\" }\nbig = 99999999999999999999999\n",
      "mcp_servers = [{ token = \"12345678\", n = 18446744073709551616 }]\n",
      "api-key = \"sk-12345678\"\n",
      // secret keys below the top level, quoted or not
      "[forensics]\napi_key = \"sk-12345678\"\n",
      "forensics.api_key = \"sk-12345678\"\n",
      "forensics = { api_key = \"sk-12345678\" }\n",
      "[forensics]\n\"api_key\" = \"sk-12345678\"\n",
      "forensics = { \"web_search_api_key\" = \"sk-12345678\", x = }\n",
      // a quoted secret key after a syntax error on its line
      "port = 1 \"api_key\" = \"sk-12345678\"\n",
      "port = 1 'api_key' = \"sk-12345678\"\n",
      "port = 1 api_key \"sk-12345678\"\n",
      // a line quoted for another fault that names a secret in a comment or a bad header
      "port = \"x\" # api_key = \"sk-12345678\"\n",
      "[ 'api_key' = 'sk-12345678'\n",
  };
  for (const auto& doc : docs) {
    std::string err = load_error(doc);
    EXPECT_NE(err, "(loaded)") << doc;
    EXPECT_EQ(err.find("12345678"), std::string::npos) << doc << "\n" << err;
  }
  // The secret is masked, the rest of the line stays readable.
  std::string err = load_error("api_key = 12345678\n");
  EXPECT_NE(err.find("1 | api_key = ********\n"), std::string::npos) << err;
  EXPECT_NE(err.find("invalid type: integer, expected a string"), std::string::npos) << err;
}

class EnvOverlayTest : public ConfigTest {};

TEST_F(EnvOverlayTest, EachFormAndItsRefusals) {
  struct Case {
    std::string var;
    std::string value;
    std::function<void(const Config&)> check;  // null: the value is refused
  };
  const std::vector<Case> cases = {
      {"QUILLET_PORT", "+8080", [](const Config& c) { EXPECT_EQ(c.port, 8080); }},
      {"QUILLET_PORT", "0", [](const Config& c) { EXPECT_EQ(c.port, 0); }},
      {"QUILLET_PORT", "008080", [](const Config& c) { EXPECT_EQ(c.port, 8080); }},
      {"QUILLET_PORT", "8080 ", nullptr},
      {"QUILLET_PORT", "-1", nullptr},
      {"QUILLET_PORT", "-0", nullptr},
      {"QUILLET_PORT", "65536", nullptr},
      {"QUILLET_PORT", "0x1F90", nullptr},
      {"QUILLET_PORT", "++1", nullptr},
      {"QUILLET_RATELIMIT_PER_DAY", "4294967295", [](const Config& c) { EXPECT_EQ(c.ratelimit_per_day, 4294967295u); }},
      {"QUILLET_RATELIMIT_PER_DAY", "4294967296", nullptr},
      {"QUILLET_SEED", "18446744073709551615", [](const Config& c) { EXPECT_EQ(c.seed, UINT64_MAX); }},
      {"QUILLET_SEED", "18446744073709551616", nullptr},
      {"QUILLET_MAX_OUTPUT_TOKENS", "0", [](const Config& c) { EXPECT_EQ(c.max_tokens, 0u); }},
      {"QUILLET_HOST", "::1", [](const Config& c) { EXPECT_TRUE(c.host.is_loopback()); }},
      {"QUILLET_HOST", "0.0.0.0", [](const Config& c) { EXPECT_TRUE(c.host.is_unspecified()); }},
      {"QUILLET_HOST", "::ffff:10.0.0.1", [](const Config& c) { EXPECT_EQ(c.host.to_string(), "::ffff:10.0.0.1"); }},
      {"QUILLET_HOST", "localhost", nullptr},
      {"QUILLET_HOST", "[::1]", nullptr},
      {"QUILLET_HOST", "127.0.0.1:80", nullptr},
      {"QUILLET_HOST", "127.000.0.1", nullptr},
      {"QUILLET_HOST", "1:2:3:4:5:6:7:8:9", nullptr},
      {"QUILLET_TEMP", "0.7", [](const Config& c) { EXPECT_EQ(c.temp, 0.7f); }},
      {"QUILLET_TEMP", "+.5", [](const Config& c) { EXPECT_EQ(c.temp, 0.5f); }},
      {"QUILLET_TEMP", "1e-1", [](const Config& c) { EXPECT_EQ(c.temp, 0.1f); }},
      {"QUILLET_TEMP", "NaN", [](const Config& c) { EXPECT_TRUE(std::isnan(*c.temp)); }},
      {"QUILLET_TEMP", "-Infinity", [](const Config& c) { EXPECT_TRUE(std::isinf(*c.temp) && *c.temp < 0); }},
      {"QUILLET_TEMP", "1e39", [](const Config& c) { EXPECT_TRUE(std::isinf(*c.temp)); }},
      {"QUILLET_TEMP", "0,7", nullptr},
      {"QUILLET_TEMP", " 0.7", nullptr},
      {"QUILLET_TEMP", ".", nullptr},
      {"QUILLET_NO_SPEC", "0", [](const Config& c) { EXPECT_TRUE(c.no_spec); }},
      {"QUILLET_VAD_GATE", "false", [](const Config& c) { EXPECT_TRUE(c.vad_gate); }},
      {"QUILLET_NO_AUTH", "TRUE", [](const Config& c) { EXPECT_FALSE(c.no_auth); }},
      {"QUILLET_NO_AUTH", "yes", [](const Config& c) { EXPECT_TRUE(c.no_auth); }},
      {"QUILLET_TRUSTED_PROXY", "on", [](const Config& c) { EXPECT_TRUE(c.trusted_proxy); }},
      {"QUILLET_METRICS_AUTH", "yes", [](const Config& c) { EXPECT_EQ(c.metrics_auth, std::optional<bool>(false)); }},
      {"QUILLET_METRICS_AUTH", "off", [](const Config& c) { EXPECT_EQ(c.metrics_auth, std::optional<bool>(false)); }},
      {"QUILLET_METRICS_AUTH", "on", [](const Config& c) { EXPECT_EQ(c.metrics_auth, std::optional<bool>(true)); }},
      {"QUILLET_SESSION_HEADERS", " X-Session-ID , X-Trace ,,",
       [](const Config& c) { EXPECT_EQ(c.session_headers, (std::vector<std::string>{"x-session-id", "x-trace"})); }},
      {"QUILLET_MODEL_DIRS", "/a, ,/b",
       [](const Config& c) { EXPECT_EQ(c.model_dirs, (std::vector<std::filesystem::path>{"/a", "", "/b"})); }},
      {"QUILLET_ALIASES", "alpha,,Beta",
       [](const Config& c) { EXPECT_EQ(c.aliases, (std::vector<std::string>{"alpha", "Beta"})); }},
      {"QUILLET_STRIP_PARAMS", " top_p ", [](const Config& c) { EXPECT_EQ(c.strip_params, std::vector<std::string>{"top_p"}); }},
      {"QUILLET_MCP_SERVERS", " [] \n", [](const Config& c) { EXPECT_TRUE(c.mcp_servers.empty()); }},
      {"QUILLET_MCP_SERVERS", "[{\"server_label\":\"a\"}]", [](const Config& c) { EXPECT_EQ(c.mcp_servers.size(), 1u); }},
      {"QUILLET_MCP_SERVERS", "{}", nullptr},
      {"QUILLET_MCP_SERVERS", "[] x", nullptr},
      // Nesting is bounded (the values are copied and printed recursively);
      // brackets inside strings do not count.
      {"QUILLET_MCP_SERVERS", std::string(100, '[') + std::string(100, ']'),
       [](const Config& c) { EXPECT_EQ(c.mcp_servers.size(), 1u); }},
      {"QUILLET_MCP_SERVERS", std::string(100000, '[') + std::string(100000, ']'), nullptr},
      {"QUILLET_MCP_SERVERS", "[\"" + std::string(1000, '{') + "\"]",
       [](const Config& c) { EXPECT_EQ(c.mcp_servers.at(0), json(std::string(1000, '{'))); }},
      {"QUILLET_VARIANTS", "\xEF\xBB\xBF{}", nullptr},
      {"QUILLET_FORCE_PARAMS", "{\"temperature\":0.7}",
       [](const Config& c) {
         ASSERT_EQ(c.force_params.size(), 1u);
         EXPECT_EQ(c.force_params.at("temperature"), json(0.7));
       }},
      {"QUILLET_FORCE_PARAMS", "[]", nullptr},
      {"QUILLET_VARIANTS", "{\"a\":1,\"a\":2}", [](const Config& c) { EXPECT_EQ(c.variants.at("a"), json(2)); }},
      {"QUILLET_VARIANTS", "null", nullptr},
      {"QUILLET_API_KEY", " k ", [](const Config& c) { EXPECT_EQ(c.api_key, " k "); }},
      {"QUILLET_MODEL", "m.gguf", [](const Config& c) { EXPECT_EQ(c.model, std::filesystem::path("m.gguf")); }},
      {"QUILLET_KV_CACHE_DTYPE", "bf16", [](const Config& c) { EXPECT_EQ(c.kv_cache_dtype, "bf16"); }},
      {"QUILLET_LOG_FILE", "/tmp/x.log", [](const Config& c) { EXPECT_EQ(c.log_file, std::filesystem::path("/tmp/x.log")); }},
      // An empty value is the same as an unset one.
      {"QUILLET_PORT", "", [](const Config& c) { EXPECT_EQ(c.port, 11540); }},
      {"QUILLET_MCP_SERVERS", "", [](const Config& c) { EXPECT_EQ(c.mcp_servers.size(), 1u); }},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv one(c.var, c.value);
    Config cfg = Config::default_config();
    cfg.no_auth = true;  // a file that switched it on
    cfg.mcp_servers = {json::object()};
    auto r = apply_env_overrides(cfg);
    if (c.check) {
      ASSERT_TRUE(r) << c.var << "=" << c.value << ": " << r.error().to_string();
      c.check(cfg);
    } else {
      ASSERT_FALSE(r) << c.var << "=" << c.value;
      EXPECT_EQ(r.error().kind(), ConfigError::Kind::Env);
      EXPECT_EQ(r.error().subject(), c.var);
    }
  }
}

TEST_F(EnvOverlayTest, EveryVariableSetsItsField) {
  testing::ScopedEnv e;
  const std::vector<std::pair<const char*, const char*>> vars = {
      {"QUILLET_HOST", "10.1.2.3"}, {"QUILLET_PORT", "1234"}, {"QUILLET_MODEL", "m.gguf"},
      {"QUILLET_MODEL_DIRS", "/a,/b"}, {"QUILLET_DEVICE", "cpu"}, {"QUILLET_GPU", "1"},
      {"QUILLET_KERNEL_PACK", "p.so"}, {"QUILLET_MAX_CTX", "100"}, {"QUILLET_MAX_BATCH", "2"},
      {"QUILLET_MMPROJ", "mm.gguf"}, {"QUILLET_MTP", "mtp.gguf"}, {"QUILLET_FP8_NATIVE", "fp8"},
      {"QUILLET_VRAM_BUDGET", "3"}, {"QUILLET_MAX_OUTPUT_TOKENS", "4"}, {"QUILLET_MAX_OUTPUT_CEILING", "5"},
      {"QUILLET_RATELIMIT_PER_MINUTE", "6"}, {"QUILLET_RATELIMIT_PER_DAY", "7"}, {"QUILLET_TRUSTED_PROXY", "1"},
      {"QUILLET_TEMP", "0.5"}, {"QUILLET_TOP_K", "8"}, {"QUILLET_TOP_P", "0.25"}, {"QUILLET_MIN_P", "0.125"},
      {"QUILLET_REPEAT_PENALTY", "1.5"}, {"QUILLET_REPEAT_LAST_N", "9"}, {"QUILLET_SEED", "10"},
      {"QUILLET_KV_CACHE_DTYPE", "f16"}, {"QUILLET_SERVED_MODEL_NAME", "served"}, {"QUILLET_NO_SPEC", "1"},
      {"QUILLET_SPEC", "auto"}, {"QUILLET_NO_EVENTS", "1"}, {"QUILLET_NO_METRICS", "1"},
      {"QUILLET_METRICS_AUTH", "on"}, {"QUILLET_VAD_GATE", "1"}, {"QUILLET_SESSION_HEADERS", "X-S"},
      {"QUILLET_API_KEY", "key"}, {"QUILLET_NO_AUTH", "true"}, {"QUILLET_WEB_SEARCH_PROVIDER", "exa"},
      {"QUILLET_MCP_SERVERS", "[{\"server_label\":\"s\"}]"}, {"QUILLET_LOG_FILE", "r.log"},
      {"QUILLET_WEB_SEARCH_API_KEY", "wk"}, {"QUILLET_PDF_MAX_PAGES", "11"}, {"QUILLET_PDF_PAGE_LONG_EDGE", "12"},
      {"QUILLET_ALIASES", "a1"}, {"QUILLET_VARIANTS", "{\"v\":{}}"}, {"QUILLET_STRIP_PARAMS", "top_p"},
      {"QUILLET_FORCE_PARAMS", "{\"f\":1}"}, {"QUILLET_CONCURRENCY_LIMIT", "13"}, {"QUILLET_NVFP4_NATIVE", "nv"},
  };
  ASSERT_EQ(vars.size(), env_override_names().size());
  for (auto [name, value] : vars) e.set(name, value);
  Config c = Config::default_config();
  ASSERT_TRUE(apply_env_overrides(c));

  Config want = Config::default_config();
  want.host = IpAddr::v4(10, 1, 2, 3);
  want.port = 1234;
  want.model = "m.gguf";
  want.model_dirs = {"/a", "/b"};
  want.device = "cpu";
  want.gpu = "1";
  want.kernel_pack = "p.so";
  want.max_ctx = 100;
  want.max_batch = 2;
  want.mmproj = "mm.gguf";
  want.mtp = "mtp.gguf";
  want.fp8_native = "nv";
  want.vram_budget = 3;
  want.max_tokens = 4;
  want.max_output_ceiling = 5;
  want.ratelimit_per_minute = 6;
  want.ratelimit_per_day = 7;
  want.trusted_proxy = true;
  want.temp = 0.5f;
  want.top_k = 8;
  want.top_p = 0.25f;
  want.min_p = 0.125f;
  want.repeat_penalty = 1.5f;
  want.repeat_last_n = 9;
  want.seed = 10;
  want.kv_cache_dtype = "f16";
  want.served_model_name = "served";
  want.no_spec = true;
  want.spec = "auto";
  want.no_events = true;
  want.no_metrics = true;
  want.metrics_auth = true;
  want.vad_gate = true;
  want.session_headers = {"x-s"};
  want.api_key = "key";
  want.no_auth = true;
  want.web_search_provider = "exa";
  want.mcp_servers = {json{{"server_label", "s"}}};
  want.log_file = "r.log";
  want.web_search_api_key = "wk";
  want.pdf_max_pages = 11;
  want.pdf_page_long_edge = 12;
  want.aliases = {"a1"};
  want.variants = {{"v", json::object()}};
  want.strip_params = {"top_p"};
  want.force_params = {{"f", json(1)}};
  want.concurrency_limit = 13;
  EXPECT_TRUE(c == want);
  // The file-only sub-records are untouched.
  EXPECT_EQ(c.kv_offload, KvOffload{});
  EXPECT_FALSE(c.catalog);
}

TEST_F(EnvOverlayTest, OrderDecidesTheWinnerAndTheFirstError) {
  {
    testing::ScopedEnv e("QUILLET_FP8_NATIVE", "/fp8");
    e.set("QUILLET_NVFP4_NATIVE", "/nvfp4");
    Config c = Config::default_config();
    ASSERT_TRUE(apply_env_overrides(c));
    EXPECT_EQ(c.fp8_native, std::filesystem::path("/nvfp4"));
  }
  testing::ScopedEnv e("QUILLET_MAX_CTX", "abc");
  e.set("QUILLET_PORT", "80a");
  Config c = Config::default_config();
  auto r = apply_env_overrides(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "environment override QUILLET_PORT is invalid: \"80a\"");
}

TEST_F(EnvOverlayTest, RefusedSecretValuesAreNotShown) {
  testing::ScopedEnv e("QUILLET_MCP_SERVERS", "[{\"headers\":{\"Authorization\":\"Bearer abc123\"}} x");
  Config c = Config::default_config();
  auto r = apply_env_overrides(c);
  ASSERT_FALSE(r);
  std::string text = r.error().to_string();
  EXPECT_EQ(text.rfind("environment override QUILLET_MCP_SERVERS is invalid: ", 0), 0u);
  EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
}

TEST(ConfigNames, OverlayAndScrubLists) {
  EXPECT_EQ(env_override_names().size(), 48u);
  EXPECT_EQ(env_override_names().front(), "QUILLET_HOST");
  EXPECT_EQ(env_override_names().back(), "QUILLET_CONCURRENCY_LIMIT");
  const auto& documented = documented_env_names();
  std::vector<std::string_view> sorted(documented.begin(), documented.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a name is listed twice";
  const std::vector<std::string_view> expected = {
      "QUILLET_ALIASES", "QUILLET_API_KEY", "QUILLET_CONCURRENCY_LIMIT", "QUILLET_DATA", "QUILLET_DEVICE",
      "QUILLET_FORCE_PARAMS", "QUILLET_FP8_NATIVE", "QUILLET_GPU", "QUILLET_HOST", "QUILLET_KERNEL_PACK",
      "QUILLET_KV_CACHE_DTYPE", "QUILLET_LOG_FILE", "QUILLET_MAX_BATCH", "QUILLET_MAX_CTX",
      "QUILLET_MAX_OUTPUT_CEILING", "QUILLET_MAX_OUTPUT_TOKENS", "QUILLET_MCP_SERVERS", "QUILLET_METRICS_AUTH",
      "QUILLET_MIN_P", "QUILLET_MMPROJ", "QUILLET_MODEL", "QUILLET_MODEL_DIRS", "QUILLET_MTP", "QUILLET_NO_AUTH",
      "QUILLET_NO_EVENTS", "QUILLET_NO_METRICS", "QUILLET_NO_SPEC", "QUILLET_NVFP4_NATIVE", "QUILLET_PDF_MAX_PAGES",
      "QUILLET_PDF_PAGE_LONG_EDGE", "QUILLET_PORT", "QUILLET_RATELIMIT_PER_DAY", "QUILLET_RATELIMIT_PER_MINUTE",
      "QUILLET_REPEAT_LAST_N", "QUILLET_REPEAT_PENALTY", "QUILLET_SEED", "QUILLET_SERVED_MODEL_NAME",
      "QUILLET_SESSION_HEADERS", "QUILLET_SPEC", "QUILLET_STRIP_PARAMS", "QUILLET_TEMP", "QUILLET_TOP_K",
      "QUILLET_TOP_P", "QUILLET_TRUSTED_PROXY", "QUILLET_UNVALIDATED_ARCH", "QUILLET_VAD_GATE", "QUILLET_VARIANTS",
      "QUILLET_VRAM_BUDGET", "QUILLET_WEB_SEARCH_API_KEY", "QUILLET_WEB_SEARCH_PROVIDER"};
  EXPECT_EQ(sorted, expected);
}

TEST(IpAddrText, ParsesAndPrintsStandardForms) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"255.255.255.255", "255.255.255.255"}, {"::", "::"}, {"::1", "::1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"}, {"2001:DB8::1", "2001:db8::1"}, {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"fe80::1:2", "fe80::1:2"}, {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"256.0.0.1", nullptr}, {"1.2.3", nullptr}, {"1.2.3.4.5", nullptr}, {"01.2.3.4", nullptr}, {"", nullptr},
      {":::", nullptr}, {"1::2::3", nullptr}, {"fe80::1%eth0", nullptr}, {"12345::", nullptr}, {" ::1", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IpAddr::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(ip) << c.in;
    } else {
      ASSERT_TRUE(ip) << c.in;
      EXPECT_EQ(ip->to_string(), c.out) << c.in;
    }
  }
}

TEST(LiveFields, ReadsOnlyTheThreeKeys) {
  auto only_port = decode_live_fields("port = 1\n");
  ASSERT_TRUE(only_port);
  EXPECT_TRUE(only_port->mcp_servers.empty());
  EXPECT_FALSE(only_port->web_search_provider);
  EXPECT_FALSE(only_port->web_search_api_key);

  auto others = decode_live_fields(
      "port = \"not a number\"\nunknown = 1\n[forensics]\nenabled = true\n[kv_offload]\nram_gb = 1\n"
      "[[mcp_servers]]\nserver_label = \"a\"\n");
  ASSERT_TRUE(others) << others.error();
  EXPECT_EQ(others->mcp_servers.size(), 1u);

  auto both = decode_live_fields("web_search_provider = \"exa\"\nweb_search_api_key = \"k\"\n");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->web_search_provider, "exa");
  EXPECT_EQ(both->web_search_api_key, "k");

  auto bad = decode_live_fields("web_search_provider = 5\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(message_of(bad.error()), "invalid type: integer `5`, expected a string");
  auto overflow = decode_live_fields("other = 340282366920938463463374607431768211456\n");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(message_of(overflow.error()), "integer number overflowed");
  auto syntax = decode_live_fields("a = \n");
  ASSERT_FALSE(syntax);
}

}  // namespace
}  // namespace quillet::runner
