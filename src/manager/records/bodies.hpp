#pragma once
// Request bodies of the manager's endpoint, runner, login, feedback and
// forensics routes. Every record passes over keys it does not name.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json_record/record.hpp"

namespace quillet::manager::records {

struct ProjectReq {
  std::string toml;
  static const json_record::Record<ProjectReq>& record();
};

struct ConfigFilePut {
  std::string content;
  std::optional<std::string> expect_hash;
  std::optional<std::string> apply;
  bool defers() const { return apply && *apply == "defer"; }
  static const json_record::Record<ConfigFilePut>& record();
};

struct StartBody {
  std::vector<std::uint16_t> evict;
  static const json_record::Record<StartBody>& record();
};

struct PinBody {
  bool pinned = false;
  static const json_record::Record<PinBody>& record();
};

struct PersistBody {
  bool persist = false;
  static const json_record::Record<PersistBody>& record();
};

struct LoginBody {
  std::string key;
  static const json_record::Record<LoginBody>& record();
};

struct Submission {
  std::string category;
  std::string message;
  std::optional<std::string> email;
  bool include_context = false;
  static const json_record::Record<Submission>& record();
};

// The feedback route's checks, in order; the refusal text or none.
std::optional<std::string> check_submission(const Submission& s);

struct PersistRequest {
  std::optional<std::string> attachment_id;
  std::optional<std::string> conversation_id;
  std::string sha256;
  std::string mime;
  std::string name;
  std::optional<std::string> kind;
  bool gpu = false;
  std::uint64_t elapsed_ms = 0;
  nlohmann::json report;  // any value, null included; only absence is refused
  static const json_record::Record<PersistRequest>& record();
};

}  // namespace quillet::manager::records
