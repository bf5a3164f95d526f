#pragma once
// Floating text boxes of a part: for each anchored drawing whose text box
// holds some text, the text, anchor position and size, the first font,
// colour and size inside, the text direction and the paragraph it is
// anchored in (counted as the body import keeps paragraphs). Never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::carrel {

enum class TextDirection : std::uint8_t { horizontal, vertical, vertical_270 };

struct FloatingTextBox {
  std::string text{};
  std::string relative_from_h{}, relative_from_v{};
  std::optional<std::string> font{}, color{};
  std::int64_t offset_h = 0, offset_v = 0, cx = 0, cy = 0;
  std::uint64_t paragraph_index = 0;
  std::uint32_t font_size = 0;
  TextDirection text_direction = TextDirection::horizontal;
  bool operator==(const FloatingTextBox&) const = default;
};

std::vector<FloatingTextBox> scan_floating_text_boxes(std::string_view xml);

}  // namespace quillet::carrel
