#include "manager/records/answers.hpp"

#include <nlohmann/json.hpp>

#include "json_record/writer.hpp"
#include "manager/records/text.hpp"

namespace quillet::manager::records {

using json_record::JsonWriter;
using nlohmann::json;

std::string write_error_envelope(const ApiErrorBody& e) {
  std::string out;
  out.reserve(128);
  JsonWriter w(out);
  w.begin_object().key("error").begin_object().member("message", e.message).member("type", e.type);
  if (e.param) w.member("param", *e.param);
  if (e.code) w.member("code", *e.code);
  w.end_object().end_object();
  return out;
}

ErrorAnswer error_answer(int status, std::string_view type, std::string_view message) {
  return {status, write_error_envelope(ApiErrorBody{std::string(message), std::string(type), {}, {}})};
}

ErrorAnswer store_error_answer(bool database_kind, std::string_view text) {
  return error_answer(500, "internal_error",
                      std::string(database_kind ? "database error: " : "invalid data: ") + std::string(text));
}

std::string_view to_string(RunnerOrigin o) { return o == RunnerOrigin::Own ? "own" : "adopted"; }

std::string_view to_string(StopOutcome o) {
  switch (o) {
    case StopOutcome::Stopped: return "stopped";
    case StopOutcome::Killed: return "killed";
    case StopOutcome::StillRunning: return "still_running";
  }
  return "stopped";
}

std::string write_json_text(const RunnerInfo& r) {
  std::string out;
  JsonWriter w(out);
  auto nullable = [&](std::string_view k, const std::optional<std::string>& v) {
    w.key(k);
    v ? w.string(*v) : w.null();
  };
  auto nullable_u64 = [&](std::string_view k, const std::optional<std::uint64_t>& v) {
    w.key(k);
    v ? w.u64(*v) : w.null();
  };
  w.begin_object()
      .member_u64("port", r.port)
      .member_u64("pid", r.pid)
      .member("origin", to_string(r.origin))
      .member("status", r.status);
  nullable("model", r.model);
  if (r.spec) w.member("spec", *r.spec);
  nullable("embedder", r.embedder);
  if (r.asr) w.member("asr", *r.asr);
  if (r.aligner) w.member("aligner", *r.aligner);
  if (r.display) w.member("display", *r.display);
  if (r.vendor) w.member("vendor", *r.vendor);
  nullable("version", r.version);
  nullable_u64("uptime_s", r.uptime_s);
  nullable_u64("in_flight", r.in_flight);
  w.member("endpoint", r.endpoint).member("pinned", r.pinned);
  if (r.config) {
    w.key("config");
    write_json(w, *r.config);
  }
  w.end_object();
  return out;
}

json to_json(const RunnerInfo& r) {
  json o = {{"port", r.port},
            {"pid", r.pid},
            {"origin", to_string(r.origin)},
            {"status", r.status},
            {"model", nullable(r.model)},
            {"embedder", nullable(r.embedder)},
            {"version", nullable(r.version)},
            {"uptime_s", nullable(r.uptime_s)},
            {"in_flight", nullable(r.in_flight)},
            {"endpoint", r.endpoint},
            {"pinned", r.pinned}};
  if (r.spec) o["spec"] = *r.spec;
  if (r.asr) o["asr"] = *r.asr;
  if (r.aligner) o["aligner"] = *r.aligner;
  if (r.display) o["display"] = *r.display;
  if (r.vendor) o["vendor"] = *r.vendor;
  if (r.config) o["config"] = to_json(*r.config);
  return o;
}

const json_record::Record<Answer>& Answer::record() {
  static const json_record::Record<Answer> r{
      "Answer", json_record::Unknown::Skip,
      {json_record::field<&Answer::id>("id"), json_record::field<&Answer::body>("body")}};
  return r;
}

std::string write_attachment_meta(std::string_view id, std::string_view name, std::string_view mime,
                                  std::uint64_t size, std::string_view report_object) {
  std::string out;
  JsonWriter w(out);
  w.begin_object().member("id", id).member("name", name).member("mime", mime).member_u64("size", size);
  w.end_object();
  // Splice the report's members in before the closing brace.
  std::string_view inner = report_object;
  if (inner.size() >= 2 && inner.front() == '{' && inner.back() == '}') inner = inner.substr(1, inner.size() - 2);
  if (!inner.empty()) {
    out.pop_back();
    out += ',';
    out += inner;
    out += '}';
  }
  return out;
}

}  // namespace quillet::manager::records
