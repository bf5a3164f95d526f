#include "manager/records/elections.hpp"

#include <algorithm>
#include <sstream>
#include <toml++/toml.h>

#include "common/utf8.hpp"
#include "manager/records/orders.hpp"

namespace quillet::manager::records {

namespace {

using Err = std::unexpected<std::string>;

std::string where(const toml::node& n) {
  const auto& src = n.source();
  if (!src.begin) return {};
  return " at line " + std::to_string(src.begin.line) + " column " + std::to_string(src.begin.column);
}

std::string type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    default: return "datetime";
  }
}

std::string invalid_type(const toml::node& n, std::string_view expected) {
  return "invalid type: " + type_name(n) + ", expected " + std::string(expected) + where(n);
}

std::expected<std::string, std::string> read_string(const toml::node& n, std::string_view expected) {
  if (auto s = n.as_string()) return s->get();
  return Err(invalid_type(n, expected));
}

template <class T>
std::expected<T, std::string> read_unsigned(const toml::node& n, std::string_view name) {
  auto i = n.as_integer();
  if (!i) return Err(invalid_type(n, name));
  std::int64_t v = i->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
    return Err("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(name) + where(n));
  return static_cast<T>(v);
}

std::expected<Election, std::string> read_election(const toml::table& t) {
  Election e;
  bool has_model = false, has_port = false, has_config = false;
  for (const auto& [key, node] : t) {
    std::string_view k = key.str();
    if (k == "model") {
      auto v = read_string(node, "a string");
      if (!v) return Err("model: " + v.error());
      e.model = std::move(*v), has_model = true;
    } else if (k == "artifact") {
      auto v = read_string(node, "a string");
      if (!v) return Err("artifact: " + v.error());
      e.artifact = std::move(*v);
    } else if (k == "port") {
      auto v = read_unsigned<std::uint16_t>(node, "u16");
      if (!v) return Err("port: " + v.error());
      e.port = *v, has_port = true;
    } else if (k == "config") {
      auto v = read_string(node, "path string");
      if (!v) return Err("config: " + v.error());
      e.config = std::filesystem::path(*v), has_config = true;
    } else if (k == "runner_version") {
      auto v = read_string(node, "a string");
      if (!v) return Err("runner_version: " + v.error());
      e.runner_version = std::move(*v);
    } else if (k == "pinned") {
      auto b = node.as_boolean();
      if (!b) return Err("pinned: " + invalid_type(node, "a boolean"));
      e.pinned = b->get();
    }
  }
  if (!has_model) return Err("missing field `model`");
  if (!has_port) return Err("missing field `port`");
  if (!has_config) return Err("missing field `config`");
  return e;
}

// A TOML basic string: double quotes, with the escapes TOML defines.
std::string toml_basic_string(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::expected<ManagedFile, std::string> read_managed_file(std::string_view text) {
  toml::table doc;
  try {
    // toml++ refuses a repeated key as a parse error.
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string msg(e.description());
    const auto& b = e.source().begin;
    if (b) msg += " at line " + std::to_string(b.line) + " column " + std::to_string(b.column);
    return Err(msg);
  }
  ManagedFile f;
  f.runner.clear();
  bool has_version = false;
  for (const auto& [key, node] : doc) {
    std::string_view k = key.str();
    if (k == "version") {
      auto v = read_unsigned<std::uint32_t>(node, "u32");
      if (!v) return Err("version: " + v.error());
      f.version = *v, has_version = true;
    } else if (k == "runner") {
      auto arr = node.as_array();
      if (!arr) return Err("runner: " + invalid_type(node, "a sequence"));
      for (std::size_t i = 0; i < arr->size(); ++i) {
        auto t = (*arr)[i].as_table();
        if (!t) return Err("runner[" + std::to_string(i) + "]: " + invalid_type((*arr)[i], "struct Election"));
        auto e = read_election(*t);
        if (!e) return Err("runner[" + std::to_string(i) + "]: " + e.error());
        f.runner.push_back(std::move(*e));
      }
    }
  }
  if (!has_version) return Err("missing field `version`");
  return f;
}

std::expected<std::string, std::string> write_managed_file(const ManagedFile& f) {
  for (const auto& e : f.runner)
    if (!common::valid_utf8(e.config.native())) return Err("path contains invalid UTF-8 characters");
  std::ostringstream out;
  out << "# managed.toml \xE2\x80\x94 written by quillet-manager (doc 11.2). Desired state:\n"
         "# each [[runner]] is respawned on manager boot if its port is not serving.\n"
         "# Hand-edits are honored on the next boot but rewritten by the next\n"
         "# spawn/stop through the manager.\n"
      << "version = " << f.version << "\n";
  // toml++ orders a table's keys by name; the elections keep their
  // declaration order, so each [[runner]] table is written by hand.
  for (const auto& e : f.runner) {
    auto quoted = [](const std::string& s) { return toml_basic_string(s); };
    out << "\n[[runner]]\n";
    out << "model = " << quoted(e.model) << "\n";
    if (e.artifact) out << "artifact = " << quoted(*e.artifact) << "\n";
    out << "port = " << e.port << "\n";
    out << "config = " << quoted(e.config.string()) << "\n";
    if (e.runner_version) out << "runner_version = " << quoted(*e.runner_version) << "\n";
    if (e.pinned) out << "pinned = true\n";
  }
  return out.str();
}

void save_election(ManagedFile& f, Election e) {
  std::erase_if(f.runner, [&](const Election& x) { return x.port == e.port; });
  f.runner.push_back(std::move(e));
  stable_sort_by(f.runner, [](const Election& x) { return x.port; });
}

}  // namespace quillet::manager::records
