#include "admin/logging.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/env.hpp"
#include "common/log.hpp"

namespace quillet::admin {
namespace fs = std::filesystem;
namespace log = common::log;

fs::path rotated_log_name(const fs::path& file) {
  fs::path out = file;
  if (file.has_extension()) out.replace_extension("prev.log");
  else out += ".prev.log";
  return out;
}

void rotate_log_if_large(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size < kLogRotateBytes) return;
  auto prev = rotated_log_name(file);
  fs::remove(prev, ec);
  fs::rename(file, prev, ec);
}

log::Filter log_filter_from_environment() {
  if (auto spec = common::env::get("SPDLOG_LEVEL")) {
    if (auto f = log::Filter::parse(*spec)) return *f;
  }
  return log::Filter::defaults();
}

bool console_colour(bool stdout_is_terminal) { return stdout_is_terminal && !common::env::contains("NO_COLOR"); }

namespace {

// Writes our formatted lines through an spdlog sink; one call per line.
class WriterSink : public log::Sink {
 public:
  WriterSink(std::shared_ptr<spdlog::sinks::sink> out, bool colour) : out_(std::move(out)), colour_(colour) {
    out_->set_pattern("%v");
  }
  void write(const log::Event& e) override {
    std::string line = log::format_line(e, colour_);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info, line);
    out_->log(msg);
    if (e.level >= log::Level::Warn) out_->flush();
  }
  void flush() override { out_->flush(); }

 private:
  std::shared_ptr<spdlog::sinks::sink> out_;
  bool colour_;
};

// Sends records of code that logs through spdlog's plain interface into ours.
class ForwardSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    log::Level lvl = log::Level::Info;
    switch (msg.level) {
      case spdlog::level::trace: lvl = log::Level::Trace; break;
      case spdlog::level::debug: lvl = log::Level::Debug; break;
      case spdlog::level::info: lvl = log::Level::Info; break;
      case spdlog::level::warn: lvl = log::Level::Warn; break;
      case spdlog::level::err:
      case spdlog::level::critical: lvl = log::Level::Error; break;
      default: return;
    }
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (target.empty()) target = "spdlog";
    log::emit(lvl, target, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

}  // namespace

void init_logging(const std::optional<fs::path>& log_file) {
  if (!log::claim_global_setup()) {
    std::fputs("warning: logging was already initialised - this call did nothing\n", stderr);
    return;
  }

  log::set_filter(log_filter_from_environment());

  std::shared_ptr<spdlog::sinks::sink> file_out;
  if (log_file) {
    std::error_code ec;
    if (log_file->has_parent_path()) fs::create_directories(log_file->parent_path(), ec);
    rotate_log_if_large(*log_file);
    // Probe the open ourselves so the warning carries the system's reason.
    std::FILE* probe = std::fopen(log_file->c_str(), "ab");
    if (!probe) {
      std::fprintf(stderr, "warning: cannot open %s (%s) - logging to the terminal only\n", log_file->c_str(),
                   std::strerror(errno));
    } else {
      std::fclose(probe);
      try {
        file_out = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file->string(), false);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "warning: cannot open %s (%s) - logging to the terminal only\n", log_file->c_str(),
                     e.what());
      }
    }
  }

  const bool colour = console_colour(::isatty(STDOUT_FILENO) == 1);
  log::add_sink(std::make_shared<WriterSink>(std::make_shared<spdlog::sinks::stdout_sink_mt>(), colour));
  if (file_out) log::add_sink(std::make_shared<WriterSink>(file_out, false));

  auto plain = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
  plain->set_level(spdlog::level::trace);
  spdlog::set_default_logger(plain);
}

}  // namespace quillet::admin
