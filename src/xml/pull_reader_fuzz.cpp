// libFuzzer target: the pull reader and the attribute helpers over any bytes.
// Checks that every span lies inside the reader's text, that events tile it
// in order, and that nothing is expanded (no output longer than its input).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "xml/helpers.hpp"
#include "xml/pull_reader.hpp"

namespace {

using namespace quillet::xml;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  __builtin_trap();
}

void run(std::string_view input, Decoding decoding) {
  PullReader r(input, decoding);
  const std::string_view text = r.text();
  std::size_t last_end = r.position();
  for (int guard = 0; guard < 100000; ++guard) {
    auto ev = r.next();
    if (!ev) {
      check(ev.error().position() <= text.size(), "error position inside the text");
      return;
    }
    if (ev->kind == EventKind::eof) return;
    check(ev->begin == last_end && ev->begin < ev->end && ev->end <= text.size(), "event spans tile the text");
    check(ev->content.data() >= text.data() + ev->begin && ev->content.data() + ev->content.size() <= text.data() + ev->end,
          "content inside its span");
    last_end = ev->end;
    if (ev->kind == EventKind::start || ev->kind == EventKind::empty) {
      auto it = ev->attributes();
      std::expected<Attribute, XmlError> a;
      while (it.next(a)) {
        if (!a) continue;
        check(a->begin + a->name.size() <= ev->end, "attribute inside its tag");
        if (auto v = a->normalized_value()) check(v->size() <= a->raw_value.size() * 4 + 4, "value not expanded");
        (void)xml_attr(*ev, a->name);
      }
      (void)val_toggle(*ev);
    } else if (ev->kind == EventKind::general_ref) {
      if (auto t = resolve_entity(ev->content)) check(t->size() <= ev->content.size() + 2, "reference not expanded");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  run(input, Decoding::detect);
  run(input, Decoding::utf8_only);
  return 0;
}
