// The results of the runs: the table, its notes and targets, and the JSON
// written to bench/results/.
#pragma once

#include <string>
#include <vector>

#include "bench/scenario.hpp"
#include "core/json_writer.hpp"

namespace kestrelsync::bench {

struct DecodeResult {
  std::string list;  // "devices" or "licences"
  double bytes = 0;
  double decoder_mb_s = 0;
  double expat_mb_s = 0;
  double expat_ns_mb_s = 0;
  double entries = 0;                                            // firewalls in the document
  double expat_s() const { return bytes / (expat_mb_s * 1e6); }  // expat alone, one pass
};

/// The decoding figures of Google Benchmark's JSON (bench-decode's output).
std::vector<DecodeResult> ReadDecode(const std::string& path);

struct Target {
  std::string what;
  std::string figure;
  bool holds = false;
};

// What the runs give: the table and its notes, the targets, and their JSON.
struct Report {
  std::string table;
  std::string notes;
  std::vector<Target> targets;
  json::Array scenarios;
  json::Object memory;
  json::Object latency;
  json::Array decoding;
};

/// What expat alone spends on one firewall's two list entries.
double ExpatPerFirewall(const std::vector<DecodeResult>& decoding);

/// One scenario's row of the table, its JSON and its targets.
void AddScenario(const ScenarioResult& r, double expat_per_firewall_s, Report& report);
/// Memory: the limit at 10,000, and growth above the empty run.
void AddMemory(const std::vector<ScenarioResult>& results, Report& report);
/// Latency: where a real run's time goes, and a projection.
void AddLatency(const std::vector<ScenarioResult>& results, Report& report);
/// Decoding: each list's decoder next to expat alone.
void AddDecoding(const std::vector<DecodeResult>& decoding, Report& report);

/// The results file: the machine, every scenario, memory, latency,
/// decoding, the targets, and the printed text.
std::string ResultsJson(const Report& report, const std::vector<double>& load_start,
                        const std::vector<double>& load_end, const json::Array& targets,
                        const std::string& text);

}  // namespace kestrelsync::bench
