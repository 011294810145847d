// Figures for the document reader and writer on one typical telemetry message (about 300
// bytes), printed beside RapidJSON's own DOM parse of the same text in the same run.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "document/ElementText.h"
#include "foundation/WideText.h"

namespace {

// Built once on first call and shared by every benchmark, so each one times the same text and
// counts the same number of bytes.
const std::string& Message() {
  static const std::string str =
      "{\"MsgType\":3,\"MsgApp\":\"47\",\"MsgData\":{\"CmdName\":\"LINE\",\"CmdType\":1,"
      "\"CmdState\":0,\"BeginTime\":1734091200,\"EndTime\":1734091207,\"CpuUsage\":12.5,"
      "\"RamUsage\":61.25,\"RamTotal\":17179869184,\"DiskUsage\":71,\"DiskFree\":\"120.4GB\","
      "\"DocName\":\"Drawing1.dwg\",\"DocPath\":\"/Users/cad/Documents/Drawing1.dwg\","
      "\"Selection\":[1,2,3],\"Undo\":true}}";
  return str;
}

void RapidJsonDomParse(benchmark::State& state) {
  const std::string& str = Message();
  for (auto _ : state) {
    // A fresh document each iteration, so RapidJSON's allocation and release are timed just as the
    // reader's are below.
    rapidjson::Document doc;
    doc.Parse(str.c_str());
    benchmark::DoNotOptimize(doc.HasParseError());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * str.size()));
}
BENCHMARK(RapidJsonDomParse);

void ParseUtf8(benchmark::State& state) {
  const std::string& str = Message();
  for (auto _ : state) {
    // The tree is released at the end of each iteration, so this figure includes teardown;
    // ParseUtf8WithoutTeardown leaves it out.
    ElementPtr p = ParseElementUtf8(str.data(), str.size());
    benchmark::DoNotOptimize(p.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * str.size()));
}
BENCHMARK(ParseUtf8);

// Parse and copy only: the trees are released outside the timed region, 64 at a time.
void ParseUtf8WithoutTeardown(benchmark::State& state) {
  const std::string& str = Message();
  constexpr int kBatch = 64;
  std::vector<ElementPtr> vecKeep(kBatch);
  int n = 0;
  for (auto _ : state) {
    // Slots are empty after each batch reset, so this assignment never frees a tree inside the
    // timed region; a final partial batch is freed when vecKeep goes out of scope.
    vecKeep[n++] = ParseElementUtf8(str.data(), str.size());
    if (n == kBatch) {
      state.PauseTiming();
      for (ElementPtr& p : vecKeep) p.reset();
      n = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * str.size()));
}
BENCHMARK(ParseUtf8WithoutTeardown);

void ParseWideText(benchmark::State& state) {
  // Converted once outside the loop, so only the wide-text parse is timed.
  const WideText strText = WideText::FromUtf8(Message());
  for (auto _ : state) {
    ElementPtr p = ParseElementText(strText);
    benchmark::DoNotOptimize(p.get());
  }
  // Counted in UTF-8 bytes rather than wide characters, so throughput compares directly with the
  // UTF-8 benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Message().size()));
}
BENCHMARK(ParseWideText);

void Write(benchmark::State& state) {
  // Parsed once before timing, so the loop measures writing alone.
  const ElementPtr p = ParseElementUtf8(Message().data(), Message().size());
  for (auto _ : state) {
    WideText str = ElementToText(p);
    benchmark::DoNotOptimize(str.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Message().size()));
}
BENCHMARK(Write);

void ParseAndWrite(benchmark::State& state) {
  const WideText strText = WideText::FromUtf8(Message());
  for (auto _ : state) {
    // The temporary tree is released within the iteration, so parse, write and teardown are all
    // timed together.
    WideText str = ElementToText(ParseElementText(strText));
    benchmark::DoNotOptimize(str.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Message().size()));
}
BENCHMARK(ParseAndWrite);

}  // namespace

BENCHMARK_MAIN();
