#include "ostler/xmp.hpp"

#include <algorithm>
#include <cctype>

#include "common/utf8.hpp"

namespace quillet::ostler {

namespace {

using Text = std::string_view;
constexpr std::size_t npos = Text::npos;

// Code point starting at `i` (valid UTF-8 assumed; a stray byte decodes as itself) and its length.
std::pair<char32_t, std::size_t> decode_at(Text t, std::size_t i) {
  const auto b = static_cast<unsigned char>(t[i]);
  std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + len > t.size()) len = 1;
  if (len == 1) return {b, 1};
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
  return {cp, len};
}

bool ws_at(Text t, std::size_t i) { return common::is_white_space(decode_at(t, i).first); }

// Start of the code point that ends just before `i`.
std::size_t prev_start(Text t, std::size_t i) {
  std::size_t j = i - 1;
  while (j > 0 && i - j < 4 && (static_cast<unsigned char>(t[j]) & 0xC0) == 0x80) --j;
  return j;
}

Text trim(Text t) { return common::trim_white_space(t); }

bool starts_with_at(Text t, std::size_t i, Text s) { return i <= t.size() && t.substr(i).starts_with(s); }

// End of a name that starts at `i`: the first white space, '/' or '>'.
std::size_t name_end(Text t, std::size_t i) {
  while (i < t.size() && t[i] != '/' && t[i] != '>' && !ws_at(t, i)) i += decode_at(t, i).second;
  return i;
}

// A start tag: from its '<' through the first '>' (or to the end).
Text start_tag(Text t, std::size_t lt) {
  const std::size_t gt = t.find('>', lt);
  return gt == npos ? t.substr(lt) : t.substr(lt, gt + 1 - lt);
}

bool skipped_markup(Text t, std::size_t lt) {
  return starts_with_at(t, lt, "</") || starts_with_at(t, lt, "<?") || starts_with_at(t, lt, "<!--");
}

std::optional<Text> read_quoted_value(Text after_eq) {
  std::size_t i = 0;
  while (i < after_eq.size() && ws_at(after_eq, i)) i += decode_at(after_eq, i).second;
  if (i >= after_eq.size() || (after_eq[i] != '"' && after_eq[i] != '\'')) return std::nullopt;
  const std::size_t close = after_eq.find(after_eq[i], i + 1);
  if (close == npos) return std::nullopt;
  return after_eq.substr(i + 1, close - i - 1);
}

// The attribute name ending at `eq`: back to the nearest white space before it.
Text name_before(Text t, std::size_t eq) {
  std::size_t start = eq;
  while (start > 0) {
    const std::size_t p = prev_start(t, start);
    if (ws_at(t, p)) break;
    start = p;
  }
  return t.substr(start, eq - start);
}

struct Element {
  std::size_t content_begin;
  std::size_t content_end;
  std::size_t end;
  Text content(Text t) const { return t.substr(content_begin, content_end - content_begin); }
};

std::optional<Element> find_element(Text t, std::size_t lt, Text name) {
  const std::size_t from = lt + 1 + name.size();
  if (from > t.size()) return std::nullopt;
  const std::size_t gt = t.find('>', from);
  if (gt == npos) return std::nullopt;
  if (gt > from && t[gt - 1] == '/') return Element{gt + 1, gt + 1, gt + 1};
  const std::string close = "</" + std::string(name) + ">";
  const std::string open = "<" + std::string(name);
  int depth = 1;
  std::size_t i = gt + 1;
  while (true) {
    i = t.find('<', i);
    if (i == npos) return std::nullopt;
    if (starts_with_at(t, i, close)) {
      if (depth == 1) return Element{gt + 1, i, i + close.size()};
      --depth;
      i += close.size();
    } else if (starts_with_at(t, i, open) && i + open.size() < t.size() &&
               (t[i + open.size()] == ' ' || t[i + open.size()] == '/' || t[i + open.size()] == '>')) {
      const std::size_t nested_gt = t.find('>', i);
      if (nested_gt != npos && t[nested_gt - 1] != '/') ++depth;
      i += open.size();
    } else {
      ++i;
    }
  }
}

// `t.find('>', from)` for nondecreasing `from`, reusing the last answer so that
// a run of queries costs one pass over `t`.
class NextGt {
 public:
  explicit NextGt(Text t) : t_(t) {}
  std::size_t operator()(std::size_t from) {
    if (!valid_ || from < from_ || (gt_ != npos && from > gt_)) {
      from_ = from;
      gt_ = t_.find('>', from);
      valid_ = true;
    }
    return gt_;
  }

 private:
  Text t_;
  std::size_t from_ = 0;
  std::size_t gt_ = npos;
  bool valid_ = false;
};

// Gives what find_element(t, lt, "rdf:Description") gives, for nondecreasing
// `lt`, from one forward pass: calling find_element per start rescans to the
// end of the packet whenever a start is unclosed, which is quadratic.
class DescriptionMatcher {
 public:
  explicit DescriptionMatcher(Text t) : t_(t), query_gt_(t) {
    // The '<' positions find_element reacts to never depend on where its scan
    // began, so they can be classified once.
    NextGt gt_of(t);
    std::vector<int> balance{0};
    for (std::size_t i = t.find('<'); i != npos; i = t.find('<', i + 1)) {
      int step = 0;
      if (starts_with_at(t, i, kClose)) {
        step = -1;
      } else if (starts_with_at(t, i, kOpen) && i + kOpen.size() < t.size() &&
                 (t[i + kOpen.size()] == ' ' || t[i + kOpen.size()] == '/' || t[i + kOpen.size()] == '>')) {
        const std::size_t nested_gt = gt_of(i);
        if (nested_gt != npos && t[nested_gt - 1] != '/') step = 1;
      }
      if (step == 0) continue;
      pos_.push_back(i);
      balance.push_back(balance.back() + step);
    }
    // A scan starting before token k ends at the token before the first later
    // index where the running balance falls below its value at k.
    const std::size_t n = pos_.size();
    drop_.assign(n + 1, npos);
    std::vector<std::size_t> last_at(2 * n + 3, npos);
    const auto slot = [n](int b) { return static_cast<std::size_t>(b + static_cast<int>(n) + 1); };
    for (std::size_t k = n + 1; k-- > 0;) {
      drop_[k] = last_at[slot(balance[k] - 1)];
      last_at[slot(balance[k])] = k;
    }
  }

  std::optional<Element> at(std::size_t lt) {
    const std::size_t from = lt + kOpen.size();
    if (from > t_.size()) return std::nullopt;
    const std::size_t gt = query_gt_(from);
    if (gt == npos) return std::nullopt;
    if (gt > from && t_[gt - 1] == '/') return Element{gt + 1, gt + 1, gt + 1};
    while (next_ < pos_.size() && pos_[next_] <= gt) ++next_;
    const std::size_t m = drop_[next_];
    if (m == npos) return std::nullopt;
    const std::size_t close = pos_[m - 1];
    return Element{gt + 1, close, close + kClose.size()};
  }

 private:
  static constexpr Text kOpen = "<rdf:Description";
  static constexpr Text kClose = "</rdf:Description>";
  Text t_;
  NextGt query_gt_;
  std::vector<std::size_t> pos_;
  std::vector<std::size_t> drop_;
  std::size_t next_ = 0;
};

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// U+2182 followed by four hex digits stands for that character.
std::string decode_local_name(Text local) {
  static constexpr Text kMarker = "\xE2\x86\x82";
  std::string out;
  std::size_t i = 0;
  while (i < local.size()) {
    if (starts_with_at(local, i, kMarker) && i + 7 <= local.size() && is_hex(local[i + 3]) && is_hex(local[i + 4]) &&
        is_hex(local[i + 5]) && is_hex(local[i + 6])) {
      const auto cp = static_cast<char32_t>(std::stoul(std::string(local.substr(i + 3, 4)), nullptr, 16));
      if (cp < 0xD800 || cp > 0xDFFF) {
        common::append_utf8(out, cp);
        i += 7;
        continue;
      }
    }
    out += local[i++];
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> resolve_qualified_name(Text qname, const std::vector<NamespaceDecl>& decls) {
  const std::size_t colon = qname.find(':');
  if (colon == npos) return std::nullopt;
  const Text prefix = qname.substr(0, colon);
  if (prefix == "rdf" || prefix == "xml" || prefix == "xmlns") return std::nullopt;
  std::string ns(prefix);
  for (const auto& d : decls) {
    if (d.prefix == prefix) {
      ns = d.uri;
      break;
    }
  }
  return std::make_pair(std::move(ns), decode_local_name(qname.substr(colon + 1)));
}

// ASCII upper-casing of the first character; other scripts are left as they are.
std::string capitalize_first(Text s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

struct PrefixedAttribute {
  std::string ns;
  std::string local;
  std::string value;
};

std::vector<PrefixedAttribute> parse_prefixed_attributes(Text tag, const std::vector<NamespaceDecl>& decls) {
  std::vector<PrefixedAttribute> out;
  for (std::size_t eq = tag.find('='); eq != npos; eq = tag.find('=', eq + 1)) {
    const Text name = name_before(tag, eq);
    const std::size_t colon = name.find(':');
    if (colon == npos || colon + 1 == name.size()) continue;
    const Text prefix = name.substr(0, colon);
    if (prefix == "rdf" || prefix == "xml" || prefix == "xmlns") continue;
    const auto value = read_quoted_value(tag.substr(eq + 1));
    if (!value) continue;
    auto resolved = resolve_qualified_name(name, decls);
    if (!resolved) continue;
    out.push_back({std::move(resolved->first), std::string(name.substr(colon + 1)), std::string(*value)});
  }
  return out;
}

struct LiItem {
  Text attributes;
  Text content;
};

std::vector<LiItem> parse_li_items(Text t) {
  std::vector<LiItem> out;
  std::size_t i = t.find("<rdf:li");
  while (i != npos) {
    const std::size_t attr_begin = i + 7;
    const std::size_t gt = t.find('>', attr_begin);
    const Text attributes = t.substr(attr_begin, (gt == npos ? t.size() : gt) - attr_begin);
    if (auto e = find_element(t, i, "rdf:li")) {
      out.push_back({attributes, trim(e->content(t))});
      i = t.find("<rdf:li", e->end);
    } else {
      i = t.find("<rdf:li", attr_begin);
    }
  }
  return out;
}

Text trim_line_breaks(Text s) {
  while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string join(const std::vector<std::string>& items, Text sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

struct Field {
  std::string ns;
  std::string name;
  std::string value;
};

// Fields of one item of an array of structures.
std::vector<Field> item_fields(const LiItem& item, const std::vector<NamespaceDecl>& decls) {
  std::vector<Field> out;
  const std::string li_tag = "<rdf:li " + std::string(item.attributes) + ">";
  for (auto& a : parse_prefixed_attributes(li_tag, decls)) out.push_back({a.ns, a.local, a.value});
  const Text c = item.content;
  for (std::size_t lt = c.find('<'); lt != npos; lt = c.find('<', lt + 1)) {
    if (skipped_markup(c, lt)) continue;
    const Text name = c.substr(lt + 1, name_end(c, lt + 1) - lt - 1);
    if (name.find(':') == npos || name.starts_with("rdf:")) continue;
    const Text tag = start_tag(c, lt);
    const Text child_local = name.substr(name.find(':') + 1);
    for (auto& a : parse_prefixed_attributes(tag, decls)) {
      out.push_back({a.ns, std::string(child_local) + capitalize_first(a.local), a.value});
    }
    if (auto e = find_element(c, lt, name)) {
      const Text value = trim_line_breaks(e->content(c));
      if (!value.empty() && value.find('<') == npos) {
        if (auto r = resolve_qualified_name(name, decls)) {
          out.push_back({r->first, std::string(child_local), decode_xml_entities(value)});
        }
      }
    }
    lt += tag.size() - 1;  // continue right after the child's start tag
  }
  return out;
}

void flatten_struct_fields(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& parent_ns,
                           const std::string& parent_local, const std::vector<NamespaceDecl>& decls,
                           std::vector<XmpProperty>& out) {
  for (const auto& [qname, value] : fields) {
    const std::size_t colon = qname.find(':');
    const Text local = colon == npos ? Text(qname) : Text(qname).substr(colon + 1);
    auto r = resolve_qualified_name(qname, decls);
    out.push_back({XmpSimple{value}, r ? r->first : parent_ns, parent_local + capitalize_first(local)});
  }
}

// The property (or properties) of an element with content, tested in order:
// array of structures, Alt, Seq, Bag, nested Description, plain text.
void content_value(Text content, const std::string& ns, const std::string& local, const std::vector<NamespaceDecl>& decls,
                   std::vector<XmpProperty>& out) {
  // a. Array of structures.
  if (content.find("<rdf:Seq") != npos || content.find("<rdf:Bag") != npos) {
    std::vector<Field> merged;
    std::vector<std::vector<std::string>> values;
    bool any = false;
    for (const auto& item : parse_li_items(content)) {
      for (auto& f : item_fields(item, decls)) {
        any = true;
        std::size_t k = 0;
        while (k < merged.size() && merged[k].name != f.name) ++k;
        if (k == merged.size()) {
          merged.push_back({f.ns, f.name, {}});
          values.emplace_back();
        }
        values[k].push_back(std::move(f.value));
      }
    }
    if (any) {
      for (std::size_t k = 0; k < merged.size(); ++k) {
        out.push_back({XmpSimple{join(values[k], ", ")}, merged[k].ns, local + capitalize_first(merged[k].name)});
      }
      return;
    }
  }
  // b. Language alternative.
  if (content.find("<rdf:Alt") != npos) {
    XmpLangAlt alt;
    for (const auto& item : parse_li_items(content)) alt.items.push_back(to_lang_alt_pair(item.attributes, item.content));
    if (!alt.items.empty()) {
      out.push_back({std::move(alt), ns, local});
      return;
    }
  }
  // c, d. Ordered and unordered lists.
  if (content.find("<rdf:Seq") != npos) {
    XmpSeq seq;
    for (const auto& item : parse_li_items(content)) seq.items.push_back(to_list_item_text(item.content));
    if (!seq.items.empty()) {
      out.push_back({std::move(seq), ns, local});
      return;
    }
  }
  if (content.find("<rdf:Bag") != npos) {
    XmpBag bag;
    for (const auto& item : parse_li_items(content)) bag.items.push_back(to_list_item_text(item.content));
    if (!bag.items.empty()) {
      out.push_back({std::move(bag), ns, local});
      return;
    }
  }
  // e. Nested structure.
  if (const std::size_t d = content.find("<rdf:Description"); d != npos) {
    if (auto e = find_element(content, d, "rdf:Description")) {
      std::vector<std::pair<std::string, std::string>> fields;
      const Text tag = start_tag(content, d);
      for (std::size_t eq = tag.find('='); eq != npos; eq = tag.find('=', eq + 2)) {
        const Text name = trim(name_before(tag, eq));
        const std::size_t colon = name.find(':');
        if (colon == npos) continue;
        const Text prefix = name.substr(0, colon);
        if (prefix == "rdf" || prefix == "xml" || prefix == "xmlns") continue;
        if (auto v = read_quoted_value(tag.substr(eq + 1))) fields.emplace_back(std::string(name), decode_xml_entities(*v));
      }
      const Text inner = e->content(content);
      for (std::size_t lt = inner.find('<'); lt != npos;) {
        if (starts_with_at(inner, lt, "</")) {
          lt = inner.find('<', lt + 1);
          continue;
        }
        const Text name = inner.substr(lt + 1, name_end(inner, lt + 1) - lt - 1);
        auto child = name.empty() ? std::nullopt : find_element(inner, lt, name);
        if (child) {
          fields.emplace_back(std::string(name), decode_xml_entities(trim(child->content(inner))));
          lt = inner.find('<', child->end);
        } else {
          lt = inner.find('<', lt + 1);
        }
      }
      if (!fields.empty()) {
        flatten_struct_fields(fields, ns, local, decls, out);
        out.push_back({XmpStruct{std::move(fields)}, ns, local});
        return;
      }
    }
  }
  // f. Plain text.
  out.push_back({XmpSimple{decode_xml_entities(content)}, ns, local});
}

void parse_property_elements(Text c, const std::vector<NamespaceDecl>& decls, std::vector<XmpProperty>& out) {
  std::size_t lt = c.find('<');
  while (lt != npos) {
    if (skipped_markup(c, lt)) {
      lt = c.find('<', lt + 1);
      continue;
    }
    const Text name = c.substr(lt + 1, name_end(c, lt + 1) - lt - 1);
    auto resolved = name.empty() ? std::nullopt : resolve_qualified_name(name, decls);
    if (!resolved) {
      lt = c.find('<', lt + 1);
      continue;
    }
    const auto& [ns, local] = *resolved;
    const Text tag = start_tag(c, lt);
    // 1. A resource reference.
    if (const std::size_t r = tag.find("rdf:resource="); r != npos) {
      if (auto v = read_quoted_value(tag.substr(r + 13))) {
        out.push_back({XmpSimple{decode_xml_entities(*v)}, ns, local});
        const auto e = find_element(c, lt, name);
        lt = c.find('<', e ? e->end : lt + tag.size());
        continue;
      }
    }
    // 2. A structure written with parseType="Resource".
    if (tag.find("rdf:parseType") != npos && tag.find("Resource") != npos) {
      const auto e = find_element(c, lt, name);
      if (!e) {
        lt = c.find('<', lt + 1);
        continue;
      }
      const Text inner = e->content(c);
      for (std::size_t k = inner.find('<'); k != npos;) {
        if (skipped_markup(inner, k)) {
          k = inner.find('<', k + 1);
          continue;
        }
        const Text child = inner.substr(k + 1, name_end(inner, k + 1) - k - 1);
        auto cr = child.empty() ? std::nullopt : resolve_qualified_name(child, decls);
        if (!cr) {
          k = inner.find('<', k + 1);
          continue;
        }
        const Text child_tag = start_tag(inner, k);
        const std::string field = local + capitalize_first(cr->second);
        const auto ce = find_element(inner, k, child);
        if (const std::size_t r = child_tag.find("rdf:resource="); r != npos) {
          if (auto v = read_quoted_value(child_tag.substr(r + 13))) {
            out.push_back({XmpSimple{decode_xml_entities(*v)}, cr->first, field});
            k = inner.find('<', ce ? ce->end : k + child_tag.size());
            continue;
          }
        }
        if (ce) {
          out.push_back({XmpSimple{decode_xml_entities(trim(ce->content(inner)))}, cr->first, field});
          k = inner.find('<', ce->end);
        } else {
          k = inner.find('<', k + 1);
        }
      }
      lt = c.find('<', e->end);
      continue;
    }
    // 3. Everything else.
    const auto e = find_element(c, lt, name);
    if (!e) {
      lt = c.find('<', lt + 1);
      continue;
    }
    const Text content = trim(e->content(c));
    if (e->content_begin == e->content_end) {
      for (auto& a : parse_prefixed_attributes(tag, decls)) {
        out.push_back({XmpSimple{decode_xml_entities(a.value)}, a.ns, local + capitalize_first(a.local)});
      }
    } else {
      content_value(content, ns, local, decls, out);
    }
    lt = c.find('<', e->end);
  }
}

}  // namespace

std::string decode_xml_entities(std::string_view t) {
  static constexpr std::pair<Text, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '&') {
      bool replaced = false;
      for (const auto& [ref, ch] : kEntities) {
        if (t.substr(i).starts_with(ref)) {
          out += ch;
          i += ref.size();
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out += t[i++];
  }
  return out;
}

std::pair<std::string, std::string> to_lang_alt_pair(std::string_view attributes, std::string_view content) {
  std::string lang = "x-default";
  if (const std::size_t at = attributes.find("xml:lang="); at != npos) {
    if (auto v = read_quoted_value(attributes.substr(at + 9))) lang = std::string(*v);
  }
  return {std::move(lang), decode_xml_entities(content)};
}

std::string to_list_item_text(std::string_view content) { return decode_xml_entities(content); }

std::vector<std::pair<std::string, std::string>> xmp_lang_alt_items(std::vector<XmpArrayItem> items) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(to_lang_alt_pair(item.attributes, item.content));
  return out;
}

std::vector<std::string> xmp_array_items(std::vector<XmpArrayItem> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(to_list_item_text(item.content));
  return out;
}

std::vector<XmpProperty> parse_xmp_packet(std::string_view t) {
  std::vector<NamespaceDecl> decls;
  for (std::size_t x = t.find("xmlns:"); x != npos; x = t.find("xmlns:", x + 1)) {
    const std::size_t eq = t.find('=', x + 6);
    if (eq == npos) continue;
    auto uri = read_quoted_value(t.substr(eq + 1));
    if (!uri) continue;
    decls.push_back({std::string(trim(t.substr(x + 6, eq - x - 6))), std::string(*uri)});
  }

  std::vector<XmpProperty> out;
  // The toolkit: x:xmpmeta when there is one, else x:xapmeta; only that element is looked at.
  const std::size_t meta = t.find("<x:xmpmeta");
  const std::size_t xap = meta == npos ? t.find("<x:xapmeta") : npos;
  if (meta != npos || xap != npos) {
    const bool is_meta = meta != npos;
    const Text tag = start_tag(t, is_meta ? meta : xap);
    const Text attr = is_meta ? "x:xmptk=" : "x:xaptk=";
    if (const std::size_t a = tag.find(attr); a != npos) {
      if (auto v = read_quoted_value(tag.substr(a + attr.size()))) {
        out.push_back({XmpSimple{decode_xml_entities(*v)}, "adobe:ns:meta/", "XMPToolkit"});
      }
    }
  }

  DescriptionMatcher descriptions(t);
  std::size_t pos = 0;
  while (true) {
    const std::size_t d = t.find("<rdf:Description", pos);
    if (d == npos) break;
    const auto e = descriptions.at(d);
    if (!e) {
      pos = d + 17;
      continue;
    }
    const Text tag = start_tag(t, d);
    for (std::size_t eq = tag.find('='); eq != npos;) {
      const auto q = read_quoted_value(tag.substr(eq + 1));
      if (!q) {
        eq = tag.find('=', eq + 1);
        continue;
      }
      const Text name = trim(name_before(tag, eq));
      if (auto r = resolve_qualified_name(name, decls)) {
        out.push_back({XmpSimple{decode_xml_entities(*q)}, std::move(r->first), std::move(r->second)});
      }
      // Resume after the next occurrence of the character right after the '='
      // (the closing quote when the value follows directly).
      const std::size_t resume = tag.find(tag[eq + 1], eq + 2);
      eq = resume == npos ? npos : tag.find('=', resume + 1);
    }
    std::size_t about = tag.find("rdf:about=");
    std::size_t about_len = 10;
    if (about == npos) {
      about = tag.find(" about=");
      about_len = 7;
    }
    if (about != npos) {
      if (auto v = read_quoted_value(tag.substr(about + about_len)); v && !trim(*v).empty()) {
        out.push_back({XmpSimple{std::string(trim(*v))}, std::string(kRdfNamespace), "About"});
      }
    }
    if (e->content_end > e->content_begin) parse_property_elements(e->content(t), decls, out);
    pos = e->end;
  }
  return out;
}

std::optional<std::string_view> find_xmp_text(const std::vector<XmpProperty>& properties, std::string_view namespace_uri,
                                              std::string_view name) {
  for (const auto& p : properties) {
    if (p.namespace_uri != namespace_uri || p.name != name) continue;
    if (const auto* s = std::get_if<XmpSimple>(&p.value)) return s->text;
    if (const auto* alt = std::get_if<XmpLangAlt>(&p.value)) {
      if (alt->items.empty()) return std::nullopt;
      for (const auto& [lang, text] : alt->items) {
        if (lang == "x-default") return text;
      }
      return alt->items.front().second;
    }
    if (const auto* seq = std::get_if<XmpSeq>(&p.value)) {
      if (seq->items.empty()) return std::nullopt;
      return seq->items.front();
    }
    if (const auto* bag = std::get_if<XmpBag>(&p.value)) {
      if (bag->items.empty()) return std::nullopt;
      return bag->items.front();
    }
    return std::nullopt;  // a Struct has no single text
  }
  return std::nullopt;
}

std::optional<std::string> assemble_extended_xmp(const std::vector<std::string_view>& chunks) {
  static constexpr std::string_view kSignature("http://ns.adobe.com/xmp/extension/\0", 35);
  auto be32 = [](std::string_view s) {
    return static_cast<std::uint32_t>((static_cast<unsigned char>(s[0]) << 24) | (static_cast<unsigned char>(s[1]) << 16) |
                                      (static_cast<unsigned char>(s[2]) << 8) | static_cast<unsigned char>(s[3]));
  };
  std::vector<ExtendedXmpChunk> kept;
  for (std::string_view c : chunks) {
    if (c.size() <= 34) continue;
    if (c.starts_with(kSignature)) c.remove_prefix(kSignature.size());
    if (c.size() < 40) continue;
    kept.push_back({c.substr(0, 32), be32(c.substr(32, 4)), be32(c.substr(36, 4)), c.substr(40)});
  }
  if (kept.empty()) return std::nullopt;
  for (const auto& k : kept) {
    if (k.guid != kept.front().guid) return std::nullopt;
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ExtendedXmpChunk& a, const ExtendedXmpChunk& b) { return a.chunk_offset < b.chunk_offset; });
  std::string out;
  for (const auto& k : kept) out += k.data;
  if (!common::valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace quillet::ostler
