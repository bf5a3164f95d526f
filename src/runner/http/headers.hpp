#pragma once
// HTTP header fields: names compared without regard to ASCII case, order
// and repeated fields kept as received.
#include <string>
#include <string_view>
#include <vector>

namespace quillet::runner::http {

struct HeaderField {
  std::string name;
  std::string value;
};

class Headers {
 public:
  // The first value of `name`, or null.
  const std::string* get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  // Every value of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  // Replaces every field of `name` with one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<HeaderField>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<HeaderField> fields_;
};

bool iequals(std::string_view a, std::string_view b);
// True when the comma-separated header value lists `token` (ASCII case ignored).
bool has_token(std::string_view list, std::string_view token);
// A header value made only of visible ASCII (0x20..0x7E) and tab.
bool is_visible_ascii(std::string_view value);

}  // namespace quillet::runner::http
