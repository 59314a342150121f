// bench-runner: measures whole synchronization runs of the real kestrelsync
// against the sandbox on loopback, side by side with bench/floor, and writes
// the table and its JSON. scripts/bench is the way to run it.
//
//   bench-runner --job PATH --sandbox PATH --floor PATH --scenarios FILE
//                [--decode GOOGLE_BENCHMARK_JSON] [--expat BENCH_DECODE]
//                [--out JSON] [--only NAME]...
//
// Each run gets a fresh sandbox (so every run sees the same CRM contents) and
// is measured as a whole process: wall time from fork to wait4, CPU time (user
// + system) and peak RSS from wait4's rusage. A scenario with a floor records
// the exchanges of its warm-up run (the sandbox's --log-exchanges), then runs
// job and floor alternately, so both see the same machine load; with
// --expat, expat alone on the fleet's two lists is measured after each floor
// run too.
//
// The parts: bench/scenario.* (the scenarios file, sandboxes, the runs of one
// scenario), bench/process.* (starting and measuring processes),
// bench/report.* (the table, targets and JSON). This file is the command line.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/process.hpp"
#include "bench/report.hpp"
#include "bench/scenario.hpp"

namespace kestrelsync::bench {
namespace {

// The command line.
struct Args {
  Paths paths;
  std::string scenarios_path, decode_path, out_path;
  std::vector<std::string> only;
};

Args ParseArgs(int argc, char** argv) {
  Args args;
  Paths& paths = args.paths;
  const std::map<std::string, std::string*> flags = {
      {"--job", &paths.job},           {"--sandbox", &paths.sandbox},
      {"--floor", &paths.floor},       {"--scenarios", &args.scenarios_path},
      {"--decode", &args.decode_path}, {"--out", &args.out_path},
      {"--work", &paths.work},         {"--expat", &paths.expat}};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--only") {
      args.only.push_back(value);
    } else if (auto it = flags.find(flag); it != flags.end()) {
      *it->second = value;
    } else {
      throw std::runtime_error("unknown flag " + flag);
    }
  }
  if (paths.job.empty() || paths.sandbox.empty() || paths.floor.empty() ||
      args.scenarios_path.empty() || paths.work.empty()) {
    throw std::runtime_error(
        "usage: bench-runner --job P --sandbox P --floor P --scenarios F --work DIR "
        "[--decode JSON] [--expat BENCH_DECODE] [--out JSON] [--only NAME]...");
  }
  // The children run in scratch folders.
  for (std::string* path : {&paths.job, &paths.sandbox, &paths.floor, &paths.work}) {
    *path = std::filesystem::absolute(*path).string();
  }
  if (!paths.expat.empty()) paths.expat = std::filesystem::absolute(paths.expat).string();
  return args;
}

// Runs the scenarios the command line names (all when it names none).
std::vector<ScenarioResult> RunScenarios(const Args& args) {
  std::vector<ScenarioResult> results;
  for (const Scenario& s : ReadScenarios(args.scenarios_path)) {
    if (!args.only.empty() &&
        std::find(args.only.begin(), args.only.end(), s.name) == args.only.end())
      continue;
    (void)std::fprintf(stderr, "bench: %s ", s.name.c_str());
    const double start = Monotonic();
    results.push_back(RunScenario(args.paths, s));
    (void)std::fprintf(
        stderr, " %.0f s%s\n", Monotonic() - start,
        results.back().failure.empty() ? "" : (" FAILED: " + results.back().failure).c_str());
  }
  return results;
}

int Main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv);
  const std::vector<double> load_start = LoadAverage();
  const std::vector<ScenarioResult> results = RunScenarios(args);
  const std::vector<double> load_end = LoadAverage();
  std::vector<DecodeResult> decoding;
  if (!args.decode_path.empty()) decoding = ReadDecode(args.decode_path);
  const double expat_per_firewall_s = ExpatPerFirewall(decoding);

  Report report;
  report.table = fmt::format(
      "{:<14} {:>6} {:>4} {:>8} {:>8} {:>8} {:>8} {:>8} {:>7} {:>7} {:>7} {:>8} {:>6}\n",
      "scenario", "fleet", "runs", "wall s", "cpu s", "rss MB", "floor w", "floor c", "w ratio",
      "c ratio", "c/fl+ex", "requests", "conns");
  for (const ScenarioResult& r : results) AddScenario(r, expat_per_firewall_s, report);
  AddMemory(results, report);
  AddLatency(results, report);
  AddDecoding(decoding, report);

  std::string target_text = "\ntargets\n";
  json::Array target_json;
  bool all_hold = true;
  for (const Target& t : report.targets) {
    target_text += fmt::format("  {:<4} {:<48} {}\n", t.holds ? "ok" : "MISS", t.what, t.figure);
    target_json.push_back(json::Object{{"what", t.what}, {"figure", t.figure}, {"holds", t.holds}});
    all_hold = all_hold && t.holds;
  }
  const std::string load_text = fmt::format(
      "load average {:.2f} {:.2f} {:.2f} at the start, {:.2f} {:.2f} {:.2f} at the end, "
      "{} cores\n",
      load_start[0], load_start[1], load_start[2], load_end[0], load_end[1], load_end[2],
      sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("\n%s\n%s%s%s", report.table.c_str(), report.notes.c_str(), load_text.c_str(),
              target_text.c_str());
  if (!args.out_path.empty()) {
    std::ofstream(args.out_path, std::ios::binary)
        << ResultsJson(report, load_start, load_end, target_json,
                       report.table + report.notes + load_text + target_text);
  }
  bool failed = false;
  for (const ScenarioResult& r : results) failed = failed || !r.failure.empty();
  return failed ? 1 : (all_hold ? 0 : 3);
}

}  // namespace
}  // namespace kestrelsync::bench

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "--measure") {
    return kestrelsync::bench::MeasureChild(argv + 2);
  }
  (void)signal(SIGPIPE, SIG_IGN);
  try {
    return kestrelsync::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "bench-runner: %s\n", e.what());
    return 2;
  }
}
