#include "runner/filters.hpp"

#include "common/display.hpp"
#include "json_record/record.hpp"
#include "json_record/writer.hpp"
#include "runner/config.hpp"
#include "runner/error_response.hpp"
#include "runner/server_state.hpp"

namespace quillet::runner {

RequestFilters RequestFilters::from_config(const Config& config) {
  RequestFilters f;
  f.aliases = config.aliases;
  for (const auto& [name, fields] : config.variants) {
    nlohmann::json v = fields.is_object() ? fields : nlohmann::json::object();
    v.erase("model");
    f.variants.emplace_back(name, std::move(v));
  }
  f.strip_params = config.strip_params;
  for (const auto& [key, value] : config.force_params) {
    if (key != "model") f.force_params[key] = value;
  }
  return f;
}

bool RequestFilters::active() const { return !variants.empty() || !strip_params.empty() || !force_params.empty(); }

std::expected<void, UnknownVariant> RequestFilters::apply(nlohmann::json& body, std::string_view served_name) const {
  if (!body.is_object()) return {};
  for (const auto& key : strip_params) body.erase(key);
  auto model = body.find("model");
  if (model != body.end() && model->is_string()) {
    const std::string requested = model->get<std::string>();
    const auto colon = requested.rfind(':');
    if (colon != std::string::npos) {
      const std::string base = requested.substr(0, colon);
      const std::string name = requested.substr(colon + 1);
      const bool ours = base == served_name || std::find(aliases.begin(), aliases.end(), base) != aliases.end();
      if (ours) {
        auto it = std::find_if(variants.begin(), variants.end(), [&](const auto& v) { return v.first == name; });
        if (it == variants.end()) {
          UnknownVariant u{requested, {}};
          for (const auto& v : variants) u.declared.push_back(v.first);
          return std::unexpected(std::move(u));
        }
        for (const auto& [key, value] : it->second.items()) body[key] = value;
      }
    }
  }
  for (const auto& [key, value] : force_params.items()) body[key] = value;
  return {};
}

std::string model_not_found_message(const UnknownVariant& unknown) {
  std::string out = "model " + common::debug_str(unknown.requested) + " not found: ";
  if (unknown.declared.empty()) return out + "no parameter variants are declared on this endpoint";
  out += "declared variants are ";
  for (std::size_t i = 0; i < unknown.declared.size(); ++i) {
    if (i) out += ", ";
    out += unknown.declared[i];
  }
  return out;
}

http::Middleware request_filter(std::shared_ptr<ServerState> state) {
  return [state](http::Request req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
    const std::string path(req.path());
    const bool filtered = state->filters && state->filters->active() && req.method == "POST" &&
                          is_generation_path(path) && path != "/v1/responses/compact" && state->main_model_name;
    if (!filtered) co_return co_await next(std::move(req));
    auto bytes = co_await [&]() -> boost::asio::awaitable<std::expected<std::string, http::BodyError>> {
      if (!req.body) co_return std::string();
      auto reader = std::move(req.body);
      co_return co_await reader->read_all(kFilterBodyLimit);
    }();
    if (!bytes) {
      co_return api_error_response(413, {"request body exceeds the size limit", "invalid_request_error", {}, {}});
    }
    auto parsed = json_record::parse_text(*bytes);
    if (!parsed) {
      req.set_body(std::move(*bytes));
      co_return co_await next(std::move(req));
    }
    if (auto applied = state->filters->apply(*parsed, *state->main_model_name); !applied) {
      const std::string message = model_not_found_message(applied.error());
      if (path.starts_with("/v1/messages")) co_return anthropic_error(404, "not_found_error", message);
      co_return api_error_response(404, {message, "model_not_found", {}, {}});
    }
    std::string rewritten = json_record::to_json_text(*parsed);
    req.headers.set("content-length", std::to_string(rewritten.size()));
    req.headers.remove("transfer-encoding");
    req.set_body(std::move(rewritten));
    co_return co_await next(std::move(req));
  };
}

}  // namespace quillet::runner
