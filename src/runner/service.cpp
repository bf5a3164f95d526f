#include "runner/service.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "admin/client.hpp"
#include "admin/data_dir.hpp"
#include "admin/logging.hpp"
#include "admin/socket.hpp"
#include "common/display.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "runner/config.hpp"
#include "runner/serve.hpp"
#include "runner/startup.hpp"

namespace quillet::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServiceTarget = "quillet_runner::service";

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

int fail(const std::string& message) {
  std::fputs(("error: " + message + "\n").c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

int succeed(const std::string& message) {
  std::fputs((message + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

// systemctl with these arguments (no shell); its exit status, or a text
// when it could not be started.
std::expected<int, std::string> systemctl(bool system, std::vector<std::string> args) {
  std::vector<std::string> argv_s{"systemctl"};
  if (!system) argv_s.emplace_back("--user");
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = common::env::child_environment();
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The program is looked up on the store's PATH, like a shell would.
  std::string program = "systemctl";
  if (auto path = common::env::get("PATH")) {
    std::size_t start = 0;
    while (start <= path->size()) {
      const auto end = path->find(':', start);
      const std::string dir = path->substr(start, end == std::string::npos ? std::string::npos : end - start);
      const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "systemctl";
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = candidate.string();
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected("cannot run systemctl: " + os_error(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string systemctl_words(bool system) { return system ? "systemctl" : "systemctl --user"; }

// The service manager answers: the error is the Linux wording of "cannot
// open the service manager".
std::expected<void, std::string> reach_manager(bool system) {
  auto r = systemctl(system, {"show-environment"});
  if (r && *r == 0) return {};
  const std::string why = r ? systemctl_words(system) + " exited with status " + std::to_string(*r) : r.error();
  return std::unexpected(
      "cannot open the service manager (" + why + ") \u2014 " +
      (system ? std::string("run this as root (sudo) on a machine that runs systemd")
              : std::string("run this from a login session of the account that should run the server (its systemd "
                            "user manager), or install a system unit with --system as root")));
}

std::optional<std::string> account_name(uid_t uid) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
  return std::string(out->pw_name);
}

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string with_system(bool system) { return system ? " --system" : ""; }

int install(const ServiceAction& a) {
  auto canonical = canonical_config_path(*a.config);
  if (!canonical) return fail(canonical.error());
  auto name = service_name_for(*canonical, a.name);
  if (!name) return fail(name.error());
  auto exe = admin::current_executable();
  if (!exe) return fail("cannot find this program's own path: " + os_error(errno ? errno : ENOENT));

  UnitSpec spec;
  spec.name = *name;
  spec.executable = *exe;
  spec.config = *canonical;
  spec.system = a.system;
  uid_t runs_as = ::geteuid();
  if (a.system) {
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0) return fail("config file " + canonical->string() + ": " + os_error(errno));
    runs_as = st.st_uid;
    spec.account = account_name(runs_as);
    if (!spec.account) return fail("the owner of " + canonical->string() + " (uid " + std::to_string(runs_as) +
                                   ") has no account name to run the service as");
  }
  if (runs_as == 0 && !a.allow_root) {
    return fail(a.system ? "the config file " + canonical->string() +
                               " belongs to root, so the service would run as root \u2014 give the file to the account "
                               "that should run the server (chown), or pass --allow-root to run it as root"
                         : std::string("this would install a service that runs as root \u2014 install it from the "
                                       "account that should run the server, use --system with a config file owned "
                                       "by that account, or pass --allow-root"));
  }
  auto text = unit_file_text(spec);
  if (!text) return fail(text.error());
  if (auto reach = reach_manager(a.system); !reach) return fail(reach.error());

  const fs::path dir = unit_dir(a.system);
  const fs::path unit = dir / (*name + ".service");
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Created exclusively: an existing unit, or a link in its place (a masked
  // unit is a link to /dev/null), is never written through.
  const int fd = ::open(unit.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return fail("create service " + *name + ": a unit file already exists at " + unit.string());
    return fail("create service " + *name + ": cannot write " + unit.string() + ": " + os_error(errno));
  }
  bool written = true;
  for (std::size_t done = 0; written && done < text->size();) {
    const ssize_t n = ::write(fd, text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0) written = false;
  if (::close(fd) != 0) written = false;
  if (!written) {
    const int err = errno;
    fs::remove(unit, ec);
    return fail("create service " + *name + ": cannot write " + unit.string() + ": " + os_error(err));
  }
  auto reload = systemctl(a.system, {"daemon-reload"});
  if (!reload || *reload != 0) {
    fs::remove(unit, ec);
    return fail("create service " + *name + ": " + systemctl_words(a.system) + " daemon-reload failed");
  }
  const std::string boot = a.system ? "auto-start at boot" : "auto-start with the user's session";
  auto started = systemctl(a.system, {"enable", "--now", *name + ".service"});
  const std::string manage = systemctl_words(a.system);
  if (!started || *started != 0) {
    const std::string why = started ? manage + " enable --now exited with status " + std::to_string(*started)
                                    : started.error();
    return succeed("service " + *name + " installed (" + boot + "), but starting it now failed: " + why +
                   "\nStart it with: " + manage + " enable --now " + *name);
  }
  return succeed("service " + *name + " installed (" + boot + ") and starting.\nLogs: " +
                 service_log_path(*canonical).string() + " (or the log_file set in the config).\nManage it with: " +
                 manage + " stop " + *name + " / " + manage + " start " + *name +
                 " / quillet-runner service uninstall --config " + canonical->string() + with_system(a.system));
}

int uninstall(const ServiceAction& a) {
  std::string name;
  if (a.name) {
    if (auto ok = validate_unit_name(*a.name); !ok) return fail(ok.error());
    name = *a.name;
  } else if (a.config) {
    auto canonical = canonical_config_path(*a.config);
    if (!canonical) return fail(canonical.error());
    auto n = service_name_for(*canonical, std::nullopt);
    if (!n) return fail(n.error());
    name = *n;
  } else {
    return fail("pass --config or --name to identify the service");
  }
  const fs::path unit = unit_dir(a.system) / (name + ".service");
  std::error_code ec;
  if (!fs::exists(unit, ec)) return fail("open service " + name + ": no unit file at " + unit.string());
  if (auto reach = reach_manager(a.system); !reach) return fail(reach.error());
  // Stopping may fail (already stopped); the removal goes on regardless.
  (void)systemctl(a.system, {"disable", "--now", name + ".service"});
  if (!fs::remove(unit, ec) || ec) return fail("delete service " + name + ": " + (ec ? ec.message() : "not removed"));
  (void)systemctl(a.system, {"daemon-reload"});
  return succeed("service " + name + " removed");
}

int run(const ServiceAction& a) {
  auto canonical = canonical_config_path(*a.config);
  if (!canonical) return fail(canonical.error());
  if (!common::env::contains("INVOCATION_ID")) {
    std::fputs("not running under the service manager (no systemd invocation id) \u2014 run the server directly "
               "with\n  quillet-runner --config <file>\n",
               stderr);
    return 1;
  }
  auto loaded = Config::load_file(*canonical);
  std::optional<fs::path> log_file = loaded && loaded->log_file ? loaded->log_file : service_log_path(*canonical);
  admin::init_logging(log_file);
  Cli cli = parse_cli_from_args({"quillet-runner", "--config", canonical->string()});
  auto resolved = resolve_settings(cli);
  if (!resolved) {
    common::log::error(kServiceTarget, "config error", {{"e", resolved.error().to_string()}});
    common::log::flush();
    return 2;
  }
  auto served = runner_serve(std::move(*resolved));
  if (!served) {
    common::log::error(kServiceTarget, "server error", {{"e", served.error()}});
    common::log::flush();
    return 1;
  }
  return 0;
}

int stop(const ServiceAction& a) {
  auto canonical = canonical_config_path(*a.config);
  if (!canonical) return fail(canonical.error());
  auto loaded = Config::load_file(*canonical);
  const std::uint16_t port = loaded ? loaded->port : 0;
  const admin::AdminTarget target{port, std::nullopt};
  // The outcome does not matter: a runner that is gone is stopped.
  (void)admin::post_shutdown(target, 25'000);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const auto probe = admin::probe_socket(target.path());
    if (probe != admin::SocketProbe::Listening && probe != admin::SocketProbe::Busy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}

}  // namespace

std::expected<fs::path, std::string> canonical_config_path(const fs::path& typed) {
  std::error_code ec;
  fs::path p = fs::canonical(typed, ec);
  if (ec) return std::unexpected("config file " + typed.string() + ": " + ec.message() + " (os error " +
                                 std::to_string(ec.value()) + ")");
  return p;
}

std::expected<void, std::string> validate_unit_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 247 && name.front() != '.' && name.front() != '-';
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.' || c == ':';
    ok = ok && allowed;
  }
  if (ok) return {};
  return std::unexpected("invalid service name " + common::debug_str(common::utf8_lossy(name)) +
                         ": use 1 to 247 letters, digits, '-', '_', '.' or ':', not starting with '.' or '-'");
}

std::expected<std::string, std::string> service_name_for(const fs::path& canonical,
                                                         const std::optional<std::string>& name) {
  if (name) {
    if (auto ok = validate_unit_name(*name); !ok) return std::unexpected(ok.error());
    return *name;
  }
  auto c = Config::load_file(canonical);
  if (!c) return std::unexpected(c.error().to_string());
  return "quillet-runner-" + std::to_string(c->port);
}

fs::path service_log_path(const fs::path& canonical) {
  const std::string file = canonical.filename().string();
  const auto dot = file.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
  return canonical.parent_path() / (stem + ".toml.log");
}

std::string systemd_quote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

fs::path unit_dir(bool system) {
  if (system) return "/etc/systemd/system";
  if (auto xdg = common::env::get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::path(*xdg) / "systemd" / "user";
  }
  const auto home = common::env::get("HOME");
  return fs::path(home && !home->empty() ? *home : std::string(".")) / ".config" / "systemd" / "user";
}

std::expected<std::string, std::string> unit_file_text(const UnitSpec& s) {
  const std::string exe = s.executable.string();
  const std::string config = s.config.string();
  if (has_control(exe) || has_control(config)) {
    return std::unexpected("a path holds a control character, which a systemd unit file cannot carry: " +
                           common::utf8_lossy(config));
  }
  auto percent = [](std::string_view v) {
    std::string out;
    for (char c : v) {
      if (c == '%') out += '%';
      out += c;
    }
    return out;
  };
  const std::string run = systemd_quote(exe) + " service run --config " + systemd_quote(config);
  const std::string stop = systemd_quote(exe) + " service stop --config " + systemd_quote(config);
  std::string t;
  t += "# Written by quillet-runner service install; remove it with quillet-runner service uninstall.\n";
  t += "[Unit]\n";
  t += "Description=Quillet model server (" + s.name + ") \u2014 config: " + percent(config) + "\n";
  t += "After=network-online.target\nWants=network-online.target\n\n";
  t += "[Service]\nType=exec\n";
  t += "ExecStart=" + run + "\n";
  t += "ExecStop=" + stop + "\n";
  t += "TimeoutStopSec=35\nKillMode=mixed\nRestart=on-failure\nRestartSec=5\n";
  if (s.system && s.account) t += "User=" + *s.account + "\n";
  t += "NoNewPrivileges=yes\nUMask=0077\n\n";
  t += "[Install]\n";
  t += std::string("WantedBy=") + (s.system ? "multi-user.target" : "default.target") + "\n";
  return t;
}

int service_command(const ServiceAction& action) {
  switch (action.kind) {
    case ServiceActionKind::Install: return install(action);
    case ServiceActionKind::Uninstall: return uninstall(action);
    case ServiceActionKind::Run: return run(action);
    case ServiceActionKind::Stop: return stop(action);
  }
  return 1;
}

}  // namespace quillet::runner
