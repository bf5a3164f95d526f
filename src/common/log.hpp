#pragma once
// Structured, levelled logging: every event has a target (the module path of
// the code that logs), a message and named fields. Sinks are installed once
// per process by init_logging; tests attach a capture sink.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::common::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", ...
std::optional<Level> parse_level(std::string_view text);  // case-insensitive

struct Field {
  std::string name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v ? v : "") {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view n, T v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, double v);
  Field(std::string_view n, float v) : Field(n, static_cast<double>(v)) {}
};

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
  // Writes out anything buffered.
  virtual void flush() {}
};

// Directive filter: "info,quillet::engine=debug,h2=off". The longest target
// prefix that matches wins; a bare level sets the default.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: default
    std::optional<Level> level;  // nullopt: off
  };

  static std::optional<Filter> parse(std::string_view text);
  static Filter defaults();
  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // sorted, longest target first
};

// Targets of the libraries that log at warn by default.
inline constexpr std::string_view kTargetMcp = "mcp";
inline constexpr std::string_view kTargetHttp1 = "http1";
inline constexpr std::string_view kTargetHttp2 = "http2";
inline constexpr std::string_view kTargetHttpMiddleware = "http_middleware";

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Error, t, m, f); }

void set_filter(Filter filter);
Filter current_filter();

using SinkId = std::uint64_t;
SinkId add_sink(std::shared_ptr<Sink> sink);
void remove_sink(SinkId id);
// Flushes every sink (before the process ends without unwinding).
void flush();

// Marks the process-wide set-up as done; false when it already was.
bool claim_global_setup();

// One line: UTC timestamp, level, target, message, fields as name=value.
std::string format_line(const Event& event, bool colour);

}  // namespace quillet::common::log
