/*
 * Turns the records of the benchmark runs into a printed table, notes, pass-or-fail targets and a
 * JSON results text. The Add functions take finished results and append to one shared Report;
 * AddScenario calls AddFloorRatios for a scenario with floor runs. ReadDecode loads the decoding
 * benchmark's output, from which ExpatPerFirewall derives the fallback figure for expat's share.
 * ResultsJson joins the collected parts, so it has to come after the Add functions. A failed
 * scenario gets a table row and a JSON entry but takes no part in the memory and latency figures.
 */
#include "bench/report.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/process.hpp"

namespace kestrelsync::bench {
namespace {

using Json = nlohmann::json;

// Fixes the number of decimals in the output: 0.12345 becomes 0.123. The value must be finite, as
// JSON has no number for the nan or inf that fmt would write.
json::Raw Number(double value, int decimals = 3) {
  return json::Raw{fmt::format("{:.{}f}", value, decimals)};
}

// Job runs and floor runs share this shape. Each figure is rounded by itself, so cpu_s can differ
// from the printed parts: 0.0014 s of user and 0.0014 s of system time print as 0.001 each, their
// sum as 0.003.
json::Object MeasureJson(const RunRecord& r) {
  json::Object connections;
  for (const auto& [service, n] : r.connections) connections[service] = n;
  return {{"wall_s", Number(r.m.wall)},
          {"user_s", Number(r.m.user)},
          {"sys_s", Number(r.m.sys)},
          {"cpu_s", Number(r.m.cpu())},
          {"max_rss_kb", static_cast<int64_t>(r.m.max_rss)},
          {"sandbox_cpu_s", Number(r.m.server_cpu)},
          {"connections", connections}};
}

// A floor run's figures, with expat alone measured beside it when it was.
json::Object FloorJson(const RunRecord& r) {
  json::Object o = MeasureJson(r);
  // Zero stands for "not measured", and the key is then left out. Whether the pair was steady is
  // told just when expat was also timed before the floor run.
  if (r.expat_cpu_s > 0) o["expat_cpu_s"] = Number(r.expat_cpu_s);
  if (r.expat_before_cpu_s > 0) {
    o["expat_before_cpu_s"] = Number(r.expat_before_cpu_s);
    o["steady"] = r.Steady();
  }
  return o;
}

// The date is in the machine's own time zone, so near midnight it can differ from the UTC date.
std::string Today() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[32];
  (void)strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

json::Array LoadJson(const std::vector<double>& load) {
  // Reads three entries by index, so the vector must hold at least three.
  return json::Array{Number(load[0], 2), Number(load[1], 2), Number(load[2], 2)};
}

// How the run writes to the CRM: "batched" (SALESFORCE_BATCH_SIZE set) or
// "per record".
std::string ModeOf(const Scenario& s) {
  // The variable's presence decides, not its value. The text is also the key by which AddMemory
  // keeps the two ways of writing apart.
  return s.job_env.contains("SALESFORCE_BATCH_SIZE") ? "batched" : "per record";
}

// The job/floor ratios of a scenario with floor runs: its table cells, its
// JSON, its note and its targets.
std::string AddFloorRatios(const ScenarioResult& r, double expat_per_firewall_s,
                           json::Object& median, Report& report) {
  const Scenario& s = r.scenario;
  // A ratio is taken within one pair of neighbouring runs, under the
  // same load; the median of those ratios is the figure.
  std::vector<double> wall_ratios, cpu_ratios;
  // Stops at the shorter list, so a run without a partner is left out. Job walls of 1.2, 2.6 and
  // 1.3 s against floors of 1.0, 2.0 and 1.0 s give 1.2, 1.3 and 1.3: the slow spell in the second
  // pair cancels out.
  for (size_t i = 0; i < r.job_runs.size() && i < r.floor_runs.size(); ++i) {
    wall_ratios.push_back(r.job_runs[i].m.wall / r.floor_runs[i].m.wall);
    // A floor run below a millisecond of CPU counts as one millisecond, which keeps the division
    // finite.
    cpu_ratios.push_back(r.job_runs[i].m.cpu() / std::max(r.floor_runs[i].m.cpu(), 1e-3));
  }
  const double floor_wall = MedianOf(r.floor_runs, [](const RunRecord& x) { return x.m.wall; });
  const double floor_cpu = MedianOf(r.floor_runs, [](const RunRecord& x) { return x.m.cpu(); });
  const double wall_ratio = Median(wall_ratios), cpu_ratio = Median(cpu_ratios);
  median["floor_wall_s"] = Number(floor_wall);
  median["floor_cpu_s"] = Number(floor_cpu);
  median["wall_ratio"] = Number(wall_ratio);
  median["cpu_ratio"] = Number(cpu_ratio);
  std::string bound_cell = fmt::format("{:>7}", "-");
  // Expat alone: measured beside each floor run when the runner was given
  // bench-decode, else the figure of the decoding benchmark.
  std::vector<double> expat_by_pair;
  for (const RunRecord& floor : r.floor_runs) expat_by_pair.push_back(floor.ExpatAlone());
  // One floor run without its own expat figure sends all pairs to the benchmark's figure, so
  // measured and estimated values are not mixed in one median. The test for an empty vector has to
  // come first, because min_element would then return the end.
  const bool expat_per_pair =
      !expat_by_pair.empty() && *std::min_element(expat_by_pair.begin(), expat_by_pair.end()) > 0;
  // The estimate is the same for each pair: 20 microseconds per firewall at 10,000 firewalls is
  // 0.2 s. Without decoding results it is 0, and the whole bound is skipped below.
  if (!expat_per_pair) expat_by_pair.assign(r.floor_runs.size(), expat_per_firewall_s * s.fleet);
  if (!expat_by_pair.empty() && expat_by_pair.front() > 0) {
    const double expat_s = Median(expat_by_pair);
    // The lowest job/floor CPU ratio an expat-based job could reach: with a floor of 0.5 s and
    // expat at 0.2 s it is 0.7 / 0.5 = 1.4.
    const double bound = (floor_cpu + expat_s) / floor_cpu;
    median["cpu_ratio_expat_bound"] = Number(bound);
    if (expat_per_pair) median["expat_cpu_s"] = Number(expat_s);
    // The job's CPU over the least any expat-based job could spend: the
    // floor's CPU and expat's own on the two lists, within each pair; only
    // the pairs run at one speed count, when at least three were.
    const size_t pairs = std::min(r.job_runs.size(), r.floor_runs.size());
    // With five pairs of which three are steady, those three are used; with two steady ones, all
    // five are, since a median of two would rest on too little.
    size_t steady = 0;
    for (size_t i = 0; i < pairs; ++i) steady += r.floor_runs[i].Steady() ? 1 : 0;
    const bool steady_only = steady >= 3;
    std::vector<double> over_bound;
    for (size_t i = 0; i < pairs; ++i) {
      if (steady_only && !r.floor_runs[i].Steady()) continue;
      // All three figures come from the same index, so expat_by_pair must keep one entry per floor
      // run. A job of 0.77 s over a floor of 0.5 s and expat's 0.2 s gives 1.10.
      over_bound.push_back(r.job_runs[i].m.cpu() / (r.floor_runs[i].m.cpu() + expat_by_pair[i]));
    }
    const double over = Median(over_bound);
    median["cpu_over_floor_expat"] = Number(over);
    if (r.floor_runs.front().expat_before_cpu_s > 0) {
      median["steady_pairs"] = static_cast<int64_t>(steady);
    }
    bound_cell = fmt::format("{:>7.2f}", over);
    // The bound is built from medians while the last ratio is a median over pairs, so dividing the
    // measured ratio by the bound need not give exactly that last figure.
    report.notes += fmt::format(
        "{}: expat alone on the two lists takes {:.3f} s of CPU{}, so no expat-based job "
        "can go below a job/floor CPU ratio of {:.2f} (measured {:.2f}; job CPU / (floor + "
        "expat alone) {:.2f}{})\n",
        s.name, expat_s, expat_per_pair ? " (median, measured beside each floor run)" : "", bound,
        cpu_ratio, over,
        steady_only ? fmt::format(", of the {} pairs of {} run at one speed", steady, pairs) : "");
    if (s.fleet >= 10000) {
      report.targets.push_back(
          {fmt::format("job cpu <= 1.15 x (floor + expat) at {} ({})", s.fleet, ModeOf(s)),
           fmt::format("{:.2f}", over), over <= 1.15});
    }
  }
  // These two stand outside the expat block, so they are judged even when no expat figure exists.
  if (s.fleet >= 1000) {
    report.targets.push_back({fmt::format("job/floor wall <= 1.25 at {}", s.fleet),
                              fmt::format("{:.2f}", wall_ratio), wall_ratio <= 1.25});
    report.targets.push_back({fmt::format("job/floor cpu <= 1.25 at {}", s.fleet),
                              fmt::format("{:.2f}", cpu_ratio), cpu_ratio <= 1.25});
  }
  // The widths 8, 8, 7, 7 and 7 match the dashes AddScenario prints for a scenario without floor
  // runs; change both together or the columns shift.
  return fmt::format("{:>8.3f} {:>8.3f} {:>7.2f} {:>7.2f} {}", floor_wall, floor_cpu, wall_ratio,
                     cpu_ratio, bound_cell);
}

}  // namespace

// Google Benchmark's JSON: the medians of BM_<List><Reader> runs.
std::vector<DecodeResult> ReadDecode(const std::string& path) {
  // ReadFile gives "" for an unreadable file, and parsing without exceptions gives a discarded
  // value, so a missing file and broken JSON end in the same error. A missing key further down
  // throws from the JSON library instead.
  const Json doc = Json::parse(ReadFile(path), nullptr, false);
  if (doc.is_discarded()) throw std::runtime_error("cannot read " + path);
  std::map<std::string, DecodeResult> by_list;
  for (const Json& b : doc.at("benchmarks")) {
    // Medians exist only when the benchmark ran with repetitions. Without them the result is
    // empty, AddDecoding adds nothing and ExpatPerFirewall returns 0.
    if (b.value("aggregate_name", "") != "median") continue;
    const std::string name = b.at("run_name").get<std::string>();
    for (const char* list : {"devices", "licences"}) {
      const std::string prefix = std::string("BM_") + list + "_";
      if (name.rfind(prefix, 0) != 0) continue;
      DecodeResult& d = by_list[list];
      d.list = list;
      // Cuts the reader out between the prefix and the first slash:
      // "BM_devices_expat_ns/process_time" gives "expat_ns". With no slash the count is huge and
      // substr stops at the end of the name.
      const std::string reader = name.substr(prefix.size(), name.find('/') - prefix.size());
      const double mb_s = b.at("bytes_per_second").get<double>() / 1e6;
      if (b.contains("document_bytes")) d.bytes = b.at("document_bytes").get<double>();
      // Only the decoder's benchmark reports entries, while all three report the document's size.
      // The rows of one list therefore fill one shared record, in whatever order they come.
      if (b.contains("entries")) d.entries = b.at("entries").get<double>();
      if (reader == "decoder") d.decoder_mb_s = mb_s;
      if (reader == "expat") d.expat_mb_s = mb_s;
      if (reader == "expat_ns") d.expat_ns_mb_s = mb_s;
    }
  }
  std::vector<DecodeResult> results;
  results.reserve(by_list.size());
  for (auto& [list, d] : by_list) results.push_back(d);
  return results;
}

// What expat alone spends on one firewall's two list entries: no decoder
// built on it can add less CPU to a run than this, per firewall.
double ExpatPerFirewall(const std::vector<DecodeResult>& decoding) {
  double seconds = 0;
  for (const DecodeResult& d : decoding) {
    // A list without entries or without a speed adds nothing, which also keeps the divisor above
    // zero. With 0.10 s and 0.06 s for 10,000 entries each, the sum is 16 microseconds per
    // firewall.
    if (d.entries > 0 && d.expat_mb_s > 0) seconds += d.expat_s() / d.entries;
  }
  return seconds;
}

// One scenario's row of the table, its JSON and its targets.
void AddScenario(const ScenarioResult& r, double expat_per_firewall_s, Report& report) {
  const Scenario& s = r.scenario;
  // The load figures are read before the failure is looked at, so a failed scenario must carry its
  // three values before and after as well.
  json::Object o{
      {"name", s.name},
      {"fleet", s.fleet},
      {"known", s.known},
      {"crm_latency_ms", s.crm_latency_ms},
      {"load_before", json::Array{Number(r.load_before[0], 2), Number(r.load_before[1], 2),
                                  Number(r.load_before[2], 2)}},
      {"load_after", json::Array{Number(r.load_after[0], 2), Number(r.load_after[1], 2),
                                 Number(r.load_after[2], 2)}}};
  json::Object env;
  for (const auto& [name, value] : s.job_env) env[name] = value;
  o["job_env"] = env;
  // Returns before the medians and before job_runs.back(), which needs at least one run. A
  // scenario without a failure text must therefore have a job run.
  if (!r.failure.empty()) {
    o["failure"] = r.failure;
    report.table += fmt::format("{:<14} {:>6} FAILED: {}\n", s.name, s.fleet, r.failure);
    report.scenarios.push_back(o);
    return;
  }
  json::Array runs, floor_runs;
  for (const RunRecord& run : r.job_runs) runs.push_back(MeasureJson(run));
  for (const RunRecord& run : r.floor_runs) floor_runs.push_back(FloorJson(run));
  o["runs"] = runs;
  if (s.floor) o["floor_runs"] = floor_runs;
  // Request counts, and the connections shown in the table, are those of the last run; times and
  // memory are medians over the runs.
  const RunRecord& last = r.job_runs.back();
  json::Object requests;
  int total = 0;
  for (const auto& [endpoint, n] : last.requests) {
    requests[endpoint] = n;
    total += n;
  }
  o["requests"] = requests;
  const double wall = MedianOf(r.job_runs, [](const RunRecord& x) { return x.m.wall; });
  const double cpu = MedianOf(r.job_runs, [](const RunRecord& x) { return x.m.cpu(); });
  const double rss = MedianOf(r.job_runs, [](const RunRecord& x) { return double(x.m.max_rss); });
  const double server = MedianOf(r.job_runs, [](const RunRecord& x) { return x.m.server_cpu; });
  json::Object median{{"wall_s", Number(wall)},
                      {"cpu_s", Number(cpu)},
                      {"max_rss_kb", static_cast<int64_t>(rss)},
                      {"sandbox_cpu_s", Number(server)}};
  std::string floor_cells = fmt::format("{:>8} {:>8} {:>7} {:>7} {:>7}", "-", "-", "-", "-", "-");
  // Has to run before the median object is stored below, because it adds the floor's figures to it
  // and the store takes a copy.
  if (s.floor) floor_cells = AddFloorRatios(r, expat_per_firewall_s, median, report);
  o["median"] = median;
  std::string conns;
  bool one_each = true;
  // Looks at all runs, while the text beside the target shows the last one. The target can thus
  // fail although the text shows a single connection per service.
  for (const RunRecord& run : r.job_runs) {
    for (const auto& [service, n] : run.connections) one_each = one_each && n == 1;
  }
  for (const auto& [service, n] : last.connections)
    conns += (conns.empty() ? "" : "/") + std::to_string(n);
  // An expected exit status of zero or more marks a hostile-input scenario. It is judged on its
  // peak memory, the others on their connections.
  if (s.expect_exit >= 0) {
    report.targets.push_back({fmt::format("hostile input ({}) peak RSS <= 256 MB", s.name),
                              fmt::format("{:.1f} MB", rss / 1024), rss <= kHostileRssLimitKb});
  } else {
    report.targets.push_back({fmt::format("one connection per service ({})", s.name),
                              fmt::format("pano/crm/webhook {}", conns), one_each});
  }
  report.table +=
      fmt::format("{:<14} {:>6} {:>4} {:>8.3f} {:>8.3f} {:>8.1f} {} {:>8} {:>6}\n", s.name, s.fleet,
                  r.job_runs.size(), wall, cpu, rss / 1024, floor_cells, total, conns);
  report.scenarios.push_back(o);
}

// Memory: the limit at 10,000, and growth above the empty run.
void AddMemory(const std::vector<ScenarioResult>& results, Report& report) {
  const ScenarioResult* baseline = nullptr;
  for (const ScenarioResult& r : results) {
    // If several scenarios qualify, the last one wins. The pointer refers into the results, which
    // stay unchanged here.
    if (r.scenario.fleet == 0 && r.scenario.job_env.empty() && r.failure.empty()) baseline = &r;
  }
  // Without an empty run there is no memory section at all, and the fixed limits for 10,000 and
  // 50,000 firewalls are not judged either.
  if (baseline == nullptr) return;
  json::Object& memory = report.memory;
  const double base =
      MedianOf(baseline->job_runs, [](const RunRecord& x) { return double(x.m.max_rss); });
  memory["baseline_kb"] = static_cast<int64_t>(base);
  // The empty run's own spread from run to run is the resolution of a
  // growth: two sizes are compared within it.
  double low = base, high = base;
  // Peaks of 9,000, 9,100 and 9,060 kB give a base of 9,060 and a spread of 100 kB, which the
  // growth targets below allow as tolerance.
  for (const RunRecord& run : baseline->job_runs) {
    low = std::min(low, double(run.m.max_rss));
    high = std::max(high, double(run.m.max_rss));
  }
  const double spread = high - low;
  memory["baseline_spread_kb"] = static_cast<int64_t>(spread);
  report.notes += fmt::format("peak RSS above the empty run ({:.1f} MB):", base / 1024);
  // Growth is compared between sizes of one way of writing (per record,
  // batched), in the order of the scenarios file.
  std::map<std::string, std::pair<const ScenarioResult*, double>> previous_of_mode;
  json::Array growth;
  for (const ScenarioResult& r : results) {
    const Scenario& s = r.scenario;
    // Scenarios with CRM latency or an expected exit status are left out, so the sizes compared
    // differ in fleet and way of writing. Dropping the empty fleet also keeps the division by
    // fleet valid.
    if (s.fleet == 0 || s.crm_latency_ms != 0 || s.expect_exit >= 0 || !r.failure.empty()) {
      continue;
    }
    const std::string mode = ModeOf(s);
    const double rss = MedianOf(r.job_runs, [](const RunRecord& x) { return double(x.m.max_rss); });
    const double above = rss - base;
    // Peaks are in kilobytes, hence the factor: 20,000 kB above the base at 10,000 firewalls is
    // 2,048 bytes each.
    const double bytes_per_firewall = above * 1024 / s.fleet;
    report.notes += fmt::format(" {} ({}): {:.1f} MB ({:.0f} bytes/firewall);", s.fleet, mode,
                                above / 1024, bytes_per_firewall);
    growth.push_back(
        json::Object{{"name", s.name},
                     {"mode", mode},
                     {"fleet", s.fleet},
                     {"max_rss_kb", static_cast<int64_t>(rss)},
                     {"above_baseline_kb", static_cast<int64_t>(above)},
                     {"bytes_per_firewall", static_cast<int64_t>(bytes_per_firewall)}});
    // The first lookup of a mode creates a null pointer and 0, so its first size has nothing to
    // compare with. Both names are references into the map; assigning to them at the end of the
    // loop stores this size for the next one.
    auto& [previous, previous_above] = previous_of_mode[mode];
    if (previous != nullptr && s.fleet > previous->scenario.fleet) {
      const double fleet_factor = double(s.fleet) / previous->scenario.fleet;
      // The earlier growth may be zero or negative when its peak lay within the empty run's noise;
      // at least 1 kB is used as divisor. This factor is for display, and the target compares
      // kilobytes.
      const double memory_factor = above / std::max(previous_above, 1.0);
      // From 1,000 to 10,000 firewalls the factor is 10: with 2,000 kB above the base before and a
      // spread of 100 kB, up to 20,100 kB passes.
      report.targets.push_back({fmt::format("memory growth {} -> {} at most x{:.0f} ({})",
                                            previous->scenario.fleet, s.fleet, fleet_factor, mode),
                                fmt::format("x{:.2f} (+/- {:.2f} MB, the empty run's spread)",
                                            memory_factor, spread / 1024),
                                above <= previous_above * fleet_factor + spread});
    }
    // This limit and the next apply to the whole peak, not to the part above the empty run.
    if (s.fleet == 10000 && mode == "per record") {
      report.targets.push_back(
          {"peak RSS at 10,000 <= 64 MB", fmt::format("{:.1f} MB", rss / 1024), rss <= 64 * 1024});
    }
    if (s.fleet == 50000 && mode == "batched") {
      report.targets.push_back({"peak RSS at 50,000 batched <= 80 MB",
                                fmt::format("{:.1f} MB", rss / 1024), rss <= 80 * 1024});
    }
    previous = &r;
    previous_above = above;
  }
  report.notes += "\n";
  memory["above_baseline"] = growth;
}

// Latency: where a real run's time goes, and a projection.
void AddLatency(const std::vector<ScenarioResult>& results, Report& report) {
  const ScenarioResult* at_5000 = nullptr;
  for (const ScenarioResult& r : results) {
    if (r.scenario.floor && r.scenario.fleet == 5000 && r.failure.empty()) at_5000 = &r;
  }
  for (const ScenarioResult& r : results) {
    if (r.scenario.crm_latency_ms == 0 || !r.failure.empty()) continue;
    const double wall = MedianOf(r.job_runs, [](const RunRecord& x) { return x.m.wall; });
    const int crm = CountRequests(r.job_runs.back(), "crm");
    // Takes the requests as sent one after another, each waiting the full latency: 100 requests at
    // 150 ms are 15 s, so of an 18 s wall 83% is waiting and 3 s is the rest. Overlapping requests
    // would make the rest too small.
    const double waiting = crm * r.scenario.crm_latency_ms / 1000.0;
    report.notes += fmt::format(
        "{}: {:.1f} s wall = {} CRM requests x {} ms ({:.1f} s, {:.0f}%) + {:.1f} s of the rest\n",
        r.scenario.name, wall, crm, r.scenario.crm_latency_ms, waiting, 100 * waiting / wall,
        wall - waiting);
    report.latency[r.scenario.name] = json::Object{{"wall_s", Number(wall)},
                                                   {"crm_requests", crm},
                                                   {"crm_wait_s", Number(waiting)},
                                                   {"rest_s", Number(wall - waiting)}};
  }
  if (at_5000 != nullptr) {
    const double local = MedianOf(at_5000->job_runs, [](const RunRecord& x) { return x.m.wall; });
    const int crm = CountRequests(at_5000->job_runs.back(), "crm");
    // For example, 2,000 CRM requests and 4 s of local time give 2,000 x 0.150 + 4 = 304 s, or 5.1
    // minutes.
    const double projected = crm * 0.150 + local;
    report.notes += fmt::format(
        "projection, 5,000 firewalls at 150 ms per CRM request: {} x 0.150 s + {:.1f} s local = "
        "{:.0f} s ({:.1f} min)\n",
        crm, local, projected, projected / 60);
    report.latency["projected_5000_at_150ms"] = json::Object{
        {"crm_requests", crm}, {"local_s", Number(local)}, {"wall_s", Number(projected, 1)}};
  }
}

// Decoding: each list's decoder next to expat alone.
void AddDecoding(const std::vector<DecodeResult>& decoding, Report& report) {
  if (!decoding.empty()) {
    report.table += fmt::format("\n{:<10} {:>9} {:>12} {:>12} {:>12} {:>9}\n", "decoding", "MB",
                                "decoder MB/s", "expat MB/s", "expat-ns MB/s", "ratio");
  }
  for (const DecodeResult& d : decoding) {
    // The divisor is expat without namespaces; the namespace figure is shown but not judged. A
    // decoder at 90 MB/s beside expat at 150 MB/s has a ratio of 0.60 and meets the target of 0.5.
    const double ratio = d.decoder_mb_s / d.expat_mb_s;
    report.table +=
        fmt::format("{:<10} {:>9.2f} {:>12.1f} {:>12.1f} {:>12.1f} {:>9.2f}\n", d.list,
                    d.bytes / 1e6, d.decoder_mb_s, d.expat_mb_s, d.expat_ns_mb_s, ratio);
    report.decoding.push_back(json::Object{{"list", d.list},
                                           {"document_mb", Number(d.bytes / 1e6, 2)},
                                           {"decoder_mb_s", Number(d.decoder_mb_s, 1)},
                                           {"expat_mb_s", Number(d.expat_mb_s, 1)},
                                           {"expat_ns_mb_s", Number(d.expat_ns_mb_s, 1)},
                                           {"ratio", Number(ratio, 2)}});
    report.targets.push_back({fmt::format("decoding the {} >= half of expat alone", d.list),
                              fmt::format("{:.2f}", ratio), ratio >= 0.5});
  }
}

// The results file: the machine, every scenario, memory, latency, decoding,
// the targets, and the printed text.
std::string ResultsJson(const Report& report, const std::vector<double>& load_start,
                        const std::vector<double>& load_end, const json::Array& targets,
                        const std::string& text) {
  // The outer object is joined by hand so that each scenario and each target starts on its own
  // line. Text goes through StringLiteral, which has to supply the quotes, as none are written
  // here.
  std::string out = "{\n\"date\":" + json::StringLiteral(Today()) + ",\n\"machine\":";
  // Counts the processors online in the machine, which may be more than the runner is allowed to
  // use and Pinning divides up.
  json::Append(out, json::Object{{"cores", static_cast<int64_t>(sysconf(_SC_NPROCESSORS_ONLN))},
                                 {"load_start", LoadJson(load_start)},
                                 {"load_end", LoadJson(load_end)}});
  out += ",\n\"scenarios\":[\n";
  for (size_t i = 0; i < report.scenarios.size(); ++i) {
    // The comma goes before each element but the first, so an empty list still gives a valid
    // array.
    if (i > 0) out += ",\n";
    json::Append(out, report.scenarios[i]);
  }
  out += "\n],\n\"memory\":";
  json::Append(out, report.memory);
  out += ",\n\"latency\":";
  json::Append(out, report.latency);
  out += ",\n\"decoding\":";
  json::Append(out, report.decoding);
  out += ",\n\"targets\":[\n";
  // The targets come from the parameter and not from report.targets, so the caller has to pass
  // them in already converted to JSON.
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) out += ",\n";
    json::Append(out, targets[i]);
  }
  out += "\n],\n\"table\":" + json::StringLiteral(text) + "\n}\n";
  return out;
}

}  // namespace kestrelsync::bench
