#include "testing/pdf_writer.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

#include "testing/deflate.hpp"

namespace quillet::testing {

PdfWriter::PdfWriter(std::string header) : out_(std::move(header)) {}

PdfWriter& PdfWriter::object(std::uint32_t num, std::string_view body, std::uint16_t generation) {
  offsets_[num] = out_.size();
  pending_[num] = Entry{1, out_.size(), generation};
  out_ += std::to_string(num) + " " + std::to_string(generation) + " obj\n";
  out_ += body;
  out_ += "\nendobj\n";
  size_ = std::max(size_, num + 1);
  return *this;
}

PdfWriter& PdfWriter::stream(std::uint32_t num, std::string_view dict, std::string_view data, std::uint16_t generation) {
  std::string body = "<< " + std::string(dict) + " /Length " + std::to_string(data.size()) + " >>\nstream\n";
  body += data;
  body += "\nendstream";
  return object(num, body, generation);
}

PdfWriter& PdfWriter::compressed(std::uint32_t container, std::uint32_t num, std::string_view body) {
  containers_[container].emplace_back(num, std::string(body));
  size_ = std::max(size_, std::max(num, container) + 1);
  return *this;
}

PdfWriter& PdfWriter::raw(std::string_view bytes) {
  out_ += bytes;
  return *this;
}

PdfWriter& PdfWriter::end_revision(const RevisionOptions& options) {
  for (auto& [container, members] : containers_) {
    std::string header, bodies;
    std::uint32_t index = 0;
    for (auto& [num, body] : members) {
      header += std::to_string(num) + " " + std::to_string(bodies.size()) + " ";
      bodies += body + "\n";
      pending_[num] = Entry{2, container, index++};
    }
    const std::string data = flate_encode(header + bodies);
    stream(container, "/Type /ObjStm /N " + std::to_string(members.size()) + " /First " + std::to_string(header.size()) +
                          " /Filter /FlateDecode",
           data);
  }
  containers_.clear();
  auto recorded = [&](std::uint32_t num, const Entry& e) -> std::uint64_t {
    auto it = options.offset_delta.find(num);
    return it == options.offset_delta.end() ? e.a : static_cast<std::uint64_t>(static_cast<std::int64_t>(e.a) + it->second);
  };
  std::string trailer = "/Size " + std::to_string(size_) + " " + options.trailer;
  if (has_prev_) trailer += " /Prev " + std::to_string(last_xref_);
  const std::uint64_t xref_at = out_.size();
  if (options.style == XrefStyle::Table) {
    out_ += "xref\n";
    if (!has_prev_) out_ += "0 1\n0000000000 65535 f\r\n";
    for_each_run([&](std::uint32_t first, std::uint32_t count) {
      out_ += std::to_string(first) + " " + std::to_string(count) + "\n";
    }, [&](std::uint32_t num, const Entry& e) {
      if (e.type != 1) throw std::logic_error("compressed objects need a stream section");
      char line[32];
      std::snprintf(line, sizeof line, "%010llu %05u n\r\n", static_cast<unsigned long long>(recorded(num, e)), e.b);
      out_ += line;
    });
    out_ += "trailer\n<< " + trailer + " >>\n";
  } else {
    // The section's own object takes the next free number.
    const std::uint32_t self = size_;
    pending_[self] = Entry{1, xref_at, 0};
    ++size_;
    trailer = "/Size " + std::to_string(size_) + " " + options.trailer + (has_prev_ ? " /Prev " + std::to_string(last_xref_) : "");
    std::string rows, index;
    if (!has_prev_) {
      rows += std::string("\x00\x00\x00\x00\x00\xFF\xFF", 7);
      index += "0 1 ";
    }
    for_each_run([&](std::uint32_t first, std::uint32_t count) {
      index += std::to_string(first) + " " + std::to_string(count) + " ";
    }, [&](std::uint32_t num, const Entry& e) {
      const std::uint64_t a = e.type == 1 ? recorded(num, e) : e.a;
      rows.push_back(static_cast<char>(e.type));
      for (int s = 24; s >= 0; s -= 8) rows.push_back(static_cast<char>(a >> s));
      rows.push_back(static_cast<char>(e.b >> 8));
      rows.push_back(static_cast<char>(e.b));
    });
    std::string dict = "/Type /XRef /W [1 4 2] /Index [" + index + "] " + trailer;
    std::string data = rows;
    if (options.png_predictor) {
      data = png_predict(data, 7, 2);
      dict += " /DecodeParms << /Predictor 12 /Columns 7 >>";
    }
    if (options.flate) {
      data = flate_encode(data);
      dict += " /Filter /FlateDecode";
    }
    stream(self, dict, data);
    size_ = self + 1;
  }
  pending_.clear();
  last_xref_ = xref_at;
  has_prev_ = true;
  out_ += "startxref\n" + std::to_string(static_cast<std::int64_t>(xref_at) + options.startxref_delta) + "\n%%EOF\n";
  return *this;
}

std::string flate_encode(std::string_view data) {
  const auto packed = zlib_compress(data);
  return std::string(packed.begin(), packed.end());
}

std::string ascii_hex_encode(std::string_view data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : data) {
    out.push_back(kHex[static_cast<std::uint8_t>(c) >> 4]);
    out.push_back(kHex[static_cast<std::uint8_t>(c) & 15]);
  }
  return out + ">";
}

std::string ascii85_encode(std::string_view data) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, data.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? static_cast<std::uint8_t>(data[i + k]) : 0);
    if (v == 0 && n == 4) {
      out.push_back('z');
      continue;
    }
    char digits[5];
    for (int k = 4; k >= 0; --k) {
      digits[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    out.append(digits, n + 1);
  }
  return out + "~>";
}

std::string run_length_encode(std::string_view data) {
  std::string out;
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t run = 1;
    while (i + run < data.size() && run < 128 && data[i + run] == data[i]) ++run;
    if (run >= 2) {
      out.push_back(static_cast<char>(257 - run));
      out.push_back(data[i]);
      i += run;
      continue;
    }
    std::size_t lit = 1;
    while (i + lit < data.size() && lit < 128 && !(i + lit + 1 < data.size() && data[i + lit] == data[i + lit + 1])) ++lit;
    out.push_back(static_cast<char>(lit - 1));
    out.append(data.substr(i, lit));
    i += lit;
  }
  return out + "\x80";
}

std::string lzw_encode(std::string_view data, bool early_change) {
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  int width = 9;
  auto put = [&](std::uint32_t code) {
    acc = acc << width | code;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<char>(acc >> (bits - 8)));
      bits -= 8;
    }
  };
  std::unordered_map<std::string, std::uint32_t> table;
  std::uint32_t next = 258;
  auto reset = [&] {
    table.clear();
    for (int i = 0; i < 256; ++i) table[std::string(1, static_cast<char>(i))] = static_cast<std::uint32_t>(i);
    next = 258;
  };
  reset();
  put(256);
  std::string w;
  for (const char c : data) {
    std::string wc = w + c;
    if (table.count(wc) != 0) {
      w = wc;
      continue;
    }
    put(table[w]);
    table[wc] = next++;
    // The decoder adds its entry one code later; widen when its table would reach the limit.
    const std::uint32_t limit = (1u << width) - (early_change ? 1u : 0u);
    if (next >= limit + 1 && width < 12) ++width;
    if (next >= 4094) {
      put(256);
      width = 9;
      reset();
    }
    w = std::string(1, c);
  }
  if (!w.empty()) {
    put(table[w]);
    // The decoder adds one more entry on reading that code; the end code may come wider.
    const std::uint32_t limit = (1u << width) - (early_change ? 1u : 0u);
    if (width < 12 && next >= limit) ++width;
  }
  put(257);
  if (bits > 0) out.push_back(static_cast<char>(acc << (8 - bits)));
  return out;
}

std::string png_predict(std::string_view data, std::size_t columns, int type) {
  std::string out;
  std::string prev(columns, '\0');
  for (std::size_t r = 0; r * columns < data.size(); ++r) {
    std::string row(data.substr(r * columns, columns));
    row.resize(columns, '\0');
    out.push_back(static_cast<char>(type));
    for (std::size_t x = 0; x < columns; ++x) {
      const int a = x > 0 ? static_cast<std::uint8_t>(row[x - 1]) : 0;
      const int b = static_cast<std::uint8_t>(prev[x]);
      const int c = x > 0 ? static_cast<std::uint8_t>(prev[x - 1]) : 0;
      int pred = 0;
      switch (type) {
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: break;
      }
      out.push_back(static_cast<char>(static_cast<std::uint8_t>(row[x]) - pred));
    }
    prev = row;
  }
  return out;
}

}  // namespace quillet::testing
