#pragma once
// Sort orders shared across ostler's readers. All are strict weak orders for
// use with stable sorts.
#include <string_view>

namespace quillet::ostler {

// Autofocus point names: a two-byte name sorts as if its digit were padded
// ("B2" before "B10"); otherwise plain byte order.
[[nodiscard]] bool af_point_name_order(std::string_view a, std::string_view b) noexcept;

// IEEE 754 totalOrder: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN;
// equal only when the bits are identical.
[[nodiscard]] bool total_order_less(double a, double b) noexcept;

}  // namespace quillet::ostler
