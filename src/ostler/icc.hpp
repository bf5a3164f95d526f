#pragma once
// ICC profile reader: header, tag table, description and copyright texts,
// and the small tag decoders used to show curves and matrices. All numbers
// in a profile are big-endian.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"

namespace quillet::ostler {

using Signature = std::array<std::uint8_t, 4>;

enum class IccDeviceClassKind : std::uint8_t { Scnr, Mntr, Prtr, Link, Abst, Spac, Nmcl, Other };
enum class IccColorSpaceKind : std::uint8_t { Xyz, Lab, Luv, YCbr, Yxy, Rgb, Gray, Hsv, Hls, Cmyk, Cmy, Other };

// The kind, and the signature as stored (kept for Other).
struct IccDeviceClass {
  IccDeviceClassKind kind = IccDeviceClassKind::Other;
  Signature signature{};
};

struct IccColorSpace {
  IccColorSpaceKind kind = IccColorSpaceKind::Other;
  Signature signature{};
};

struct IccDateTime {
  std::uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct IccTag {
  Signature signature{};
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  Bytes data;  // cut at the end of the profile; empty when the offset lies beyond it
};

struct IccProfile {
  std::uint32_t profile_size = 0;
  Signature cmm_type{};
  std::uint8_t version_major = 0;
  std::uint8_t version_minor = 0;
  std::uint8_t version_revision = 0;
  IccDeviceClass device_class;
  IccColorSpace color_space;
  IccColorSpace connection_space;
  IccDateTime created;
  Signature platform{};
  std::uint32_t flags = 0;
  Signature manufacturer{};
  Signature model{};
  std::uint64_t attributes = 0;
  std::uint32_t rendering_intent = 0;
  std::uint8_t rendering_intent_kind = 0;  // the intent capped at 4
  std::array<double, 3> illuminant{};
  Signature creator{};
  std::array<std::uint8_t, 16> profile_id{};
  std::vector<IccTag> tags;
  std::optional<std::string> description;
  std::optional<std::string> copyright;
};

inline constexpr std::uint32_t kMaxIccTags = 1000;

MetadataResult<IccProfile> parse_icc(Bytes data);

[[nodiscard]] IccDeviceClass icc_device_class(Signature s) noexcept;
[[nodiscard]] IccColorSpace icc_color_space(Signature s) noexcept;

[[nodiscard]] std::optional<std::string> icc_desc_text(Bytes tag);
[[nodiscard]] std::optional<std::string> icc_tag_text(Bytes tag);
[[nodiscard]] std::optional<std::string> icc_mluc_text(Bytes tag);
[[nodiscard]] std::optional<std::string> icc_curve_text(Bytes tag);
[[nodiscard]] std::optional<std::vector<double>> icc_s15fixed16_list(Bytes tag);

}  // namespace quillet::ostler
