// qr.make's work for 1000 characters at 1024 pixels (segments, encoding, the SVG and its
// Base64), beside libqrencode's bare encode of the same text in one run.
#include <benchmark/benchmark.h>
#include <qrencode.h>

#include "plugins/api/qr.hpp"
#include "util/text.hpp"

using namespace tessoray;

namespace {

// A chat-like text: words, numbers and punctuation, 1000 characters.
std::string text_of_1000() {
  std::string s;
  const char* words[] = {"Thanks", "for", "the", "stream", "2024", "GG", "check", "https://example.com/x?id=", "42", "!"};
  for (int i = 0; s.size() < 1000; ++i) s += std::string(words[i % 10]) + " ";
  s.resize(1000);
  return s;
}

void BM_QrMake1000At1024(benchmark::State& state) {
  auto text = text_of_1000();
  for (auto _ : state) {
    auto pic = plugins::api::qr::draw(text, 1024, "#000000", "#ffffff");
    auto address = "data:image/svg+xml;base64," + util::base64_encode(pic->svg);
    benchmark::DoNotOptimize(address);
  }
}
BENCHMARK(BM_QrMake1000At1024)->Unit(benchmark::kMillisecond);

void BM_QrencodeBare1000(benchmark::State& state) {
  auto text = text_of_1000();
  for (auto _ : state) {
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    benchmark::DoNotOptimize(code);
    QRcode_free(code);
  }
}
BENCHMARK(BM_QrencodeBare1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
