// docx_plain_text over a package whose word/document.xml is about 20 MB with
// 100,000 paragraphs (runs with properties, a tracked insertion and a
// hyperlink every tenth paragraph, a small table every hundredth). Bytes
// moved = bytes of document.xml, read once per iteration.
#include <string>
#include <vector>

#include "carrel/plain_text.hpp"
#include "testing/docx_writer.hpp"
#include "yardstick/yardstick.hpp"

namespace {

const std::string& body() {
  static const std::string s = [] {
    std::string b;
    for (int i = 0; i < 100000; ++i) {
      b += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr>";
      b += "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Paragraph ";
      b += std::to_string(i);
      b += " &amp; text.</w:t></w:r>";
      if (i % 10 == 0) {
        b += "<w:ins w:id=\"" + std::to_string(i) + "\" w:author=\"A\"><w:r><w:t> inserted</w:t></w:r></w:ins>"
             "<w:hyperlink w:anchor=\"_Toc" + std::to_string(i) + "\"><w:r><w:t> link</w:t></w:r></w:hyperlink>";
      }
      b += "<w:r><w:t>More running text.</w:t></w:r></w:p>";
      if (i % 100 == 99) {
        b += "<w:tbl><w:tblGrid><w:gridCol w:w=\"4000\"/><w:gridCol w:w=\"4000\"/></w:tblGrid><w:tr>"
             "<w:tc><w:p><w:r><w:t>cell a</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>cell b</w:t></w:r></w:p>"
             "</w:tc></w:tr></w:tbl>";
      }
    }
    return b;
  }();
  return s;
}

void BM_DocxPlainText(benchmark::State& state) {
  const std::vector<std::uint8_t> file = quillet::testing::make_docx(body());
  const double xml_bytes = static_cast<double>(quillet::testing::document_xml(body()).size());
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    auto text = quillet::carrel::docx_plain_text(file);
    if (!text) state.SkipWithError(text.error().to_string().c_str());
    benchmark::DoNotOptimize(text);
  }
  quillet::bench::report_bytes(state, timer, xml_bytes);
}
BENCHMARK(BM_DocxPlainText)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
