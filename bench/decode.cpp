// bench-decode: how fast the management server's two lists decode, in MB/s,
// next to expat alone counting the elements of the same bytes (the limit for
// any decoder built on expat). The documents are the sandbox's answers for a
// generated fleet of 10,000 firewalls (--fleet N to change it).
#include <expat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "pano/devices.hpp"
#include "pano/licenses.hpp"
#include "sandbox/fleet.hpp"
#include "sandbox/options.hpp"
#include "sandbox/stand_ins.hpp"

namespace kestrelsync::bench {
namespace {

// The answer the management-server stand-in gives to one list command.
std::string ListAnswer(int fleet_size, std::string_view command) {
  // The server is called in-process, with no socket between, so building the document needs no
  // network. The credentials are filled before the server is built from them, and the request
  // carries the same key in its header.
  sandbox::Options options;
  options.fleet.size = fleet_size;
  sandbox::FillCredentials(options);
  sandbox::Fleet fleet(options.fleet);
  sandbox::ManagementServer server(fleet, options.credentials);
  sandbox::Request request;
  request.method = "POST";
  request.path = "/api/";
  request.params = {{"type", "op"}, {"cmd", std::string(command)}};
  request.headers = {{"x-pan-key", options.credentials.pano_key}};
  sandbox::Answer answer = server.Handle(request, server.Endpoint(request));
  std::string document = answer.body;
  // The writer fills each piece it is handed up to a network-sized length.
  for (bool more = static_cast<bool>(answer.next_piece); more;) {
    // The return value says whether another piece follows, and the piece is appended before that
    // is looked at, so the last one is kept too. An answer without next_piece skips the loop and
    // its body is the whole document.
    std::string piece;
    more = answer.next_piece(piece);
    document += piece;
  }
  return document;
}

// Pieces of the size a network read hands over, as the job's reader gets them.
constexpr size_t kPiece = size_t{64} * 1024;

// A parser that has seen its final piece takes no more input, so each iteration makes a new one,
// and its creation and release are part of the measured time. The count restarts as well, so the
// counter shows the elements of one document and not a sum over iterations.
void CountElements(benchmark::State& state, const std::string& document, bool namespaces) {
  size_t elements = 0;
  for ([[maybe_unused]] auto _ : state) {
    elements = 0;
    // With namespaces on, expat joins URI and local name with the given separator. The character 1
    // may not occur in XML 1.0 text, so it cannot be mistaken for part of a name.
    XML_Parser parser =
        namespaces ? XML_ParserCreateNS("UTF-8", '\x01') : XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &elements);
    XML_SetStartElementHandler(parser, [](void* data, const XML_Char*, const XML_Char**) {
      ++*static_cast<size_t*>(data);
    });
    for (size_t at = 0; at < document.size(); at += kPiece) {
      const size_t n = std::min(kPiece, document.size() - at);
      // The last argument tells expat that the document ends here. A document of 150,000 bytes
      // goes in as 65,536, 65,536 and 18,928 bytes, and the flag is true for the third.
      if (XML_Parse(parser, document.data() + at, static_cast<int>(n), at + n == document.size()) !=
          XML_STATUS_OK) {
        // The break leaves just the loop over the pieces, so the parser is still freed below.
        state.SkipWithError("expat refused the document");
        break;
      }
    }
    XML_ParserFree(parser);
    benchmark::DoNotOptimize(elements);
  }
  state.counters["elements"] = static_cast<double>(elements);
}

// The lambdas hold copies of the document because they run later, from RunSpecifiedBenchmarks,
// when the caller's temporary string is gone. ReadDecode in bench/report.cpp takes the names apart
// again, so prefix, list and suffix must stay in step with it.
void Register(const std::string& list, const std::string& document, bool devices) {
  auto common = [&](benchmark::internal::Benchmark* b) {
    // CPU time: the machine is shared, and a decoder's cost is its CPU.
    b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
  };
  auto bytes = [](benchmark::State& state, const std::string& doc) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
    state.counters["document_bytes"] = static_cast<double>(doc.size());
  };
  common(benchmark::RegisterBenchmark(("BM_" + list + "_decoder").c_str(),
                                      [document, devices, bytes](benchmark::State& state) {
                                        size_t entries = 0;
                                        for ([[maybe_unused]] auto _ : state) {
                                          if (devices) {
                                            auto table = pano::DecodeDevices(document);
                                            entries = table ? table->size() : 0;
                                          } else {
                                            auto table = pano::DecodeLicenses(document);
                                            entries = table ? table->size() : 0;
                                          }
                                          benchmark::DoNotOptimize(entries);
                                        }
                                        // Zero entries counts as a failure, whether the decoder
                                        // returned no table or an empty one.
                                        if (entries == 0)
                                          state.SkipWithError("the document did not decode");
                                        state.counters["entries"] = static_cast<double>(entries);
                                        bytes(state, document);
                                      }));
  common(benchmark::RegisterBenchmark(("BM_" + list + "_expat").c_str(),
                                      [document, bytes](benchmark::State& state) {
                                        CountElements(state, document, false);
                                        bytes(state, document);
                                      }));
  common(benchmark::RegisterBenchmark(("BM_" + list + "_expat_ns").c_str(),
                                      [document, bytes](benchmark::State& state) {
                                        CountElements(state, document, true);
                                        bytes(state, document);
                                      }));
}

}  // namespace
}  // namespace kestrelsync::bench

// --fleet and its value are taken out before the benchmark library parses the rest. A value that
// does not start with a number becomes 0 through atoi, and a last --fleet without a value is
// passed on.
int main(int argc, char** argv) {
  int fleet = 10000;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fleet") == 0 && i + 1 < argc) {
      fleet = std::atoi(argv[++i]);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  using kestrelsync::bench::ListAnswer;
  using kestrelsync::bench::Register;
  // The documents are generated here, before the benchmarks run, so their cost is in no figure.
  Register("devices", ListAnswer(fleet, kestrelsync::pano::kDevicesCommand), true);
  Register("licences", ListAnswer(fleet, kestrelsync::pano::kLicensesCommand), false);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
