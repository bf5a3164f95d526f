#include "ostler/orders.hpp"

#include <bit>
#include <cstdint>
#include <string>

namespace quillet::ostler {

namespace {

std::string af_key(std::string_view name) {
  if (name.size() != 2) return std::string(name);
  return std::string{name[0], '0', name[1]};
}

// Maps the bits so that signed integer order is totalOrder.
std::int64_t total_order_key(double v) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace

bool af_point_name_order(std::string_view a, std::string_view b) noexcept {
  if (a.size() == b.size()) return a < b;  // same result as the keys, without building them
  // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
  return std::string_view(af_key(a)) < std::string_view(af_key(b));
}

bool total_order_less(double a, double b) noexcept { return total_order_key(a) < total_order_key(b); }

}  // namespace quillet::ostler
