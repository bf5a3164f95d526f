#include "admin/codec.hpp"

#include <zstd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/json_depth.hpp"
#include "common/utf8.hpp"

namespace quillet::admin {

using nlohmann::json;

std::string RecordError::to_string() const {
  switch (kind_) {
    case Kind::Cbor: return "record cbor: " + cause_;
    case Kind::Zstd: return "record zstd: " + cause_;
    case Kind::UnknownVersion: {
      static constexpr char hex[] = "0123456789abcdef";
      std::string b = {hex[byte_ >> 4], hex[byte_ & 15]};
      return "unknown record format version 0x" + b + " (written by a newer quillet?)";
    }
    case Kind::Empty: return "empty record blob";
  }
  return {};
}

// ---- CBOR writer ----

namespace {

void put_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t arg) {
  std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    out.push_back(m | static_cast<std::uint8_t>(arg));
    return;
  }
  int bytes = arg <= 0xff ? 1 : arg <= 0xffff ? 2 : arg <= 0xffffffffULL ? 4 : 8;
  out.push_back(m | static_cast<std::uint8_t>(bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

double half_to_double(std::uint16_t h) {
  int exp = (h >> 10) & 0x1f;
  int mant = h & 0x3ff;
  double v;
  if (exp == 0) v = std::ldexp(mant, -24);
  else if (exp == 31) v = mant ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  else v = std::ldexp(mant + 1024, exp - 25);
  return (h & 0x8000) ? -v : v;
}

// The half-precision pattern of `v` when converting back gives the same
// 64-bit pattern.
std::optional<std::uint16_t> exact_half(double v) {
  std::uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  double a = std::fabs(v);
  std::uint16_t h;
  if (std::isnan(v)) {
    h = sign | 0x7e00;
  } else if (std::isinf(v)) {
    h = sign | 0x7c00;
  } else if (a == 0) {
    h = sign;
  } else if (a < std::ldexp(1.0, -14)) {
    double s = std::ldexp(a, 24);
    if (s != std::floor(s)) return std::nullopt;
    h = sign | static_cast<std::uint16_t>(s);
  } else if (a < 65536.0) {
    int e = 0;
    std::frexp(a, &e);
    int E = e - 1;
    if (E > 15) return std::nullopt;
    double s = std::ldexp(a, 10 - E);
    if (s != std::floor(s)) return std::nullopt;
    h = sign | static_cast<std::uint16_t>((E + 15) << 10) | static_cast<std::uint16_t>(static_cast<int>(s) - 1024);
  } else {
    return std::nullopt;
  }
  if (std::bit_cast<std::uint64_t>(half_to_double(h)) != std::bit_cast<std::uint64_t>(v)) return std::nullopt;
  return h;
}

void put_float(std::vector<std::uint8_t>& out, double v) {
  if (auto h = exact_half(v)) {
    out.push_back(0xf9);
    out.push_back(static_cast<std::uint8_t>(*h >> 8));
    out.push_back(static_cast<std::uint8_t>(*h));
    return;
  }
  float f = static_cast<float>(v);
  if (std::bit_cast<std::uint64_t>(static_cast<double>(f)) == std::bit_cast<std::uint64_t>(v)) {
    std::uint32_t b = std::bit_cast<std::uint32_t>(f);
    out.push_back(0xfa);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(b >> (8 * i)));
    return;
  }
  std::uint64_t b = std::bit_cast<std::uint64_t>(v);
  out.push_back(0xfb);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(b >> (8 * i)));
}

void put_text(std::vector<std::uint8_t>& out, const std::string& s) {
  put_head(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

void write_cbor(const json& v, std::vector<std::uint8_t>& out) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded: out.push_back(0xf6); break;
    case json::value_t::boolean: out.push_back(v.get<bool>() ? 0xf5 : 0xf4); break;
    case json::value_t::number_unsigned: put_head(out, 0, v.get<std::uint64_t>()); break;
    case json::value_t::number_integer: {
      std::int64_t n = v.get<std::int64_t>();
      if (n >= 0) put_head(out, 0, static_cast<std::uint64_t>(n));
      else put_head(out, 1, static_cast<std::uint64_t>(-1 - n));
      break;
    }
    case json::value_t::number_float: put_float(out, v.get<double>()); break;
    case json::value_t::string: put_text(out, v.get_ref<const std::string&>()); break;
    case json::value_t::array:
      put_head(out, 4, v.size());
      for (const auto& e : v) write_cbor(e, out);
      break;
    case json::value_t::object:
      // nlohmann's object map already iterates keys in byte order.
      put_head(out, 5, v.size());
      for (const auto& [k, e] : v.items()) {
        put_text(out, k);
        write_cbor(e, out);
      }
      break;
    case json::value_t::binary:
      put_head(out, 2, v.get_binary().size());
      out.insert(out.end(), v.get_binary().begin(), v.get_binary().end());
      break;
  }
}

// ---- CBOR reader ----

namespace {

class CborReader {
 public:
  explicit CborReader(std::span<const std::uint8_t> b) : b_(b) {}

  std::expected<json, std::string> item(int depth) {
    if (depth > 256) return std::unexpected("nesting deeper than 256 levels");
    if (pos_ >= b_.size()) return std::unexpected(eof());
    std::uint8_t ib = b_[pos_++];
    std::uint8_t major = ib >> 5, info = ib & 31;
    if (major == 7) return simple(info);
    if (info == 31) {
      if (major == 2 || major == 3) return indefinite_text(major);
      if (major == 4) return indefinite_array(depth);
      if (major == 5) return indefinite_map(depth);
      return std::unexpected(at("indefinite length on a type that has none"));
    }
    auto arg = argument(info);
    if (!arg) return std::unexpected(arg.error());
    switch (major) {
      case 0: return json(*arg);
      case 1:
        if (*arg > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return std::unexpected(at("negative integer outside the 64-bit range"));
        return json(-1 - static_cast<std::int64_t>(*arg));
      case 2: return std::unexpected(at("byte strings are not part of the record format"));
      case 3: {
        std::string s;
        if (auto r = chunk(*arg, s); !r) return std::unexpected(r.error());
        if (!common::valid_utf8(s)) return std::unexpected(at("text string is not valid UTF-8"));
        return json(std::move(s));
      }
      case 4: {
        if (*arg > b_.size() - pos_) return std::unexpected(eof());
        json a = json::array();
        for (std::uint64_t i = 0; i < *arg; ++i) {
          auto e = item(depth + 1);
          if (!e) return e;
          a.push_back(std::move(*e));
        }
        return a;
      }
      case 5: {
        if (*arg > b_.size() - pos_) return std::unexpected(eof());
        json o = json::object();
        for (std::uint64_t i = 0; i < *arg; ++i)
          if (auto r = entry(o, depth); !r) return std::unexpected(r.error());
        return o;
      }
      default: return std::unexpected(at("tags are not part of the record format"));
    }
  }

 private:
  std::string eof() const { return "unexpected end of input at offset " + std::to_string(b_.size()); }
  std::string at(const std::string& what) const { return what + " at offset " + std::to_string(pos_ - 1); }

  std::expected<std::uint64_t, std::string> argument(std::uint8_t info) {
    if (info < 24) return info;
    int n = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
    if (n == 0) return std::unexpected(at("reserved additional information"));
    if (b_.size() - pos_ < static_cast<std::size_t>(n)) return std::unexpected(eof());
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }

  std::expected<void, std::string> chunk(std::uint64_t n, std::string& s) {
    if (n > b_.size() - pos_) return std::unexpected(eof());
    s.append(reinterpret_cast<const char*>(b_.data() + pos_), static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return {};
  }

  bool at_break() {
    if (pos_ < b_.size() && b_[pos_] == 0xff) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::expected<json, std::string> indefinite_text(std::uint8_t major) {
    if (major == 2) return std::unexpected(at("byte strings are not part of the record format"));
    std::string s;
    while (!at_break()) {
      if (pos_ >= b_.size()) return std::unexpected(eof());
      std::uint8_t ib = b_[pos_++];
      if ((ib >> 5) != 3 || (ib & 31) == 31) return std::unexpected(at("bad chunk in an indefinite text string"));
      auto n = argument(ib & 31);
      if (!n) return std::unexpected(n.error());
      if (auto r = chunk(*n, s); !r) return std::unexpected(r.error());
    }
    if (!common::valid_utf8(s)) return std::unexpected(at("text string is not valid UTF-8"));
    return json(std::move(s));
  }

  std::expected<json, std::string> indefinite_array(int depth) {
    json a = json::array();
    while (!at_break()) {
      auto e = item(depth + 1);
      if (!e) return e;
      a.push_back(std::move(*e));
    }
    return a;
  }

  std::expected<json, std::string> indefinite_map(int depth) {
    json o = json::object();
    while (!at_break())
      if (auto r = entry(o, depth); !r) return std::unexpected(r.error());
    return o;
  }

  std::expected<void, std::string> entry(json& o, int depth) {
    if (pos_ >= b_.size()) return std::unexpected(eof());
    if ((b_[pos_] >> 5) != 3) {
      ++pos_;
      return std::unexpected(at("map key is not a text string"));
    }
    auto k = item(depth + 1);
    if (!k) return std::unexpected(k.error());
    auto v = item(depth + 1);
    if (!v) return std::unexpected(v.error());
    o[k->get<std::string>()] = std::move(*v);  // a repeated key: the last wins
    return {};
  }

  std::expected<json, std::string> simple(std::uint8_t info) {
    auto finite_or_null = [](double d) { return std::isfinite(d) ? json(d) : json(nullptr); };
    switch (info) {
      case 20: return json(false);
      case 21: return json(true);
      case 22:
      case 23: return json(nullptr);
      case 25: {
        auto a = argument(25);
        if (!a) return std::unexpected(a.error());
        return finite_or_null(half_to_double(static_cast<std::uint16_t>(*a)));
      }
      case 26: {
        auto a = argument(26);
        if (!a) return std::unexpected(a.error());
        return finite_or_null(std::bit_cast<float>(static_cast<std::uint32_t>(*a)));
      }
      case 27: {
        auto a = argument(27);
        if (!a) return std::unexpected(a.error());
        return finite_or_null(std::bit_cast<double>(*a));
      }
      case 31: return std::unexpected(at("unexpected break"));
      default: return std::unexpected(at("simple value " + std::to_string(info) + " is not part of the record format"));
    }
  }

  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

json sample_records() {
  const std::string rid = "req_", hex32 = "0123456789abcdef0123456789abcdef";
  json s1 = {{"seq", 123456},
             {"ts_ms", 1770000000000},
             {"endpoint", "/v1/embeddings"},
             {"status", 200},
             {"duration_ms", 12},
             {"stream", false},
             {"request_id", rid + hex32},
             {"gen_ai.request.model", "qwen3-embedding-06b"},
             {"gen_ai.usage.input_tokens", 128}};
  json s2 = {{"seq", 123457},
             {"ts_ms", 1770000000000},
             {"endpoint", "/v1/messages"},
             {"status", 429},
             {"duration_ms", 3450},
             {"stream", true},
             {"request_id", rid + "fedcba9876543210fedcba9876543210"},
             {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
             {"session_id", "roravi-chat-1a2b3c4d"},
             {"user", "alex"},
             {"gen_ai.request.model", "gemma-4-31b"},
             {"gen_ai.usage.input_tokens", 2048},
             {"gen_ai.usage.output_tokens", 64},
             {"gen_ai.response.finish_reasons", json::array({"length"})},
             {"quillet.api_key_hash", "9f86d081884c7d65"},
             {"quillet.origin", "studio"},
             {"quillet.client_disconnected", true}};
  json s3 = {{"seq", 123458},
             {"ts_ms", 1770000000000},
             {"endpoint", "/v1/responses"},
             {"status", 200},
             {"duration_ms", 8900},
             {"stream", true},
             {"request_id", rid + "00112233445566778899aabbccddeeff"},
             {"gen_ai.request.model", "laguna-xs-35b"},
             {"gen_ai.usage.input_tokens", 18234},
             {"gen_ai.usage.output_tokens", 512},
             {"gen_ai.response.finish_reasons", json::array({"tool_calls"})},
             {"quillet.origin", "batch"},
             {"quillet.prefix_resume_pos", 17920},
             {"quillet.spec_drafted", 640},
             {"quillet.spec_accepted", 480}};
  json s4 = {{"seq", 123459},
             {"ts_ms", 1770000000000},
             {"endpoint", "/v1/chat/completions"},
             {"status", 200},
             {"duration_ms", 5678},
             {"stream", true},
             {"request_id", rid + "ffeeddccbbaa99887766554433221100"},
             {"session_id", "roravi-chat-5e6f7a8b"},
             {"gen_ai.request.model", "granite-4h"},
             {"gen_ai.usage.input_tokens", 4096},
             {"gen_ai.usage.output_tokens", 256},
             {"gen_ai.response.finish_reasons", json::array({"stop"})},
             {"quillet.prefix_resume_pos", 3968},
             {"quillet.spec_drafted", 320},
             {"quillet.spec_accepted", 240},
             {"quillet.tokenize_ms", 8},
             {"quillet.queue_ms", 14},
             {"quillet.prefill_ms", 120},
             {"quillet.decode_ms", 5530},
             {"quillet.kv_pages", 34},
             {"quillet.ttft_ms", 145},
             {"quillet.decode_tok_s", 46.5}};
  return json::array({s1, s2, s3, s4});
}

ZSTD_CDict* cdict() {
  static ZSTD_CDict* d = [] {
    const auto& dict = record_dictionary();
    ZSTD_CDict* c = ZSTD_createCDict(dict.data(), dict.size(), 19);
    if (!c) std::abort();  // only when memory is exhausted
    return c;
  }();
  return d;
}

ZSTD_DDict* ddict() {
  static ZSTD_DDict* d = [] {
    const auto& dict = record_dictionary();
    ZSTD_DDict* c = ZSTD_createDDict(dict.data(), dict.size());
    if (!c) std::abort();
    return c;
  }();
  return d;
}

}  // namespace

std::expected<json, std::string> read_cbor(std::span<const std::uint8_t> bytes) {
  CborReader r(bytes);
  return r.item(1);
}

const std::vector<std::uint8_t>& record_dictionary() {
  static const std::vector<std::uint8_t> dict = [] {
    std::vector<std::uint8_t> out;
    out.reserve(1024);
    for (const auto& s : sample_records()) write_cbor(s, out);
    return out;
  }();
  return dict;
}

std::expected<std::vector<std::uint8_t>, RecordError> encode_record(const json& record) {
  std::vector<std::uint8_t> cbor;
  cbor.reserve(512);
  write_cbor(record, cbor);
  // Contexts are kept for reuse across calls and threads: setting one up
  // for level 19 costs far more than compressing a record, and a
  // single-shot compression gives the same frame either way.
  struct Pool {
    std::mutex mu;
    std::vector<ZSTD_CCtx*> free;
    ~Pool() {
      for (ZSTD_CCtx* c : free) ZSTD_freeCCtx(c);
    }
  };
  static Pool pool;
  struct Lease {
    ZSTD_CCtx* c = nullptr;
    Lease() {
      {
        std::lock_guard lock(pool.mu);
        if (!pool.free.empty()) {
          c = pool.free.back();
          pool.free.pop_back();
          return;
        }
      }
      c = ZSTD_createCCtx();
      if (!c) std::abort();  // only when memory is exhausted
    }
    ~Lease() {
      std::lock_guard lock(pool.mu);
      pool.free.push_back(c);
    }
  } cctx;
  std::vector<std::uint8_t> out(1 + ZSTD_compressBound(cbor.size()));
  out[0] = kRecordFormat1;
  std::size_t n = ZSTD_compress_usingCDict(cctx.c, out.data() + 1, out.size() - 1, cbor.data(), cbor.size(), cdict());
  if (ZSTD_isError(n)) return std::unexpected(RecordError::zstd(ZSTD_getErrorName(n)));
  out.resize(1 + n);
  return out;
}

std::expected<json, RecordError> decode_record(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return std::unexpected(RecordError::empty());
  std::uint8_t first = blob[0];
  if (first == kRecordFormat1) {
    auto frame = blob.subspan(1);
    // Size the buffer from the frame header; the 4 MiB bound holds either way.
    unsigned long long want = ZSTD_getFrameContentSize(frame.data(), frame.size());
    std::size_t cap = kRecordMaxDecoded;
    if (want != ZSTD_CONTENTSIZE_UNKNOWN && want != ZSTD_CONTENTSIZE_ERROR && want <= kRecordMaxDecoded)
      cap = static_cast<std::size_t>(want);
    std::vector<std::uint8_t> out(cap);
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!dctx) std::abort();
    std::size_t n = ZSTD_decompress_usingDDict(dctx, out.data(), out.size(), frame.data(), frame.size(), ddict());
    ZSTD_freeDCtx(dctx);
    if (ZSTD_isError(n)) return std::unexpected(RecordError::zstd(ZSTD_getErrorName(n)));
    auto v = read_cbor(std::span(out.data(), n));
    if (!v) return std::unexpected(RecordError::cbor(v.error()));
    return std::move(*v);
  }
  if (first >= 0x02 && first <= 0x08) return std::unexpected(RecordError::unknown_version(first));
  std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
  if (auto at = common::json_too_deep_at(text, 128); at != std::string_view::npos)
    return std::unexpected(RecordError::cbor("nesting deeper than 128 levels at offset " + std::to_string(at)));
  try {
    // nlohmann accepts only white space after the value.
    return json::parse(text);
  } catch (const json::parse_error& e) {
    return std::unexpected(RecordError::cbor(e.what()));
  }
}

}  // namespace quillet::admin
