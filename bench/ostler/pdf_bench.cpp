// Stream filters over 16 MiB of content text (Flate, LZW, Flate with the PNG
// Paeth predictor); and a 2,000-page PDF whose pages, annotations and catalog sit in object
// streams behind a cross-reference stream: open, then the metadata report,
// then every page's annotations. Bytes moved = the file's size, read once.
#include <string>

#include "ostler/pdf/annotations.hpp"
#include "ostler/pdf/decode.hpp"
#include "ostler/pdf/document.hpp"
#include "ostler/pdf/metadata.hpp"
#include "testing/pdf_writer.hpp"
#include "yardstick/yardstick.hpp"

namespace {

using namespace quillet::ostler::pdf;
using quillet::testing::PdfWriter;

constexpr int kPages = 2000;
constexpr int kPagesPerNode = 50;

const std::string& document() {
  static const std::string doc = [] {
    PdfWriter w;
    w.compressed(9000, 1, "<< /Type /Catalog /Pages 2 0 R /MarkInfo << /Marked true >> >>");
    w.object(3, "<< /Title (Benchmark document) /Producer (ostler bench) >>");
    std::string kids;
    const std::uint32_t first_node = 10;
    const std::uint32_t first_page = first_node + kPages / kPagesPerNode;
    for (int n = 0; n < kPages / kPagesPerNode; ++n) {
      std::string node_kids;
      for (int p = 0; p < kPagesPerNode; ++p) {
        const std::uint32_t page = first_page + static_cast<std::uint32_t>(2 * (n * kPagesPerNode + p));
        node_kids += std::to_string(page) + " 0 R ";
        const std::uint32_t container = 9001 + static_cast<std::uint32_t>(n);
        w.compressed(container, page,
                     "<< /Type /Page /Parent " + std::to_string(first_node + n) + " 0 R /Annots [" +
                         std::to_string(page + 1) + " 0 R] /Contents 5 0 R >>");
        w.compressed(container, page + 1,
                     "<< /Type /Annot /Subtype /Link /Rect [72 72 144 90] /A << /S /URI /URI (https://example.test/" +
                         std::to_string(page) + ") >> /Border [0 0 0] >>");
      }
      w.compressed(9000, first_node + static_cast<std::uint32_t>(n),
                   "<< /Type /Pages /Parent 2 0 R /Kids [" + node_kids + "] /Count " + std::to_string(kPagesPerNode) + " >>");
      kids += std::to_string(first_node + n) + " 0 R ";
    }
    w.compressed(9000, 2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) +
                              " /MediaBox [0 0 612 792] >>");
    w.stream(5, "/Filter /FlateDecode", quillet::testing::flate_encode("BT /F1 12 Tf 72 712 Td (Hello) Tj ET"));
    w.end_revision(quillet::testing::RevisionOptions(quillet::testing::XrefStyle::Stream, "/Root 1 0 R /Info 3 0 R"));
    return w.text();
  }();
  return doc;
}

void BM_PdfOpenMetadataAnnotations(benchmark::State& state) {
  const std::string& file = document();
  const quillet::ostler::Bytes bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    const PdfDocument doc = PdfDocument::open(bytes);
    auto metadata = doc.metadata();
    auto annotations = doc.annotations();
    if (!metadata || metadata->pages.size() != kPages || !annotations || annotations->size() != kPages)
      state.SkipWithError("the benchmark document did not read back");
    benchmark::DoNotOptimize(annotations);
  }
  quillet::bench::report_bytes(state, timer, static_cast<double>(file.size()));
  quillet::bench::report_latency(state, timer);
}
BENCHMARK(BM_PdfOpenMetadataAnnotations)->Unit(benchmark::kMillisecond);

// 16 MiB of page-content-like text, for the stream filters. Bytes moved =
// decoded bytes written plus encoded bytes read.
const std::string& content() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < (std::size_t{16} << 20); ++i)
      s += "BT /F1 12 Tf 72 " + std::to_string(700 - i % 600) + " Td (Line " + std::to_string(i) +
           " of the page text) Tj ET\n";
    return s;
  }();
  return text;
}

void run_filter(benchmark::State& state, const char* filter, const std::string& encoded, const PdfObject* parms) {
  const quillet::ostler::Bytes in(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
  std::size_t out_size = 0;
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    auto out = apply_stream_filter(filter, in, parms);
    if (!out) state.SkipWithError("decode failed");
    out_size = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  quillet::bench::report_bytes(state, timer, static_cast<double>(encoded.size() + out_size));
}

void BM_FlateDecode(benchmark::State& state) {
  static const std::string packed = quillet::testing::flate_encode(content());
  run_filter(state, "FlateDecode", packed, nullptr);
}
BENCHMARK(BM_FlateDecode)->Unit(benchmark::kMillisecond);

void BM_LzwDecode(benchmark::State& state) {
  static const std::string packed = quillet::testing::lzw_encode(content());
  run_filter(state, "LZWDecode", packed, nullptr);
}
BENCHMARK(BM_LzwDecode)->Unit(benchmark::kMillisecond);

void BM_FlatePngPredictor(benchmark::State& state) {
  static const std::string packed =
      quillet::testing::flate_encode(quillet::testing::png_predict(content(), 1024, 4));
  PdfDict d;
  d.add("Predictor", PdfObject::integer(12));
  d.add("Columns", PdfObject::integer(1024));
  static const PdfObject parms = PdfObject::dict(d);
  run_filter(state, "FlateDecode", packed, &parms);
}
BENCHMARK(BM_FlatePngPredictor)->Unit(benchmark::kMillisecond);

}  // namespace
