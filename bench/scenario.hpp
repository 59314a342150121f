// The scenarios of bench/scenarios, and the running of one: fresh sandboxes,
// the job's runs and the floor's, alternated.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench/process.hpp"

namespace kestrelsync::bench {

struct Scenario {
  std::string name;
  int fleet = 0;
  int known = -1;  // -1: half the fleet
  int runs = 5;
  int warmup = 1;
  bool floor = false;
  int crm_latency_ms = 0;
  std::vector<std::string> sandbox_args;
  Env job_env;
  // A hostile input: the run must end by itself with this exit status (not
  // a closing line), and its peak memory stays under kHostileRssLimitKb.
  int expect_exit = -1;
};

constexpr double kHostileRssLimitKb = 256 * 1024;

/// The scenarios of a scenarios file, in its order; throws on a bad line.
std::vector<Scenario> ReadScenarios(const std::string& path);

struct RunRecord {
  Measure m;
  std::map<std::string, int> requests;     // by endpoint
  std::map<std::string, int> connections;  // by service
  int errors = -1;                         // "N sync error" of the closing line
  // Beside a floor run: the CPU expat alone spends on the fleet's two lists,
  // measured right after it, and right before the job run of its pair (0
  // when it is not measured).
  double expat_cpu_s = 0;
  double expat_before_cpu_s = 0;

  /// Whether the processor kept its speed through the pair: expat alone took
  /// the same time, within kSteadyTolerance, before the job and after the
  /// floor. False when expat alone is not measured.
  bool Steady() const;
  /// Expat alone for the pair: the mean of its two readings, or the one.
  double ExpatAlone() const;
};

/// How far the two readings of expat alone around a pair may differ (as a
/// part of the smaller) for the pair to count as run at one speed.
inline constexpr double kSteadyTolerance = 0.10;

struct ScenarioResult {
  Scenario scenario;
  std::vector<RunRecord> job_runs;
  std::vector<RunRecord> floor_runs;
  std::string failure;  // why the scenario stopped, "" when it completed
  std::vector<double> load_before, load_after;
};

/// Where the programs live, and the scratch folder of the runs. `expat` is
/// bench-decode, to measure expat alone beside each floor run ("" for none).
struct Paths {
  std::string job, sandbox, floor, work, expat;
};

/// Runs one scenario: warm-up, then its measured runs (and the floor's,
/// alternating). A failure ends it and is kept in the result.
ScenarioResult RunScenario(const Paths& paths, const Scenario& scenario);

/// The load averages of /proc/loadavg.
std::vector<double> LoadAverage();

/// The median, 0 of none.
double Median(std::vector<double> values);

template <typename F>
double MedianOf(const std::vector<RunRecord>& runs, F value) {
  std::vector<double> values;
  values.reserve(runs.size());
  for (const RunRecord& r : runs) values.push_back(value(r));
  return Median(values);
}

/// The requests a run sent to one service ("crm", "pano", "webhook").
int CountRequests(const RunRecord& r, const std::string& service);

}  // namespace kestrelsync::bench
