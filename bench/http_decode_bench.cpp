// The host's side of the upload path: turning the JSON argument of
// plugin:http|fetch, with a 40 MiB body as a list of byte values (about
// 150 MB of text), into the request's bytes.
//
//   host_decoder      the group's own reading: the byte list by the scanner,
//                     the rest of the argument by the JSON library
//   nlohmann_dom      the general JSON library builds the whole tree, then
//                     the list is copied out (the naive form)
//   nlohmann_sax      the same library's event parser, keeping only numbers
//   memory_scan       a plain loop that looks at every byte of the text once
//                     (counting commas): the floor for any reader of it
//   memchr            one memchr over the text for a byte it lacks
//
// Each reports the median time and `peak_MiB`: the rise of the process's
// peak resident memory during one pass, over the memory already in use.

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "groups/http/byte_list.hpp"

namespace {

constexpr std::size_t kBodyBytes = 40u << 20;

const std::string& upload_text() {
  static const std::string text = [] {
    std::mt19937 random(20240601);
    std::string t = R"({"clientConfig":{"method":"POST","url":"https://rivodazava.example/api/process-replay",)"
                    R"("headers":[["content-type","multipart/form-data; boundary=x"]],"data":[)";
    t.reserve(t.size() + kBodyBytes * 4 + 16);
    char digits[4];
    for (std::size_t i = 0; i < kBodyBytes; ++i) {
      unsigned v = random() & 0xFF;
      if (i) t.push_back(',');
      int n = 0;
      if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) digits[n++] = static_cast<char>('0' + v / 10 % 10);
      digits[n++] = static_cast<char>('0' + v % 10);
      t.append(digits, static_cast<std::size_t>(n));
    }
    t += "]}}";
    return t;
  }();
  return text;
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return 0;
}

// Resets the kernel's peak-memory mark to the present use.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

template <class Pass>
void measure(benchmark::State& state, Pass pass) {
  const std::string& text = upload_text();
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    long before = status_kib("VmRSS:");
    state.ResumeTiming();
    pass(text);
    state.PauseTiming();
    peak = std::max(peak, (status_kib("VmHWM:") - before) / 1024.0);
    state.ResumeTiming();
  }
  state.counters["peak_MiB"] = peak;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void host_decoder(benchmark::State& state) {
  measure(state, [&](const std::string& text) {
    auto args = app::http::read_fetch_args(text);
    if (!args || !args->data || args->data->size() != kBodyBytes) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(args);
  });
}

void nlohmann_dom(benchmark::State& state) {
  measure(state, [&](const std::string& text) {
    shell::Json args = shell::Json::parse(text);
    const auto& list = args["clientConfig"]["data"];
    shell::Bytes bytes;
    bytes.reserve(list.size());
    for (const auto& v : list) {
      auto n = v.get<std::int64_t>();
      if (!v.is_number_integer() || n < 0 || n > 255) {
        state.SkipWithError("not a byte");
        return;
      }
      bytes.push_back(static_cast<std::uint8_t>(n));
    }
    if (bytes.size() != kBodyBytes) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(bytes);
  });
}

struct ByteSax : nlohmann::json_sax<shell::Json> {
  shell::Bytes bytes;
  bool bad = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) override { return keep(v); }
  bool number_unsigned(number_unsigned_t v) override { return keep(static_cast<std::int64_t>(v)); }
  bool number_float(number_float_t, const string_t&) override { return !(bad = true); }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return !(bad = true);
  }
  bool keep(std::int64_t v) {
    if (v < 0 || v > 255) return !(bad = true);
    bytes.push_back(static_cast<std::uint8_t>(v));
    return true;
  }
};

void nlohmann_sax(benchmark::State& state) {
  measure(state, [&](const std::string& text) {
    ByteSax sax;
    sax.bytes.reserve(kBodyBytes);
    shell::Json::sax_parse(text, &sax);
    if (sax.bad || sax.bytes.size() != kBodyBytes) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(sax.bytes);
  });
}

void memory_scan(benchmark::State& state) {
  measure(state, [&](const std::string& text) {
    std::size_t commas = 0;
    for (char c : text) commas += c == ',';
    benchmark::DoNotOptimize(commas);
  });
}

void memchr_scan(benchmark::State& state) {
  measure(state,
          [&](const std::string& text) { benchmark::DoNotOptimize(std::memchr(text.data(), '\x7f', text.size())); });
}

}  // namespace

BENCHMARK(host_decoder)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(nlohmann_dom)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(nlohmann_sax)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(memory_scan)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(memchr_scan)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();

BENCHMARK_MAIN();
