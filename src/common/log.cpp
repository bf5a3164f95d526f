#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "common/display.hpp"

namespace quillet::common::log {
namespace {

struct Registry {
  std::shared_mutex mu;
  Filter filter = Filter::defaults();
  std::vector<std::pair<SinkId, std::shared_ptr<Sink>>> sinks;
  SinkId next_id = 1;
  std::atomic<bool> claimed{false};
};

Registry& registry() {
  static Registry r;
  return r;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// "off" parses as nullopt-level; an unknown word fails.
bool parse_directive_level(std::string_view w, std::optional<Level>& out) {
  if (iequals(w, "off")) {
    out = std::nullopt;
    return true;
  }
  auto l = parse_level(w);
  if (!l) return false;
  out = *l;
  return true;
}

bool target_matches(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  return true;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  return std::any_of(v.begin(), v.end(), [](unsigned char c) { return c <= ' ' || c == '"' || c == '=' || c == 0x7f; });
}

}  // namespace

Field::Field(std::string_view n, double v) : name(n), value(float_display(v)) {}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"warning", Level::Warn}, {"error", Level::Error}};
  for (auto [n, l] : names)
    if (iequals(text, n)) return l;
  return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    auto part = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    Directive d;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      std::optional<Level> l;
      if (parse_directive_level(part, l)) {
        d.level = l;
      } else if (valid_target(part)) {
        d.target = std::string(part);
        d.level = Level::Trace;  // a bare target enables everything under it
      } else {
        return std::nullopt;
      }
    } else {
      auto t = trim(part.substr(0, eq));
      auto w = trim(part.substr(eq + 1));
      if (!valid_target(t)) return std::nullopt;
      std::optional<Level> l;
      if (!parse_directive_level(w, l)) return std::nullopt;
      d.target = std::string(t);
      d.level = l;
    }
    // A later directive for the same target replaces an earlier one.
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& x) { return x.target == d.target; });
    if (same != f.directives_.end()) *same = d;
    else f.directives_.push_back(d);
    any = true;
  }
  if (!any) return std::nullopt;
  // Without a bare level, targets not named are at error (as directive filters do).
  if (std::none_of(f.directives_.begin(), f.directives_.end(), [](const Directive& x) { return x.target.empty(); }))
    f.directives_.push_back({"", Level::Error});
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::defaults() {
  auto f = parse(
      "info,quillet=debug,mcp=warn,http1=warn,http2=warn,http_middleware=warn");
  return *f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target_matches(d.target, target)) {
      return d.level && level >= *d.level;
    }
  }
  return false;
}

bool enabled(Level level, std::string_view target) {
  auto& r = registry();
  std::shared_lock lock(r.mu);
  if (r.sinks.empty()) return false;
  return r.filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  auto& r = registry();
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::shared_lock lock(r.mu);
    if (r.sinks.empty() || !r.filter.enabled(level, target)) return;
    sinks.reserve(r.sinks.size());
    for (auto& [id, s] : r.sinks) sinks.push_back(s);
  }
  Event ev{std::chrono::system_clock::now(), level, target, message, fields};
  for (auto& s : sinks) {
    try {
      s->write(ev);
    } catch (...) {
      // A failing sink must never take the caller down.
    }
  }
}

void set_filter(Filter filter) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.filter = std::move(filter);
}

Filter current_filter() {
  auto& r = registry();
  std::shared_lock lock(r.mu);
  return r.filter;
}

SinkId add_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  SinkId id = r.next_id++;
  r.sinks.emplace_back(id, std::move(sink));
  return id;
}

void remove_sink(SinkId id) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  std::erase_if(r.sinks, [id](const auto& p) { return p.first == id; });
}

void flush() {
  auto& r = registry();
  std::shared_lock lock(r.mu);
  for (auto& [id, sink] : r.sinks) sink->flush();
}

bool claim_global_setup() {
  bool expected = false;
  return registry().claimed.compare_exchange_strong(expected, true);
}

std::string format_line(const Event& event, bool colour) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(event.time);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(event.time - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char ts[64];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  std::string line;
  line.reserve(96 + event.message.size());
  line += ts;
  line += ' ';
  std::string_view lvl = level_name(event.level);
  if (colour) {
    static constexpr std::string_view codes[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
    line += codes[static_cast<int>(event.level)];
    line += lvl;
    line += "\x1b[0m";
  } else {
    line += lvl;
  }
  line.append(5 - lvl.size() + 1, ' ');
  if (colour) line += "\x1b[2m";
  line += event.target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  // Keep one event on one line.
  for (char c : event.message) line += (c == '\n' ? ' ' : c);
  for (const auto& f : event.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += needs_quotes(f.value) ? debug_str(f.value) : f.value;
  }
  line += '\n';
  return line;
}

}  // namespace quillet::common::log
