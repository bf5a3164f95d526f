#pragma once
// A program started for a test: its own process group, standard output and
// error into one log file, an environment of the caller's choosing. The
// destructor kills what is still running (SIGKILL to the group).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillet::testing {

class ChildProcess {
 public:
  // `env` entries replace or add to the caller's environment; a value of
  // nullopt removes the variable.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env, const std::filesystem::path& log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // The exit code (128 + signal for a signal), or nothing when still running
  // after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();

}  // namespace quillet::testing
