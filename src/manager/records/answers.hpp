#pragma once
// Answers of the manager's API: the error body, runner entries, the graph
// bridge's answer, the attachment metadata answer.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json_record/record.hpp"
#include "manager/records/views.hpp"

namespace quillet::manager::records {

// `{"error":{"message":...,"type":...}}`, `param` and `code` only when present.
struct ApiErrorBody {
  std::string message;
  std::string type;
  std::optional<std::string> param;
  std::optional<std::string> code;
};

struct ErrorAnswer {
  int status = 500;
  std::string body;  // compact JSON text of the envelope
};

std::string write_error_envelope(const ApiErrorBody& e);
ErrorAnswer error_answer(int status, std::string_view type, std::string_view message);
// A store failure: 500, `internal_error`, "database error: ..." or "invalid data: ...".
ErrorAnswer store_error_answer(bool database_kind, std::string_view text);

enum class RunnerOrigin { Own, Adopted };
enum class StopOutcome { Stopped, Killed, StillRunning };
std::string_view to_string(RunnerOrigin o);
std::string_view to_string(StopOutcome o);

struct RunnerInfo {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  RunnerOrigin origin = RunnerOrigin::Own;
  std::string status;
  std::optional<std::string> model, spec, embedder, asr, aligner, display, vendor, version;
  std::optional<std::uint64_t> uptime_s, in_flight;
  std::string endpoint;
  bool pinned = false;
  std::optional<RunnerConfigView> config;
};

std::string write_json_text(const RunnerInfo& r);
nlohmann::json to_json(const RunnerInfo& r);

// One message of the graph bridge: the query number and its result text.
struct Answer {
  std::uint64_t id = 0;
  std::string body;
  static const json_record::Record<Answer>& record();
};

// `id`, `name`, `mime`, `size`, then the members of the metadata report
// (`report_object` is the report written as a JSON object text).
std::string write_attachment_meta(std::string_view id, std::string_view name, std::string_view mime,
                                  std::uint64_t size, std::string_view report_object);

}  // namespace quillet::manager::records
