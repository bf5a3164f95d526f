// libFuzzer target: open any bytes as a PDF and run every reader over it
// (metadata, pages, annotations, forms, optional content), then resolve
// every listed object and decode every stream. Runs on a thread with a
// 1 MiB stack so that unbounded recursion shows up as a crash.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ostler/pdf/annotations.hpp"
#include "ostler/pdf/document.hpp"
#include "ostler/pdf/forms.hpp"
#include "ostler/pdf/metadata.hpp"

namespace {

using namespace quillet::ostler::pdf;

struct Input {
  const std::uint8_t* data;
  std::size_t size;
};

void* run(void* arg) {
  const auto* in = static_cast<const Input*>(arg);
  const PdfDocument doc = PdfDocument::open(quillet::ostler::Bytes(in->data, in->size));
  (void)doc.metadata();
  (void)doc.annotations();
  (void)doc.acro_form();
  (void)doc.hidden_ocgs();
  (void)doc.has_javascript();
  (void)doc.is_linearized();
  std::size_t visited = 0;
  for (const auto& [num, entry] : doc.xref.entries()) {
    if (++visited > 4096) break;  // keep each input quick; hostile tables are millions long
    auto obj = doc.resolve(PdfObject::ref(num, 0));
    if (obj && obj->as_stream() != nullptr) {
      (void)doc.decode_stream(*obj);
      (void)doc.decode_stream_except_last(*obj);
    }
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{1} << 20);
  pthread_t thread;
  if (pthread_create(&thread, &attr, run, &in) != 0) {
    std::fprintf(stderr, "cannot start the reader thread\n");
    __builtin_trap();
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}
