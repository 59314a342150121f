/*
 * Reads the scenarios file and measures one scenario as a series of child processes. For a job or
 * floor run a fresh sandbox is started, the settings it prints are passed on to the measured
 * program, and it is stopped again to get the state file with its request log. The first warm-up
 * job of a scenario with a floor leaves two things behind, the exchanges file and a trail of
 * answers; the floor replays the one and is checked against the other, so that job has to come
 * first. Errors inside a run are thrown and end up as the failure text of the result.
 */
#include "bench/scenario.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/report.hpp"

namespace kestrelsync::bench {
namespace {

using Json = nlohmann::json;

// Capitals, digits and underscores mark a word of a scenario line as a variable for the job. A
// misspelt setting such as "flet=10" is in small letters, so it is refused instead of being handed
// to the job. The empty name needs its own test, since all_of holds for an empty range.
bool IsEnvName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// "export NAME='value'" as the sandbox prints it (a ' written as '\'').
std::optional<std::pair<std::string, std::string>> ReadExportLine(const std::string& line) {
  static const std::string kExport = "export ";
  const size_t eq = line.find('=');
  // Once the prefix matches, the '=' lies behind it, so the length taken for the name below cannot
  // wrap around.
  if (line.rfind(kExport, 0) != 0 || eq == std::string::npos) return std::nullopt;
  std::string value;
  // Quotes are removed as a shell would: 'it'\''s' opens, takes "it", closes, takes the escaped
  // quote, opens again and takes "s", giving it's. Inside quotes a backslash is an ordinary
  // character.
  bool quoted = false;
  for (size_t i = eq + 1; i < line.size(); ++i) {
    if (line[i] == '\'') {
      quoted = !quoted;
    } else if (line[i] == '\\' && !quoted && i + 1 < line.size()) {
      value += line[++i];
    } else {
      value += line[i];
    }
  }
  return std::make_pair(line.substr(kExport.size(), eq - kExport.size()), value);
}

// Owns one sandbox process. The constructor returns once the sandbox has said it is ready; Stop
// ends it and gives its state, and the destructor stops it when an exception skipped that call.
class Sandbox {
 public:
  Sandbox(const std::string& program, const Scenario& scenario, bool log_exchanges,
          const std::string& dir)
      : state_path_(dir + "/state.json") {
    std::vector<std::string> argv = {program,
                                     "--fleet",
                                     std::to_string(scenario.fleet),
                                     "--known",
                                     std::to_string(scenario.known),
                                     "--page-size",
                                     "2000",
                                     "--print-env",
                                     "--state-file",
                                     state_path_};
    if (log_exchanges) argv.push_back("--log-exchanges");
    if (scenario.crm_latency_ms > 0) {
      argv.push_back("--fault");
      argv.push_back(fmt::format("crm:latency={}", scenario.crm_latency_ms));
    }
    argv.insert(argv.end(), scenario.sandbox_args.begin(), scenario.sandbox_args.end());
    // The folder is shared by the scenario's runs. With the old file gone, a sandbox that writes
    // no state is reported by Stop instead of passing off the previous run's state as its own.
    std::filesystem::remove(state_path_);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const int err_fd = OpenOutput(dir + "/sandbox.err");
    Env env;
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    pid_ = Spawn(argv, env, dir, fds[1], err_fd, Pinning().sandbox);
    // The parent's copy of the write end has to go, or the read below would wait forever if the
    // sandbox died before its ready line.
    close(fds[1]);
    close(err_fd);
    // The settings come first, then the ready line.
    std::string pending;
    char buf[4096];
    bool ready = false;
    // A read may end in the middle of a line or bring several, so whole lines are cut from the
    // front of pending and the rest waits for the next read. End of file or an error leaves ready
    // false, which is reported with the sandbox's stderr.
    while (!ready) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; !ready && (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (auto setting = ReadExportLine(line)) settings_.insert(*setting);
        ready = line.rfind("ready ", 0) == 0;
      }
    }
    close(fds[0]);
    if (!ready) {
      throw std::runtime_error("the sandbox did not start: " + ReadFile(dir + "/sandbox.err"));
    }
  }

  ~Sandbox() {
    if (pid_ > 0) Stop();
  }

  // Stops it; what it held and saw, as its state file gives it.
  // A sandbox still busy making an answer 30 s after SIGTERM is killed and
  // the run fails, so that a fault that never finishes cannot hold up the
  // table.
  Json Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    bool stopped = false;
    // 300 ticks of 100 ms make the 30 s. WNOHANG returns 0 while the process still runs, so the
    // loop ends within a tick of its exit.
    for (int tick = 0; tick < 300 && !stopped; ++tick) {
      stopped = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!stopped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      throw std::runtime_error("the sandbox did not stop within 30 s of SIGTERM");
    }
    // The process has been waited for and its pid may be reused, so -1 keeps the destructor from
    // signalling it again.
    pid_ = -1;
    // Parsing without exceptions turns malformed or empty text into a discarded value, which is
    // then reported as a sandbox failure.
    Json state = Json::parse(ReadFile(state_path_), nullptr, false);
    if (state.is_discarded()) throw std::runtime_error("the sandbox left no readable state");
    return state;
  }

  // -1 after Stop, so the sandbox's CPU time has to be read before it.
  pid_t pid() const { return pid_; }
  const Env& settings() const { return settings_; }

 private:
  pid_t pid_ = -1;
  std::string state_path_;
  Env settings_;
};

// "https://host:port" of a URL.
std::string Origin(const std::string& url) {
  const size_t scheme = url.find("://");
  // The search starts behind "://": with https that is found at 5, so the first slash looked for
  // is at 8 or later. Without a path the result is npos and substr returns the whole URL.
  const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return url.substr(0, slash);
}

// The request log of a --log-exchanges sandbox, in the form bench/floor reads.
std::string ExchangesText(const Json& state) {
  std::string out;
  for (const Json& r : state.at("requests")) {
    if (!r.contains("target")) throw std::runtime_error("the request log holds no targets");
    const std::string body = r.value("body", "");
    const Json headers = r.value("headers", Json::array());
    // Header count and body size come ahead of the data, so a reader can tell where a body ends
    // even when it holds line breaks.
    out += fmt::format("{} {} {} {}\n{}\n", r.at("service").get<std::string>(),
                       r.at("method").get<std::string>(), headers.size(), body.size(),
                       r.at("target").get<std::string>());
    for (const Json& h : headers) {
      std::string header = h.get<std::string>();
      // libcurl sends "Name;" as a header with an empty value ("Name:" would drop it).
      if (header.size() >= 2 && header.compare(header.size() - 2, 2, ": ") == 0) {
        // "Accept: " has 8 characters; cut to 6 and given its semicolon it becomes "Accept;".
        header.resize(header.size() - 2);
        header += ';';
      }
      out += header + "\n";
    }
    out += body + "\n";
  }
  return out;
}

}  // namespace

std::vector<double> LoadAverage() {
  std::istringstream text(ReadFile("/proc/loadavg"));
  // Starts as three zeros, so callers may index 0 to 2 even when the text holds fewer numbers.
  std::vector<double> load(3, 0.0);
  text >> load[0] >> load[1] >> load[2];
  return load;
}

// Takes a copy because it sorts. Of 9, 1, 4, 2 the middle pair is 2 and 4, giving 3; of 5, 1, 3 it
// gives 3.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int CountRequests(const RunRecord& r, const std::string& service) {
  int n = 0;
  for (const auto& [endpoint, count] : r.requests) {
    // The dot belongs to the prefix, so a service whose name merely begins with the one asked for
    // is not counted.
    if (endpoint.rfind(service + ".", 0) == 0) n += count;
  }
  return n;
}

std::vector<Scenario> ReadScenarios(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::vector<Scenario> scenarios;
  std::string line;
  // Blank and comment lines are counted too, so that the number in an error message matches the
  // file.
  for (int number = 1; std::getline(file, line); ++number) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    Scenario s;
    if (!(words >> s.name)) continue;
    auto bad = [&](const std::string& why) {
      return std::runtime_error(fmt::format("{}:{}: {}", path, number, why));
    };
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      // A word without '=' is its own key with an empty value, so a bare "fleet" gets as far as
      // number_value and is refused there. The split is at the first '=', so a value may hold
      // others.
      const std::string key = word.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
      auto number_value = [&] {
        try {
          size_t used = 0;
          const int n = std::stoi(value, &used);
          // stoi stops at the first character it can't use: "12x" gives 12 with used at 2 of 3,
          // and is refused, as is a negative number.
          if (used == value.size() && n >= 0) return n;
        } catch (const std::exception&) {
        }
        throw bad("'" + word + "' needs a whole number");
      };
      if (word == "floor") {
        s.floor = true;
      } else if (key == "fleet") {
        s.fleet = number_value();
      } else if (key == "known") {
        s.known = number_value();
      } else if (key == "runs") {
        // "runs=0" still measures once.
        s.runs = std::max(1, number_value());
      } else if (key == "warmup") {
        s.warmup = number_value();
      } else if (key == "crm-latency") {
        s.crm_latency_ms = number_value();
      } else if (key == "exit") {
        s.expect_exit = number_value();
      } else if (key == "sandbox" && !value.empty()) {
        // May be repeated; the values are passed to the sandbox in the order of the line.
        s.sandbox_args.push_back(value);
      } else if (eq != std::string::npos && IsEnvName(key)) {
        s.job_env[key] = value;
      } else {
        throw bad("unknown setting '" + word + "'");
      }
    }
    // Done after the whole line, since fleet may come after known. A fleet of 7 with no known
    // gives 3, while an explicit "known=0" stays 0.
    if (s.known < 0) s.known = s.fleet / 2;
    scenarios.push_back(std::move(s));
  }
  return scenarios;
}

namespace {

// Holds what the runs of one scenario share: the scratch folder, the result so far, and the trail
// the floor is compared with. The runs use the same file names in that folder, so they have to
// follow one another.
class ScenarioRunner {
 public:
  ScenarioRunner(const Paths& paths, const Scenario& scenario)
      : paths_(paths), dir_(paths.work + "/" + scenario.name) {
    result_.scenario = scenario;
    std::filesystem::create_directories(dir_);
  }

  ScenarioResult Run() {
    const Scenario& s = result_.scenario;
    result_.load_before = LoadAverage();
    try {
      // A floor needs a captured job run, so one takes place even with "warmup=0". With "warmup=3"
      // there are three, the first captured; without a floor the count is taken as given.
      for (int i = 0; i < s.warmup || (s.floor && i == 0); ++i) Job(i == 0 && s.floor);
      // Not kept in the result; a replay that doesn't match the job ends the scenario here, before
      // the measured runs.
      if (s.floor) Floor();
      // With expat alone measured around each pair, a pair that ran at two
      // speeds (a processor of a shared machine slows for minutes at a time)
      // is not counted, and another is run: up to three times the runs.
      const bool checked = s.floor && !paths_.expat.empty() && s.fleet > 0;
      // With "runs=5" the loop ends at the fifth steady pair, or after 15 pairs if steadiness
      // isn't reached.
      const int most = checked ? 3 * s.runs : s.runs;
      int steady = 0;
      for (int i = 0; i < most && (!checked || steady < s.runs); ++i) {
        const double expat_before = checked ? ExpatAlone(s.fleet) : 0;
        result_.job_runs.push_back(Job(false));
        if (s.floor) {
          RunRecord floor = Floor();
          // Has to be set before Steady is asked, which is false while either reading is 0.
          // Unsteady pairs are kept in the result as well, so whoever reads it must ask Steady
          // again.
          floor.expat_before_cpu_s = expat_before;
          if (floor.Steady()) ++steady;
          result_.floor_runs.push_back(std::move(floor));
        }
        (void)std::fprintf(stderr, ".");
      }
    } catch (const std::exception& e) {
      // The runs finished before the failure stay in the result. When a floor run fails, its job
      // run is already stored, so job_runs is then one longer than floor_runs.
      result_.failure = e.what();
    }
    result_.load_after = LoadAverage();
    return result_;
  }

 private:
  // Counts the requests and connections, and returns the run's trail:
  // "endpoint status" per request, in order.
  static std::vector<std::string> Collect(const Json& state, RunRecord& record) {
    std::vector<std::string> trail;
    for (const Json& r : state.at("requests")) {
      const std::string endpoint = r.at("endpoint").get<std::string>();
      ++record.requests[endpoint];
      trail.push_back(fmt::format("{} {}", endpoint, r.at("status").get<int>()));
    }
    for (const auto& [service, count] : state.at("connections").items()) {
      record.connections[service] = count.get<int>();
    }
    return trail;
  }

  RunRecord Job(bool capture) {
    const Scenario& s = result_.scenario;
    Sandbox sandbox(paths_.sandbox, s, capture, dir_);
    Env env = sandbox.settings();
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    if (const char* tz = std::getenv("TZ")) env["TZ"] = tz;
    // Applied last, so a scenario can override what the sandbox printed as well as PATH and TZ.
    for (const auto& [name, value] : s.job_env) env[name] = value;
    const double server_before = ProcessCpu(sandbox.pid());
    RunRecord record;
    record.m = RunMeasured({paths_.job}, env, dir_, dir_ + "/job.out", dir_ + "/job.err");
    // The difference leaves out the CPU time the sandbox spent on starting up.
    record.m.server_cpu = ProcessCpu(sandbox.pid()) - server_before;
    const Json state = sandbox.Stop();
    std::vector<std::string> trail = Collect(state, record);
    const std::string out = ReadFile(dir_ + "/job.out");
    // The check below puts a line break and the fleet in front: for 500 it looks for "500 items
    // sync" at the start of a line, so 1500 doesn't pass for it.
    const std::string closing = fmt::format(" items sync\n");
    // Takes the last such line and reads the number at its start. When there is none, errors stays
    // -1, which fails an ordinary run just as a real error count does.
    const size_t errors_at = out.rfind(" sync error\n");
    if (errors_at != std::string::npos) {
      const size_t start = out.rfind('\n', errors_at);
      record.errors = std::atoi(out.c_str() + (start == std::string::npos ? 0 : start + 1));
    }
    // With an expected exit status, neither the closing line nor the error count is checked.
    if (s.expect_exit >= 0) {
      // The run's time limit ends any run; a hostile input must be ended
      // sooner, by a limit on what the job reads.
      if (out.find("] run stopped: it did not end within its time limit") != std::string::npos) {
        throw std::runtime_error(fmt::format(
            "the job's hostile run was ended by its time limit, not by a limit on the input; its "
            "output is in {}/job.out",
            dir_));
      }
      if (record.m.exit_status != s.expect_exit) {
        throw std::runtime_error(fmt::format(
            "the job's hostile run ended with status {}, not {}; its output is in {}/job.out and "
            "job.err",
            record.m.exit_status, s.expect_exit, dir_));
      }
    } else if (record.m.exit_status != 0 || record.errors != 0 ||
               out.find(fmt::format("\n{}{}", s.fleet, closing)) == std::string::npos) {
      throw std::runtime_error(fmt::format(
          "the job's run went wrong (exit status {}); its output is in {}/job.out and job.err",
          record.m.exit_status, dir_));
    }
    if (capture) {
      // Reached after the checks above, so a run that went wrong doesn't become the floor's
      // reference. The temporary stream is closed at the end of its statement, and the file is
      // complete before Floor uses it.
      capture_trail_ = std::move(trail);
      std::ofstream(dir_ + "/exchanges", std::ios::binary) << ExchangesText(state);
    }
    return record;
  }

  RunRecord Floor() {
    const Scenario& s = result_.scenario;
    // Logging is off, as in the measured job runs, so both programs meet a sandbox doing the same
    // work.
    Sandbox sandbox(paths_.sandbox, s, false, dir_);
    const Env& settings = sandbox.settings();
    std::vector<std::string> argv = {paths_.floor,
                                     dir_ + "/exchanges",
                                     "--cacert",
                                     settings.at("SSL_CERT_FILE"),
                                     "pano=https://" + settings.at("PANORAMA_HOST"),
                                     "crm=" + Origin(settings.at("SALESFORCE_LOGIN_URL")),
                                     "webhook=" + Origin(settings.at("TEAMS_URL"))};
    Env env;
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    const double server_before = ProcessCpu(sandbox.pid());
    RunRecord record;
    record.m = RunMeasured(argv, env, dir_, dir_ + "/floor.out", dir_ + "/floor.err");
    record.m.server_cpu = ProcessCpu(sandbox.pid()) - server_before;
    const std::vector<std::string> trail = Collect(sandbox.Stop(), record);
    if (record.m.exit_status != 0) {
      throw std::runtime_error(
          fmt::format("the floor's run failed: {}", ReadFile(dir_ + "/floor.err")));
    }
    // The replay must be answered as the job's run was, request by request.
    if (trail != capture_trail_) {
      // Finds the first difference. If the floor's trail stops after 11 of the job's 12 requests,
      // i is 11 and the message gives request 12 with "none" on the floor's side.
      size_t i = 0;
      while (i < trail.size() && i < capture_trail_.size() && trail[i] == capture_trail_[i]) ++i;
      throw std::runtime_error(fmt::format(
          "the floor's exchanges were answered differently from the job's: request {}: {} / {}",
          i + 1, i < capture_trail_.size() ? capture_trail_[i] : "none",
          i < trail.size() ? trail[i] : "none"));
    }
    // Runs after the sandbox has stopped, so the two don't compete for the processor.
    if (!paths_.expat.empty() && s.fleet > 0) record.expat_cpu_s = ExpatAlone(s.fleet);
    return record;
  }

  // Expat alone counting the elements of the fleet's two lists, as
  // bench-decode measures it, right after a floor run: the three terms of a
  // pair's ratio are then measured within seconds of one another, under the
  // same load.
  double ExpatAlone(int fleet) {
    const std::string out = dir_ + "/expat.json";
    const std::vector<std::string> argv = {paths_.expat,
                                           "--fleet",
                                           std::to_string(fleet),
                                           "--benchmark_filter=^BM_(devices|licences)_expat/",
                                           "--benchmark_repetitions=3",
                                           "--benchmark_min_time=0.1",
                                           "--benchmark_report_aggregates_only=true",
                                           "--benchmark_out=" + out,
                                           "--benchmark_out_format=json"};
    Env env;
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    const Measure m = RunMeasured(argv, env, dir_, dir_ + "/expat.out", dir_ + "/expat.err");
    // The time comes from the benchmark's own JSON, not from m, which gives just the exit status.
    // A list of 50 MB at 500 MB/s adds 0.1 s; one without a speed is skipped, as it would divide
    // by zero.
    double seconds = 0;
    for (const DecodeResult& list : ReadDecode(out)) {
      if (list.expat_mb_s > 0) seconds += list.expat_s();
    }
    if (m.exit_status != 0 || seconds <= 0) {
      throw std::runtime_error(
          fmt::format("expat alone could not be measured: {}", ReadFile(dir_ + "/expat.err")));
    }
    return seconds;
  }

  Paths paths_;
  std::string dir_;
  ScenarioResult result_;
  // "endpoint status" of the captured job run, in order; empty until that run has succeeded.
  std::vector<std::string> capture_trail_;
};

}  // namespace

ScenarioResult RunScenario(const Paths& paths, const Scenario& scenario) {
  // The scratch folder is made in the constructor, outside Run's try, so an error there reaches
  // the caller as an exception.
  return ScenarioRunner(paths, scenario).Run();
}

bool RunRecord::Steady() const {
  if (expat_cpu_s <= 0 || expat_before_cpu_s <= 0) return false;
  // Measured against the smaller reading: 0.50 s and 0.54 s differ by 0.04, within the 0.05
  // allowed, while 0.50 s and 0.56 s do not pass.
  return std::abs(expat_cpu_s - expat_before_cpu_s) <=
         kSteadyTolerance * std::min(expat_cpu_s, expat_before_cpu_s);
}

double RunRecord::ExpatAlone() const {
  if (expat_cpu_s > 0 && expat_before_cpu_s > 0) return (expat_cpu_s + expat_before_cpu_s) / 2;
  // With one reading missing, the one after the floor stands alone; it is 0 when expat wasn't
  // measured.
  return expat_cpu_s;
}

}  // namespace kestrelsync::bench
