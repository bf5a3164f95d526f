#pragma once
// Operator-side shaping of generation requests: stripped members, forced
// members and named parameter variants that clients pick with a model id
// "<model>:<variant>". Built once from the settings; applied by the
// `request_filter` layer to the JSON body before any handler reads it.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/http/message.hpp"

namespace quillet::runner {

struct Config;
struct ServerState;

struct UnknownVariant {
  std::string requested;             // the whole `model` value
  std::vector<std::string> declared;  // in table order
};

struct RequestFilters {
  std::vector<std::string> aliases;
  std::vector<std::pair<std::string, nlohmann::json>> variants;  // sorted by name
  std::vector<std::string> strip_params;
  nlohmann::json force_params = nlohmann::json::object();

  // Variants and forced members never set `model`.
  static RequestFilters from_config(const Config& config);
  // At least one variant, stripped or forced member (aliases alone do not count).
  bool active() const;
  // Strips, applies the variant named by `model`, then forces; never changes `model`.
  std::expected<void, UnknownVariant> apply(nlohmann::json& body, std::string_view served_name) const;
};

std::string model_not_found_message(const UnknownVariant& unknown);

// The most body bytes the filter reads (2 MiB).
inline constexpr std::uint64_t kFilterBodyLimit = 2'097'152;

http::Middleware request_filter(std::shared_ptr<ServerState> state);

}  // namespace quillet::runner
