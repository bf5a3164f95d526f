#pragma once
// The manager's one SQLite connection (`quillet.db`) and every operation on
// it. Each operation takes the store's lock for all of its statements and
// releases it before returning, so operations never interleave; the lock is
// not re-entrant, and no operation calls another while holding it. Shared by
// reference counting (`std::shared_ptr<Store>`).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "manager/store/sqlite.hpp"
#include "manager/store/store_types.hpp"

namespace quillet::platform::secret_box {
class SecretBox;
}

namespace quillet::manager::store {

// The error of every store operation: the binding's error passed through, or
// a text for the caller.
class StoreError {
 public:
  enum class Kind { Database, Message };
  StoreError(DbError e) : kind_(Kind::Database), db_(std::move(e)) {}  // NOLINT: errors convert
  static StoreError message(std::string text) { return StoreError(std::move(text)); }
  Kind kind() const { return kind_; }
  const DbError& database() const { return db_; }
  std::string to_string() const { return kind_ == Kind::Database ? db_.to_string() : text_; }

 private:
  explicit StoreError(std::string text) : kind_(Kind::Message), text_(std::move(text)) {}
  Kind kind_;
  DbError db_;
  std::string text_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

using Json = nlohmann::json;

// `<data>/quillet.db`.
std::filesystem::path store_path();

// "chat", "transcription" or "document", decided from a conversation's turns.
std::string classify_conversation_kind(const Json& doc);

// The store's secret key file, beside the database.
inline constexpr std::string_view kSecretKeyFile = "secret.key";

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- activity (events copied from runners) ----
  StoreResult<std::int64_t> insert_activity(std::string_view instance_id, std::uint16_t port,
                                            std::int64_t runner_started_at, const std::vector<Json>& events);
  StoreResult<std::uint64_t> activity_cursor(std::string_view instance_id);
  StoreResult<std::vector<Json>> activity_page(std::int64_t limit, std::optional<std::int64_t> before,
                                               std::optional<std::uint16_t> port, std::optional<std::string> model,
                                               std::optional<std::string> session_id);
  StoreResult<std::int64_t> clear_activity();
  StoreResult<std::int64_t> purge_activity_before(std::int64_t cutoff_ms);
  StoreResult<void> insert_usage_gap(std::uint16_t port, std::string_view instance_id, std::int64_t from_ms,
                                     std::int64_t to_ms, std::string_view cause,
                                     std::optional<std::pair<std::int64_t, std::int64_t>> seq_range,
                                     std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> lost);
  StoreResult<std::vector<Json>> cloud_usage_summary();

  // ---- usage accounting writes ----
  StoreResult<void> write_usage_step(std::string_view instance_id, std::int64_t started_ms, std::int64_t step_ms,
                                     const std::vector<UsageStepRow>& series, const std::vector<WebSpendStepRow>& web,
                                     std::uint16_t port, std::string_view state);
  StoreResult<std::int64_t> intern_usage_series(std::uint16_t port, std::string_view model,
                                                std::string_view operation, std::string_view origin);
  StoreResult<void> touch_usage_totals(std::string_view instance_id, std::int64_t ms);
  StoreResult<std::optional<std::int64_t>> last_scrape_ms(std::string_view instance_id);
  StoreResult<std::optional<std::pair<std::int64_t, std::string>>> load_usage_state(std::string_view instance_id);
  StoreResult<std::vector<UsageTotalRow>> load_usage_totals(std::string_view instance_id);
  StoreResult<void> note_pending_cause(std::uint16_t port, std::string_view cause);

  // ---- usage history ----
  StoreResult<std::vector<UsageBucketRow>> usage_series(std::string_view grain, std::int64_t width_ms,
                                                        std::int64_t from_ms, std::int64_t to_ms, std::int64_t port);
  StoreResult<std::vector<UsageGapRow>> list_usage_gaps(std::int64_t from_ms, std::int64_t to_ms, std::int64_t port);
  StoreResult<std::vector<ServiceGenerationRow>> list_generations(std::int64_t from_ms, std::int64_t to_ms,
                                                                  std::int64_t port);
  StoreResult<std::vector<WebSearchBucketRow>> web_search_series(std::string_view grain, std::int64_t width_ms,
                                                                 std::int64_t from_ms, std::int64_t to_ms,
                                                                 std::int64_t port);
  StoreResult<std::optional<std::int64_t>> earliest_usage_ms();
  StoreResult<void> record_cloud_usage(std::string_view endpoint, std::string_view model, std::int64_t input_tokens,
                                       std::int64_t output_tokens, std::int64_t reasoning_tokens,
                                       std::optional<double> cost, std::optional<double> audio_seconds);

  // ---- conversations and attachments ----
  StoreResult<void> save_conversation(const Json& doc);
  StoreResult<std::vector<Json>> list_conversations();
  StoreResult<std::optional<Json>> get_conversation(std::string_view id);
  StoreResult<void> delete_conversation(std::string_view id);
  StoreResult<std::optional<std::string>> artifact_conversation(std::string_view artifact_id);
  StoreResult<void> save_attachment(std::string_view id, std::optional<std::string> conversation_id,
                                    std::string_view mime, std::string_view name, std::optional<std::int64_t> width,
                                    std::optional<std::int64_t> height, std::span<const std::uint8_t> bytes);
  StoreResult<std::optional<AttachmentData>> get_attachment(std::string_view id);
  StoreResult<std::optional<AttachmentInfo>> get_attachment_info(std::string_view id);
  StoreResult<std::optional<AttachmentFile>> get_attachment_file(std::string_view id);
  StoreResult<void> set_attachment_metadata(std::string_view id, std::string_view metadata);

  // ---- prompts and settings ----
  StoreResult<void> save_prompt(const Json& prompt);
  StoreResult<std::vector<Json>> list_prompts();
  StoreResult<void> delete_prompt(std::string_view id);
  StoreResult<void> set_setting(std::string_view key, const Json& value);
  StoreResult<Json> get_settings();

  // ---- API keys ----
  struct NewApiKey {
    Json record;
    std::string key;
  };
  StoreResult<NewApiKey> create_api_key(std::string_view name);
  StoreResult<bool> check_api_key(std::string_view presented);
  StoreResult<void> revoke_api_key(std::string_view id);
  StoreResult<std::vector<Json>> list_api_keys();

  // ---- cloud endpoints (provider keys sealed at rest) ----
  StoreResult<Json> create_cloud_endpoint(const Json& body);
  StoreResult<void> update_cloud_endpoint(std::string_view id, const Json& patch);
  StoreResult<std::vector<Json>> list_cloud_endpoints();
  StoreResult<std::optional<CloudEndpointAccess>> get_cloud_endpoint(std::string_view id);
  StoreResult<void> delete_cloud_endpoint(std::string_view id);
  std::optional<std::uint64_t> cloud_model_max_out(std::string_view id, std::string_view model);

  // ---- connectors (OAuth state and headers sealed at rest) ----
  StoreResult<std::vector<Json>> list_connectors();
  StoreResult<std::optional<Json>> get_connector(std::string_view id);
  StoreResult<Json> create_connector(const Json& body);
  StoreResult<void> update_connector(std::string_view id, const Json& body);
  StoreResult<void> delete_connector(std::string_view id);
  StoreResult<void> set_connector_oauth(std::string_view id, std::string_view oauth);
  StoreResult<void> set_connector_scope(std::string_view id, bool system, const std::vector<std::uint16_t>& ports);

  // ---- artifacts ----
  StoreResult<std::string> create_artifact(std::string_view conversation_id, std::string_view kind,
                                           std::string_view title, std::string_view language, std::string_view model,
                                           std::string_view content);
  StoreResult<std::int64_t> append_artifact_version(std::string_view artifact_id, std::string_view op,
                                                    std::string_view content);
  StoreResult<std::vector<Json>> list_artifacts(std::string_view conversation_id);
  StoreResult<std::vector<Json>> list_artifact_versions(std::string_view artifact_id);
  StoreResult<std::optional<ArtifactContent>> artifact_content(std::string_view artifact_id,
                                                               std::optional<std::int64_t> version);

  // ---- forensic reports ----
  StoreResult<std::string> insert_forensic_report(const ForensicReportRecord& record);
  StoreResult<std::optional<Json>> get_forensic_report(std::string_view id);
  StoreResult<std::vector<Json>> list_forensic_reports(std::string_view conversation_id);
  StoreResult<std::optional<Json>> latest_forensic_report(std::string_view attachment_id);

  // ---- export ----
  // A consistent copy of the whole database in a fresh owner-only folder;
  // the caller owns the file and its folder from then on.
  StoreResult<std::filesystem::path> export_snapshot();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend StoreResult<std::shared_ptr<Store>> open_store(const std::filesystem::path& path);
  Store(Connection conn, std::filesystem::path path);

  // Runs `fn(conn)` under the lock.
  template <class F>
  auto locked(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(conn_);
  }
  StoreResult<std::string> seal(std::string_view plain, std::string_view column);
  StoreResult<Json> read_connector_row(const Statement& s);
  StoreResult<std::string> unseal(std::string_view stored, std::string_view column);

  std::mutex mutex_;
  Connection conn_;
  std::filesystem::path path_;
  std::mutex box_mutex_;
  std::unique_ptr<platform::secret_box::SecretBox> box_;
};

// Opens or creates the file and brings it to the current schema.
StoreResult<std::shared_ptr<Store>> open_store(const std::filesystem::path& path);

// Deletes a snapshot file and the private folder it was made in.
void remove_export_snapshot(const std::filesystem::path& snapshot);

// Removes the secrets from an export copy and returns its bytes.
std::expected<std::string, std::string> scrub_export_copy(const std::filesystem::path& copy);

// Current Unix time in milliseconds (UTC).
std::int64_t now_ms();

}  // namespace quillet::manager::store
