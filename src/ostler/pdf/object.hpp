#pragma once
// The values the PDF reader hands around. A PdfObject owns its payload and
// every child; copies are deep. Dictionaries keep file order and duplicate
// keys, and every lookup takes the first entry of a key, byte for byte.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillet::ostler::pdf {

struct PdfObject;
struct PdfDictEntry;

// A string or name body: bytes, no text encoding applied.
struct PdfString {
  std::string bytes;
  friend bool operator==(const PdfString&, const PdfString&) = default;
};
struct PdfName {
  std::string bytes;
  friend bool operator==(const PdfName&, const PdfName&) = default;
};
using PdfArray = std::vector<PdfObject>;

struct PdfDict {
  std::vector<PdfDictEntry> entries;

  // First entry with exactly these key bytes; works on a Dict or a Stream's
  // dictionary, every other variant has no entries.
  static const PdfObject* get(const PdfObject& object, std::string_view key) noexcept;
  [[nodiscard]] const PdfObject* find(std::string_view key) const noexcept;
  void add(std::string key, PdfObject value);
  friend bool operator==(const PdfDict&, const PdfDict&);
};

struct PdfStream {
  PdfDict dict;
  // The body as stored: still filtered, still encrypted until the document decrypts it.
  std::vector<std::uint8_t> data;
  friend bool operator==(const PdfStream&, const PdfStream&) = default;
};

struct PdfRef {
  std::uint32_t num = 0;
  std::uint16_t generation = 0;
  friend bool operator==(const PdfRef&, const PdfRef&) = default;
};

struct PdfNull {
  friend bool operator==(const PdfNull&, const PdfNull&) = default;
};

enum class PdfKind : std::uint8_t { Bool, Int, Real, String, Name, Array, Dict, Stream, Ref, Null };

struct PdfObject {
  // Alternatives in PdfKind's order.
  using Value = std::variant<bool, std::int64_t, double, PdfString, PdfName, PdfArray, PdfDict, PdfStream, PdfRef, PdfNull>;
  Value value;

  PdfObject();
  PdfObject(Value v);
  PdfObject(const PdfObject&);
  PdfObject(PdfObject&&) noexcept;
  PdfObject& operator=(const PdfObject&);
  PdfObject& operator=(PdfObject&&) noexcept;
  ~PdfObject();

  // Defined below PdfDictEntry: building a Value needs every alternative complete.
  static PdfObject boolean(bool b);
  static PdfObject integer(std::int64_t i);
  static PdfObject real(double d);
  static PdfObject string(std::string bytes);
  static PdfObject name(std::string bytes);
  static PdfObject array(PdfArray items);
  static PdfObject dict(PdfDict d);
  static PdfObject stream(PdfDict d, std::vector<std::uint8_t> data);
  static PdfObject ref(std::uint32_t num, std::uint16_t generation);
  static PdfObject null();

  [[nodiscard]] PdfKind kind() const noexcept { return static_cast<PdfKind>(value.index()); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == PdfKind::Null; }
  // Borrowed views of one variant; null when the object is another one.
  [[nodiscard]] const bool* as_bool() const noexcept { return std::get_if<0>(&value); }
  [[nodiscard]] const std::int64_t* as_int() const noexcept { return std::get_if<1>(&value); }
  [[nodiscard]] const double* as_real() const noexcept { return std::get_if<2>(&value); }
  [[nodiscard]] const PdfString* as_string() const noexcept { return std::get_if<3>(&value); }
  [[nodiscard]] const PdfName* as_name() const noexcept { return std::get_if<4>(&value); }
  [[nodiscard]] const PdfArray* as_array() const noexcept { return std::get_if<5>(&value); }
  [[nodiscard]] const PdfDict* as_dict() const noexcept { return std::get_if<6>(&value); }
  [[nodiscard]] const PdfStream* as_stream() const noexcept { return std::get_if<7>(&value); }
  [[nodiscard]] const PdfRef* as_ref() const noexcept { return std::get_if<8>(&value); }
  [[nodiscard]] PdfStream* as_stream() noexcept { return std::get_if<7>(&value); }
  [[nodiscard]] PdfDict* as_dict() noexcept { return std::get_if<6>(&value); }
  [[nodiscard]] PdfArray* as_array() noexcept { return std::get_if<5>(&value); }
  // The dictionary of a Dict, or of a Stream; null for everything else.
  [[nodiscard]] const PdfDict* dict_of() const noexcept;
  // A Name's bytes when they are valid UTF-8.
  [[nodiscard]] std::optional<std::string_view> as_name_text() const noexcept;
  // True for a Name with exactly these bytes.
  [[nodiscard]] bool is_name(std::string_view bytes) const noexcept;

  friend bool operator==(const PdfObject&, const PdfObject&);
};

struct PdfDictEntry {
  std::string key;
  PdfObject value;
  friend bool operator==(const PdfDictEntry&, const PdfDictEntry&) = default;
};

inline PdfObject PdfObject::boolean(bool b) { return PdfObject(Value(std::in_place_index<0>, b)); }
inline PdfObject PdfObject::integer(std::int64_t i) { return PdfObject(Value(std::in_place_index<1>, i)); }
inline PdfObject PdfObject::real(double d) { return PdfObject(Value(std::in_place_index<2>, d)); }
inline PdfObject PdfObject::string(std::string bytes) { return PdfObject(Value(PdfString{std::move(bytes)})); }
inline PdfObject PdfObject::name(std::string bytes) { return PdfObject(Value(PdfName{std::move(bytes)})); }
inline PdfObject PdfObject::ref(std::uint32_t num, std::uint16_t generation) {
  return PdfObject(Value(PdfRef{num, generation}));
}
inline PdfObject PdfObject::null() { return PdfObject(); }

inline PdfObject pdf_object_clone(const PdfObject& object) { return object; }

// The debug form error messages quote: Int(5), Name([70, 108]), Ref { num: 1, generation: 0 }...
std::string debug_string(const PdfObject& object);
// Bytes as a bracketed list of decimal values: [70, 108, 97].
std::string debug_bytes(std::string_view bytes);
// A Real's debug payload: shortest round trip, 1.0 for whole numbers, 1e16 and 1.5e-5 outside [1e-4, 1e16).
std::string debug_real(double value);

// Object identifier.
struct ObjectId {
  std::uint32_t num = 0;
  std::uint16_t generation = 0;
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
};

struct XrefFree {
  std::uint32_t next = 0;
  std::uint16_t generation = 0;
  friend bool operator==(const XrefFree&, const XrefFree&) = default;
};
struct XrefInUse {
  std::uint64_t offset = 0;
  std::uint16_t generation = 0;
  friend bool operator==(const XrefInUse&, const XrefInUse&) = default;
};
struct XrefCompressed {
  std::uint32_t stream = 0;
  std::uint32_t index = 0;
  friend bool operator==(const XrefCompressed&, const XrefCompressed&) = default;
};
using XrefEntry = std::variant<XrefFree, XrefInUse, XrefCompressed>;

}  // namespace quillet::ostler::pdf
