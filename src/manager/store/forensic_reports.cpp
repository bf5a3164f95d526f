// Forensic reports with their findings, key findings and explanation
// categories; a report is written whole or not at all.
#include <cmath>

#include "manager/store/ids.hpp"
#include "manager/store/store_util.hpp"

namespace quillet::manager::store {

using namespace detail;

namespace {

int severity_rank(std::string_view s) {
  if (s == "low") return 1;
  if (s == "medium") return 2;
  if (s == "high") return 3;
  if (s == "critical") return 4;
  return 0;
}

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json region_json(const std::string& text) { return text.empty() ? Json(nullptr) : parse_or(text, nullptr); }

std::string json_list(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  // Texts that are not UTF-8 cannot be written; the column then holds "[]".
  try {
    return a.dump();
  } catch (const Json::exception&) {
    return "[]";
  }
}

constexpr Sql kReportColumns =
    "SELECT id, attachment_id, conversation_id, sha256, kind, mime, name, width, height, content_type, format, "
    "finding_count, max_severity, risk_score, verdict, gpu, elapsed_ms, created_at, risk_level, corroborating_stages, "
    "explanation_summary, explanation_visual_review, explanation_cross_corroboration, explanation_anti_forensics "
    "FROM forensic_reports WHERE id = ?1";

StoreResult<Json> forensic_report_from_row(const Statement& s) {
  auto id = s.get_text(0);
  auto attachment = s.get_opt_text(1);
  auto conversation = s.get_opt_text(2);
  auto sha = s.get_text(3);
  auto kind = s.get_text(4);
  auto mime = s.get_text(5);
  auto name = s.get_text(6);
  auto width = s.get_opt_int(7);
  auto height = s.get_opt_int(8);
  auto content_type = s.get_text(9);
  auto format = s.get_text(10);
  auto count = s.get_int(11);
  auto max_sev = s.get_text(12);
  auto risk = s.get_double(13);
  auto verdict = s.get_text(14);
  auto gpu = s.get_int(15);
  auto elapsed = s.get_int(16);
  auto created = s.get_int(17);
  auto level = s.get_text(18);
  auto stages = s.get_int(19);
  auto summary = s.get_text(20);
  auto visual = s.get_opt_text(21);
  auto cross = s.get_opt_text(22);
  auto anti = s.get_opt_text(23);
  if (auto e = first_error(id, attachment, conversation, sha, kind, mime, name, width, height, content_type, format,
                           count, max_sev, risk, verdict, gpu, elapsed, created, level, stages, summary, visual,
                           cross, anti))
    return db_fail(*e);
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"id", *id},
              {"attachment_id", opt(*attachment)},
              {"conversation_id", opt(*conversation)},
              {"sha256", *sha},
              {"kind", *kind},
              {"mime", *mime},
              {"name", *name},
              {"width", opt(*width)},
              {"height", opt(*height)},
              {"content_type", *content_type},
              {"format", *format},
              {"finding_count", *count},
              {"max_severity", *max_sev},
              {"risk_score", finite_or_null(*risk)},
              {"verdict", *verdict},
              {"gpu", *gpu != 0},
              {"elapsed_ms", *elapsed},
              {"created_at", *created},
              {"risk_level", *level},
              {"corroborating_stages", *stages},
              {"explanation",
               {{"summary", *summary},
                {"visual_review", opt(*visual)},
                {"cross_corroboration", opt(*cross)},
                {"anti_forensics_warning", opt(*anti)}}}};
}

}  // namespace

StoreResult<std::string> Store::insert_forensic_report(const ForensicReportRecord& r) {
  std::string id = short_id("fr_");
  std::int64_t now = now_ms();
  std::string max_severity = "info";
  int best = -1;
  for (const auto& f : r.findings) {
    int rank = severity_rank(f.severity);
    if (rank >= best) best = rank, max_severity = f.severity;
  }
  std::string risk_level = r.risk_level.empty() ? "info" : r.risk_level;
  return locked([&](Connection& c) -> StoreResult<std::string> {
    auto tx = Transaction::begin(c);
    if (!tx) return db_fail(tx.error());
    auto st = c.prepare(
        "INSERT INTO forensic_reports (id, attachment_id, conversation_id, sha256, kind, mime, name, width, height, "
        "content_type, format, finding_count, max_severity, risk_score, verdict, gpu, elapsed_ms, created_at, "
        "risk_level, corroborating_stages, explanation_summary, explanation_visual_review, "
        "explanation_cross_corroboration, explanation_anti_forensics) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)");
    if (!st) return db_fail(st.error());
    auto b = st->bind_all(id, r.attachment_id, r.conversation_id, r.sha256, r.kind, r.mime, r.name, r.width, r.height,
                          r.content_type, r.format, static_cast<std::int64_t>(r.findings.size()), max_severity,
                          r.risk_score, r.verdict, r.gpu, r.elapsed_ms, now, risk_level, r.corroborating_stages,
                          r.explanation_summary, r.visual_review, r.cross_corroboration, r.anti_forensics_warning);
    if (!b) return db_fail(b.error());
    if (auto x = st->execute(); !x) return db_fail(x.error());
    std::int64_t seq = 0;
    for (const auto& f : r.findings) {
      if (auto x = c.run("INSERT INTO forensic_findings (id, report_id, analyzer, code, severity, confidence, "
                         "description, region, seq, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                         short_id("ff_"), id, f.analyzer, f.code, f.severity, f.confidence, f.description, f.region,
                         seq++, now);
          !x)
        return db_fail(x.error());
    }
    seq = 0;
    for (const auto& k : r.key_findings) {
      if (auto x = c.run("INSERT INTO forensic_key_findings (id, report_id, title, description, severity, confidence, "
                         "sources, region, raw_count, seq, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                         "?11)",
                         short_id("fk_"), id, k.title, k.description, k.severity, k.confidence, json_list(k.sources),
                         k.region, k.count, seq++, now);
          !x)
        return db_fail(x.error());
    }
    seq = 0;
    for (const auto& e : r.explanation_categories) {
      if (auto x = c.run("INSERT INTO forensic_explanation_categories (id, report_id, name, finding_count, "
                         "max_severity, explanation, finding_codes, seq, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                         "?7, ?8, ?9)",
                         short_id("fx_"), id, e.name, e.finding_count, e.severity, e.explanation,
                         json_list(e.finding_codes), seq++, now);
          !x)
        return db_fail(x.error());
    }
    if (auto x = tx->commit(); !x) return db_fail(x.error());
    return id;
  });
}

StoreResult<std::optional<Json>> Store::get_forensic_report(std::string_view id) {
  return locked([&](Connection& c) -> StoreResult<std::optional<Json>> {
    auto st = c.prepare(kReportColumns);
    if (!st) return db_fail(st.error());
    (void)st->bind(1, id);
    auto report = first_row<Json>(*st, forensic_report_from_row);
    if (!report || !*report) return report;
    Json& out = **report;
    auto findings = c.prepare(
        "SELECT analyzer, code, severity, confidence, description, region, seq FROM forensic_findings "
        "WHERE report_id = ?1 ORDER BY seq ASC");
    if (!findings) return db_fail(findings.error());
    (void)findings->bind(1, id);
    auto fl = collect_json(*findings, [](const Statement& s) -> StoreResult<Json> {
      auto analyzer = s.get_text(0);
      auto code = s.get_text(1);
      auto severity = s.get_text(2);
      auto confidence = s.get_double(3);
      auto description = s.get_text(4);
      auto region = s.get_text(5);
      auto seq = s.get_int(6);
      if (auto e = first_error(analyzer, code, severity, confidence, description, region, seq)) return db_fail(*e);
      return Json{{"analyzer", *analyzer},      {"code", *code},
                  {"severity", *severity},      {"description", *description},
                  {"confidence", finite_or_null(*confidence)}, {"region", region_json(*region)},
                  {"seq", *seq}};
    });
    if (!fl) return std::unexpected(fl.error());
    out["findings"] = std::move(*fl);
    auto keys = c.prepare(
        "SELECT title, description, severity, confidence, sources, region, raw_count, seq FROM forensic_key_findings "
        "WHERE report_id = ?1 ORDER BY seq ASC");
    if (!keys) return db_fail(keys.error());
    (void)keys->bind(1, id);
    auto kl = collect_json(*keys, [](const Statement& s) -> StoreResult<Json> {
      auto title = s.get_text(0);
      auto description = s.get_text(1);
      auto severity = s.get_text(2);
      auto confidence = s.get_double(3);
      auto sources = s.get_text(4);
      auto region = s.get_text(5);
      auto count = s.get_int(6);
      auto seq = s.get_int(7);
      if (auto e = first_error(title, description, severity, confidence, sources, region, count, seq))
        return db_fail(*e);
      return Json{{"title", *title},
                  {"description", *description},
                  {"severity", *severity},
                  {"confidence", finite_or_null(*confidence)},
                  {"sources", parse_or(*sources, Json::array())},
                  {"region", region_json(*region)},
                  {"count", *count},
                  {"seq", *seq}};
    });
    if (!kl) return std::unexpected(kl.error());
    out["key_findings"] = std::move(*kl);
    auto cats = c.prepare(
        "SELECT name, finding_count, max_severity, explanation, finding_codes, seq FROM "
        "forensic_explanation_categories WHERE report_id = ?1 ORDER BY seq ASC");
    if (!cats) return db_fail(cats.error());
    (void)cats->bind(1, id);
    auto cl = collect_json(*cats, [](const Statement& s) -> StoreResult<Json> {
      auto name = s.get_text(0);
      auto count = s.get_int(1);
      auto max_sev = s.get_text(2);
      auto explanation = s.get_text(3);
      auto codes = s.get_text(4);
      auto seq = s.get_int(5);
      if (auto e = first_error(name, count, max_sev, explanation, codes, seq)) return db_fail(*e);
      return Json{{"name", *name},
                  {"finding_count", *count},
                  {"max_severity", *max_sev},
                  {"explanation", *explanation},
                  {"finding_codes", parse_or(*codes, Json::array())},
                  {"seq", *seq}};
    });
    if (!cl) return std::unexpected(cl.error());
    out["explanation"]["categories"] = std::move(*cl);
    return report;
  });
}

StoreResult<std::vector<Json>> Store::list_forensic_reports(std::string_view conversation_id) {
  return locked([&](Connection& c) -> StoreResult<std::vector<Json>> {
    auto st = c.prepare(
        "SELECT id, attachment_id, conversation_id, sha256, kind, mime, name, width, height, content_type, format, "
        "finding_count, max_severity, risk_score, verdict, gpu, elapsed_ms, created_at, risk_level, "
        "corroborating_stages, explanation_summary, explanation_visual_review, explanation_cross_corroboration, "
        "explanation_anti_forensics FROM forensic_reports WHERE conversation_id = ?1 ORDER BY created_at DESC");
    if (!st) return db_fail(st.error());
    (void)st->bind(1, conversation_id);
    return collect_json(*st, forensic_report_from_row);
  });
}

StoreResult<std::optional<Json>> Store::latest_forensic_report(std::string_view attachment_id) {
  auto id = locked([&](Connection& c) -> StoreResult<std::optional<std::string>> {
    auto st = c.prepare("SELECT id FROM forensic_reports WHERE attachment_id = ?1 ORDER BY created_at DESC LIMIT 1");
    if (!st) return db_fail(st.error());
    (void)st->bind(1, attachment_id);
    return first_row<std::string>(*st, first_text);
  });
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::optional<Json>{};
  return get_forensic_report(**id);
}

}  // namespace quillet::manager::store
