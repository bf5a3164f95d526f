// The pull reader over a Word-like main document part (about 20 MB, 100,000
// paragraphs): every event, then every event with each tag's attributes
// walked and checked. Bytes moved = bytes of XML read once.
#include <string>

#include "xml/pull_reader.hpp"
#include "yardstick/yardstick.hpp"

namespace {

using namespace quillet::xml;

const std::string& document() {
  static const std::string doc = [] {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    for (int i = 0; i < 100000; ++i) {
      s += "<w:p w:rsidR=\"00A1B2C3\" w:rsidRDefault=\"00D4E5F6\"><w:pPr><w:pStyle w:val=\"Normal\"/>"
           "<w:spacing w:after=\"120\" w:line=\"276\" w:lineRule=\"auto\"/></w:pPr>";
      s += "<w:r><w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr><w:t xml:space=\"preserve\">Paragraph ";
      s += std::to_string(i);
      s += " of the benchmark text, with some words &amp; a reference.</w:t></w:r>";
      s += "<w:r><w:t>More running text so that the paragraph has a typical length for prose.</w:t></w:r></w:p>";
    }
    s += "</w:body></w:document>";
    return s;
  }();
  return doc;
}

void BM_PullEvents(benchmark::State& state) {
  const std::string& doc = document();
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    PullReader r(doc);
    std::size_t events = 0;
    while (true) {
      auto ev = r.next();
      if (!ev || ev->kind == EventKind::eof) break;
      ++events;
    }
    benchmark::DoNotOptimize(events);
  }
  quillet::bench::report_bytes(state, timer, static_cast<double>(doc.size()));
}
BENCHMARK(BM_PullEvents)->Unit(benchmark::kMillisecond);

void BM_PullEventsAndAttributes(benchmark::State& state) {
  const std::string& doc = document();
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    PullReader r(doc);
    std::size_t value_bytes = 0;
    while (true) {
      auto ev = r.next();
      if (!ev || ev->kind == EventKind::eof) break;
      if (ev->kind != EventKind::start && ev->kind != EventKind::empty) continue;
      auto it = ev->attributes();
      std::expected<Attribute, XmlError> a;
      while (it.next(a))
        if (a) value_bytes += a->raw_value.size();
    }
    benchmark::DoNotOptimize(value_bytes);
  }
  quillet::bench::report_bytes(state, timer, static_cast<double>(doc.size()));
}
BENCHMARK(BM_PullEventsAndAttributes)->Unit(benchmark::kMillisecond);

}  // namespace
