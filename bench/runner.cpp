// bench-runner: measures whole synchronization runs of the real kestrelsync
// against the sandbox on loopback, side by side with bench/floor, and writes
// the table and its JSON. scripts/bench is the way to run it.
//
//   bench-runner --job PATH --sandbox PATH --floor PATH --scenarios FILE
//                [--decode GOOGLE_BENCHMARK_JSON] [--out JSON] [--only NAME]...
//
// Each run gets a fresh sandbox (so every run sees the same CRM contents) and
// is measured as a whole process: wall time from fork to wait4, CPU time (user
// + system) and peak RSS from wait4's rusage. A scenario with a floor records
// the exchanges of its warm-up run (the sandbox's --log-exchanges), then runs
// job and floor alternately, so both see the same machine load.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

namespace kestrelsync::bench {
namespace {

using Env = std::map<std::string, std::string>;
using Json = nlohmann::json;

// ----- scenarios ------------------------------------------------------------------------------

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

bool IsEnvName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::vector<Scenario> ReadScenarios(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::vector<Scenario> scenarios;
  std::string line;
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
      const std::string key = word.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
      auto number_value = [&] {
        try {
          size_t used = 0;
          const int n = std::stoi(value, &used);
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
        s.runs = std::max(1, number_value());
      } else if (key == "warmup") {
        s.warmup = number_value();
      } else if (key == "crm-latency") {
        s.crm_latency_ms = number_value();
      } else if (key == "exit") {
        s.expect_exit = number_value();
      } else if (key == "sandbox" && !value.empty()) {
        s.sandbox_args.push_back(value);
      } else if (eq != std::string::npos && IsEnvName(key)) {
        s.job_env[key] = value;
      } else {
        throw bad("unknown setting '" + word + "'");
      }
    }
    if (s.known < 0) s.known = s.fleet / 2;
    scenarios.push_back(std::move(s));
  }
  return scenarios;
}

// ----- processes ------------------------------------------------------------------------------

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double Monotonic() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Starts `argv` with exactly `env`, in `dir`, standard output and error to
// the given descriptors. The child dies with the runner.
pid_t Spawn(const std::vector<std::string>& argv_text, const Env& env, const std::string& dir,
            int out_fd, int err_fd) {
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env)
    env_text.push_back(std::string(name).append("=").append(value));
  std::vector<char*> argv, envp;
  for (const std::string& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    if (chdir(dir.c_str()) != 0) _exit(127);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int OpenOutput(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  return fd;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// CPU seconds (user + system) a live process has used so far.
double ProcessCpu(pid_t pid) {
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  double ticks = 0;
  // Fields 3 onwards; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Measure {
  double wall = 0;   // seconds
  double user = 0;   // seconds
  double sys = 0;    // seconds
  long max_rss = 0;  // kilobytes
  int exit_status = -1;
  double server_cpu = 0;  // the sandbox's CPU seconds during the run
  double cpu() const { return user + sys; }
};

// The measuring end of `bench-runner --measure RESULT PROGRAM ARGS...`: runs
// the program (same environment, folder and descriptors) and writes "wall
// user sys max_rss exit_status" to RESULT.
//
// Linux counts the resident size of the process a child was forked from in
// the child's peak (ru_maxrss survives exec), so a child forked straight from
// this runner, which holds whole sandbox states, would report the runner's
// size. This end is a fresh process of a few megabytes that allocates nothing
// before it forks.
int MeasureChild(char** argv) {
  const double start = Monotonic();
  const pid_t pid = fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double wall = Monotonic() - start;
  FILE* result = std::fopen(argv[0], "w");
  if (result == nullptr) return 126;
  (void)std::fprintf(result, "%.6f %.6f %.6f %ld %d\n", wall, Seconds(usage.ru_utime),
                     Seconds(usage.ru_stime), usage.ru_maxrss,
                     WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return std::fclose(result) == 0 ? 0 : 126;
}

Measure RunMeasured(const std::vector<std::string>& argv, const Env& env, const std::string& dir,
                    const std::string& out_path, const std::string& err_path) {
  const int out_fd = OpenOutput(out_path), err_fd = OpenOutput(err_path);
  const std::string result_path = dir + "/measure";
  std::filesystem::remove(result_path);
  std::vector<std::string> measured = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                       "--measure", result_path};
  measured.insert(measured.end(), argv.begin(), argv.end());
  const pid_t pid = Spawn(measured, env, dir, out_fd, err_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(out_fd);
  close(err_fd);
  Measure m;
  std::istringstream result(ReadFile(result_path));
  if (!(result >> m.wall >> m.user >> m.sys >> m.max_rss >> m.exit_status)) {
    throw std::runtime_error("no measure of " + argv[0]);
  }
  return m;
}

// ----- the sandbox ----------------------------------------------------------------------------

// "export NAME='value'" as the sandbox prints it (a ' written as '\'').
std::optional<std::pair<std::string, std::string>> ReadExportLine(const std::string& line) {
  static const std::string kExport = "export ";
  const size_t eq = line.find('=');
  if (line.rfind(kExport, 0) != 0 || eq == std::string::npos) return std::nullopt;
  std::string value;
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
    std::filesystem::remove(state_path_);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const int err_fd = OpenOutput(dir + "/sandbox.err");
    Env env;
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    pid_ = Spawn(argv, env, dir, fds[1], err_fd);
    close(fds[1]);
    close(err_fd);
    // The settings come first, then the ready line.
    std::string pending;
    char buf[4096];
    bool ready = false;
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
    pid_ = -1;
    Json state = Json::parse(ReadFile(state_path_), nullptr, false);
    if (state.is_discarded()) throw std::runtime_error("the sandbox left no readable state");
    return state;
  }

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
    out += fmt::format("{} {} {} {}\n{}\n", r.at("service").get<std::string>(),
                       r.at("method").get<std::string>(), headers.size(), body.size(),
                       r.at("target").get<std::string>());
    for (const Json& h : headers) {
      std::string header = h.get<std::string>();
      // libcurl sends "Name;" as a header with an empty value ("Name:" would drop it).
      if (header.size() >= 2 && header.compare(header.size() - 2, 2, ": ") == 0) {
        header.resize(header.size() - 2);
        header += ';';
      }
      out += header + "\n";
    }
    out += body + "\n";
  }
  return out;
}

// ----- one scenario -----------------------------------------------------------------------------

struct RunRecord {
  Measure m;
  std::map<std::string, int> requests;     // by endpoint
  std::map<std::string, int> connections;  // by service
  int errors = -1;                         // "N sync error" of the closing line
};

struct ScenarioResult {
  Scenario scenario;
  std::vector<RunRecord> job_runs;
  std::vector<RunRecord> floor_runs;
  std::string failure;  // why the scenario stopped, "" when it completed
  std::vector<double> load_before, load_after;
};

std::vector<double> LoadAverage() {
  std::istringstream text(ReadFile("/proc/loadavg"));
  std::vector<double> load(3, 0.0);
  text >> load[0] >> load[1] >> load[2];
  return load;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename F>
double MedianOf(const std::vector<RunRecord>& runs, F value) {
  std::vector<double> values;
  values.reserve(runs.size());
  for (const RunRecord& r : runs) values.push_back(value(r));
  return Median(values);
}

int CountRequests(const RunRecord& r, const std::string& service) {
  int n = 0;
  for (const auto& [endpoint, count] : r.requests) {
    if (endpoint.rfind(service + ".", 0) == 0) n += count;
  }
  return n;
}

struct Paths {
  std::string job, sandbox, floor, work;
};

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
      for (int i = 0; i < s.warmup || (s.floor && i == 0); ++i) Job(i == 0 && s.floor);
      if (s.floor) Floor();
      for (int i = 0; i < s.runs; ++i) {
        result_.job_runs.push_back(Job(false));
        if (s.floor) result_.floor_runs.push_back(Floor());
        (void)std::fprintf(stderr, ".");
      }
    } catch (const std::exception& e) {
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
    for (const auto& [name, value] : s.job_env) env[name] = value;
    const double server_before = ProcessCpu(sandbox.pid());
    RunRecord record;
    record.m = RunMeasured({paths_.job}, env, dir_, dir_ + "/job.out", dir_ + "/job.err");
    record.m.server_cpu = ProcessCpu(sandbox.pid()) - server_before;
    const Json state = sandbox.Stop();
    std::vector<std::string> trail = Collect(state, record);
    const std::string out = ReadFile(dir_ + "/job.out");
    const std::string closing = fmt::format(" items sync\n");
    const size_t errors_at = out.rfind(" sync error\n");
    if (errors_at != std::string::npos) {
      const size_t start = out.rfind('\n', errors_at);
      record.errors = std::atoi(out.c_str() + (start == std::string::npos ? 0 : start + 1));
    }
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
      capture_trail_ = std::move(trail);
      std::ofstream(dir_ + "/exchanges", std::ios::binary) << ExchangesText(state);
    }
    return record;
  }

  RunRecord Floor() {
    const Scenario& s = result_.scenario;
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
      size_t i = 0;
      while (i < trail.size() && i < capture_trail_.size() && trail[i] == capture_trail_[i]) ++i;
      throw std::runtime_error(fmt::format(
          "the floor's exchanges were answered differently from the job's: request {}: {} / {}",
          i + 1, i < capture_trail_.size() ? capture_trail_[i] : "none",
          i < trail.size() ? trail[i] : "none"));
    }
    return record;
  }

  Paths paths_;
  std::string dir_;
  ScenarioResult result_;
  std::vector<std::string> capture_trail_;
};

// ----- results ----------------------------------------------------------------------------------

json::Raw Number(double value, int decimals = 3) {
  return json::Raw{fmt::format("{:.{}f}", value, decimals)};
}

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

struct DecodeResult {
  std::string list;  // "devices" or "licences"
  double bytes = 0;
  double decoder_mb_s = 0;
  double expat_mb_s = 0;
  double expat_ns_mb_s = 0;
  double entries = 0;                                            // firewalls in the document
  double expat_s() const { return bytes / (expat_mb_s * 1e6); }  // expat alone, one pass
};

// Google Benchmark's JSON: the medians of BM_<List><Reader> runs.
std::vector<DecodeResult> ReadDecode(const std::string& path) {
  const Json doc = Json::parse(ReadFile(path), nullptr, false);
  if (doc.is_discarded()) throw std::runtime_error("cannot read " + path);
  std::map<std::string, DecodeResult> by_list;
  for (const Json& b : doc.at("benchmarks")) {
    if (b.value("aggregate_name", "") != "median") continue;
    const std::string name = b.at("run_name").get<std::string>();
    for (const char* list : {"devices", "licences"}) {
      const std::string prefix = std::string("BM_") + list + "_";
      if (name.rfind(prefix, 0) != 0) continue;
      DecodeResult& d = by_list[list];
      d.list = list;
      const std::string reader = name.substr(prefix.size(), name.find('/') - prefix.size());
      const double mb_s = b.at("bytes_per_second").get<double>() / 1e6;
      if (b.contains("document_bytes")) d.bytes = b.at("document_bytes").get<double>();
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

struct Target {
  std::string what;
  std::string figure;
  bool holds = false;
};

std::string Today() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[32];
  (void)strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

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
      {"--work", &paths.work}};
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
        "[--decode JSON] [--out JSON] [--only NAME]...");
  }
  // The children run in scratch folders.
  for (std::string* path : {&paths.job, &paths.sandbox, &paths.floor, &paths.work}) {
    *path = std::filesystem::absolute(*path).string();
  }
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
    results.push_back(ScenarioRunner(args.paths, s).Run());
    (void)std::fprintf(
        stderr, " %.0f s%s\n", Monotonic() - start,
        results.back().failure.empty() ? "" : (" FAILED: " + results.back().failure).c_str());
  }
  return results;
}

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

// What expat alone spends on one firewall's two list entries: no decoder
// built on it can add less CPU to a run than this, per firewall.
double ExpatPerFirewall(const std::vector<DecodeResult>& decoding) {
  double seconds = 0;
  for (const DecodeResult& d : decoding) {
    if (d.entries > 0 && d.expat_mb_s > 0) seconds += d.expat_s() / d.entries;
  }
  return seconds;
}

// The job/floor ratios of a scenario with floor runs: its table cells, its
// JSON, its note and its targets.
std::string AddFloorRatios(const ScenarioResult& r, double expat_per_firewall_s,
                           json::Object& median, Report& report) {
  const Scenario& s = r.scenario;
  // A ratio is taken within one pair of neighbouring runs, under the
  // same load; the median of those ratios is the figure.
  std::vector<double> wall_ratios, cpu_ratios;
  for (size_t i = 0; i < r.job_runs.size() && i < r.floor_runs.size(); ++i) {
    wall_ratios.push_back(r.job_runs[i].m.wall / r.floor_runs[i].m.wall);
    cpu_ratios.push_back(r.job_runs[i].m.cpu() / std::max(r.floor_runs[i].m.cpu(), 1e-3));
  }
  const double floor_wall = MedianOf(r.floor_runs, [](const RunRecord& x) { return x.m.wall; });
  const double floor_cpu = MedianOf(r.floor_runs, [](const RunRecord& x) { return x.m.cpu(); });
  const double wall_ratio = Median(wall_ratios), cpu_ratio = Median(cpu_ratios);
  median["floor_wall_s"] = Number(floor_wall);
  median["floor_cpu_s"] = Number(floor_cpu);
  median["wall_ratio"] = Number(wall_ratio);
  median["cpu_ratio"] = Number(cpu_ratio);
  if (expat_per_firewall_s > 0 && s.fleet > 0) {
    const double bound = (floor_cpu + expat_per_firewall_s * s.fleet) / floor_cpu;
    median["cpu_ratio_expat_bound"] = Number(bound);
    report.notes += fmt::format(
        "{}: expat alone on the two lists takes {:.3f} s of CPU, so no expat-based job "
        "can go below a job/floor CPU ratio of {:.2f} (measured {:.2f})\n",
        s.name, expat_per_firewall_s * s.fleet, bound, cpu_ratio);
  }
  if (s.fleet >= 1000) {
    report.targets.push_back({fmt::format("job/floor wall <= 1.25 at {}", s.fleet),
                              fmt::format("{:.2f}", wall_ratio), wall_ratio <= 1.25});
    report.targets.push_back({fmt::format("job/floor cpu <= 1.25 at {}", s.fleet),
                              fmt::format("{:.2f}", cpu_ratio), cpu_ratio <= 1.25});
  }
  return fmt::format("{:>8.3f} {:>8.3f} {:>7.2f} {:>7.2f}", floor_wall, floor_cpu, wall_ratio,
                     cpu_ratio);
}

// One scenario's row of the table, its JSON and its targets.
void AddScenario(const ScenarioResult& r, double expat_per_firewall_s, Report& report) {
  const Scenario& s = r.scenario;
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
  if (!r.failure.empty()) {
    o["failure"] = r.failure;
    report.table += fmt::format("{:<14} {:>6} FAILED: {}\n", s.name, s.fleet, r.failure);
    report.scenarios.push_back(o);
    return;
  }
  json::Array runs, floor_runs;
  for (const RunRecord& run : r.job_runs) runs.push_back(MeasureJson(run));
  for (const RunRecord& run : r.floor_runs) floor_runs.push_back(MeasureJson(run));
  o["runs"] = runs;
  if (s.floor) o["floor_runs"] = floor_runs;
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
  std::string floor_cells = fmt::format("{:>8} {:>8} {:>7} {:>7}", "-", "-", "-", "-");
  if (s.floor) floor_cells = AddFloorRatios(r, expat_per_firewall_s, median, report);
  o["median"] = median;
  std::string conns;
  bool one_each = true;
  for (const RunRecord& run : r.job_runs) {
    for (const auto& [service, n] : run.connections) one_each = one_each && n == 1;
  }
  for (const auto& [service, n] : last.connections)
    conns += (conns.empty() ? "" : "/") + std::to_string(n);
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
    if (r.scenario.fleet == 0 && r.scenario.job_env.empty() && r.failure.empty()) baseline = &r;
  }
  if (baseline == nullptr) return;
  json::Object& memory = report.memory;
  const double base =
      MedianOf(baseline->job_runs, [](const RunRecord& x) { return double(x.m.max_rss); });
  memory["baseline_kb"] = static_cast<int64_t>(base);
  // The empty run's own spread from run to run is the resolution of a
  // growth: two sizes are compared within it.
  double low = base, high = base;
  for (const RunRecord& run : baseline->job_runs) {
    low = std::min(low, double(run.m.max_rss));
    high = std::max(high, double(run.m.max_rss));
  }
  const double spread = high - low;
  memory["baseline_spread_kb"] = static_cast<int64_t>(spread);
  report.notes += fmt::format("peak RSS above the empty run ({:.1f} MB):", base / 1024);
  const ScenarioResult* previous = nullptr;
  double previous_above = 0;
  json::Array growth;
  for (const ScenarioResult& r : results) {
    if (!r.scenario.floor || r.scenario.fleet == 0 || !r.failure.empty()) continue;
    const double rss = MedianOf(r.job_runs, [](const RunRecord& x) { return double(x.m.max_rss); });
    const double above = rss - base;
    report.notes += fmt::format(" {}: {:.1f} MB ({:.2f} KB/firewall);", r.scenario.fleet,
                                above / 1024, above / r.scenario.fleet);
    growth.push_back(json::Object{{"fleet", r.scenario.fleet},
                                  {"above_baseline_kb", static_cast<int64_t>(above)}});
    if (previous != nullptr) {
      const double fleet_factor = double(r.scenario.fleet) / previous->scenario.fleet;
      const double memory_factor = above / std::max(previous_above, 1.0);
      report.targets.push_back(
          {fmt::format("memory growth {} -> {} at most x{:.0f}", previous->scenario.fleet,
                       r.scenario.fleet, fleet_factor),
           fmt::format("x{:.2f} (+/- {:.2f} MB, the empty run's spread)", memory_factor,
                       spread / 1024),
           above <= previous_above * fleet_factor + spread});
    }
    if (r.scenario.fleet == 10000) {
      report.targets.push_back(
          {"peak RSS at 10,000 <= 64 MB", fmt::format("{:.1f} MB", rss / 1024), rss <= 64 * 1024});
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

json::Array LoadJson(const std::vector<double>& load) {
  return json::Array{Number(load[0], 2), Number(load[1], 2), Number(load[2], 2)};
}

// The results file: the machine, every scenario, memory, latency, decoding,
// the targets, and the printed text.
std::string ResultsJson(const Report& report, const std::vector<double>& load_start,
                        const std::vector<double>& load_end, const json::Array& targets,
                        const std::string& text) {
  std::string out = "{\n\"date\":" + json::StringLiteral(Today()) + ",\n\"machine\":";
  json::Append(out, json::Object{{"cores", static_cast<int64_t>(sysconf(_SC_NPROCESSORS_ONLN))},
                                 {"load_start", LoadJson(load_start)},
                                 {"load_end", LoadJson(load_end)}});
  out += ",\n\"scenarios\":[\n";
  for (size_t i = 0; i < report.scenarios.size(); ++i) {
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
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) out += ",\n";
    json::Append(out, targets[i]);
  }
  out += "\n],\n\"table\":" + json::StringLiteral(text) + "\n}\n";
  return out;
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
  report.table =
      fmt::format("{:<14} {:>6} {:>4} {:>8} {:>8} {:>8} {:>8} {:>8} {:>7} {:>7} {:>8} {:>6}\n",
                  "scenario", "fleet", "runs", "wall s", "cpu s", "rss MB", "floor w", "floor c",
                  "w ratio", "c ratio", "requests", "conns");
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
