// The privacy filter against many names that share a long prefix: 16,000 names noted (the
// memory keeps the most recent 4,096), then one 1 MiB free text filtered. Its cost must not
// grow with the number of names (goal: at most 100 ms for the text). Prints the figure.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "cipher/Redactor.h"

namespace {

constexpr int kNames = 16000;
constexpr size_t kTextBytes = 1 << 20;

std::shared_ptr<CRedactionMemory> ManyNames() {
  auto pMemory = std::make_shared<CRedactionMemory>();
  const std::wstring strPrefix(60, L'p');
  for (int i = 0; i < kNames; ++i) pMemory->NoteUserValue(strPrefix + L"-" + std::to_wstring(i));
  return pMemory;
}

// Prose made of the names' prefix again and again (each nearly a name), a few names, and
// ordinary words: the worst for a filter that tries every name at every position.
std::string Text() {
  std::string strText;
  const std::string strPrefix(60, 'p');
  int n = 0;
  while (strText.size() < kTextBytes) {
    strText += strPrefix + (n % 97 == 0 ? "-" + std::to_string(15999 - n % 4000) : "x") +
               " opened drawing " + std::to_string(n) + ", ";
    ++n;
  }
  strText.resize(kTextBytes);
  return strText;
}

void BM_FilterMiBWith16000PrefixNames(benchmark::State& state) {
  const auto pMemory = ManyNames();
  const CRedactor redactor(false, true, "salt", pMemory);
  const WideText strText = WideText::FromUtf8(Text());
  redactor.Apply(strText);  // the automaton is built once, at the first snapshot
  for (auto _ : state) benchmark::DoNotOptimize(redactor.Apply(strText));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTextBytes);
  state.counters["names_kept"] = static_cast<double>(pMemory->GetNames().size());
}
BENCHMARK(BM_FilterMiBWith16000PrefixNames)->Unit(benchmark::kMillisecond)->UseRealTime();

// Noting the names one by one, each followed by a filtered line (the diagnostic log in
// debug mode): what rebuilding the automata costs per name.
void BM_NoteThenFilterPerName(benchmark::State& state) {
  const std::wstring strPrefix(60, L'p');
  for (auto _ : state) {
    auto pMemory = std::make_shared<CRedactionMemory>();
    const CRedactor redactor(false, true, "salt", pMemory);
    for (int i = 0; i < kNames; ++i) {
      pMemory->NoteUserValue(strPrefix + L"-" + std::to_wstring(i));
      benchmark::DoNotOptimize(redactor.Apply(WideText(L"received a text")));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNames);
}
BENCHMARK(BM_NoteThenFilterPerName)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
