/*
 * Runs the job and the sandbox as child processes, and turns what they print and report into
 * values that tests can compare. The sandbox comes first: its constructor waits for the ready
 * line, then fetches over the control port the settings that tests hand to RunJob as the job's
 * environment. RunJob collects both streams and the exit status, and the sandbox's state can be
 * asked for until it is stopped. The text helpers remove stamps, durations and host names, so that
 * expected lines stay the same from one run to the next.
 */
#include "e2e/harness.hpp"

#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "testkit/test_server.hpp"

namespace kestrelsync::e2e {
namespace {

// Owns both ends; -1 marks a closed one, so closing twice does no harm. Pass it by pointer or
// reference: a copy would close the same descriptors again.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // With O_CLOEXEC the started program keeps only the copies dup2 makes. A stray write end left
    // open in a child would keep the reader from ever seeing the end of the output.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
};

// Starts `program` in `dir` with its output on the given descriptors (-1:
// the test's own). `env` null: the test's environment. The child dies with
// the test process, so a crashed test leaves nothing running.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const Env* env,
            const std::string& dir, int out_fd, int err_fd) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  if (env != nullptr) {
    for (const auto& [name, value] : *env) {
      env_text.push_back(std::string(name).append("=").append(value));
    }
  }
  std::vector<char*> argv, envp;
  // The pointers lead into argv_text, which must be complete by now: adding a string could move
  // the others. All of this is built before fork so that the child need not allocate memory.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, in which case no signal would come. A
    // changed parent pid reveals that.
    if (getppid() != parent) _exit(127);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    if (env != nullptr) {
      execve(program.c_str(), argv.data(), envp.data());
    } else {
      execv(program.c_str(), argv.data());
    }
    // Reached only when exec failed. _exit skips the exit handlers and stream buffers copied from
    // the test process, and Wait sees 127.
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  // An interrupted wait is retried. A child ended by a signal has no exit status and gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

nlohmann::json GetJson(const std::string& control_url, const std::string& path) {
  httplib::Client client(control_url);
  client.set_read_timeout(120);
  httplib::Result result = client.Get(path.c_str());
  if (!result || result->status != 200) {
    throw std::runtime_error("the sandbox's control port did not answer " + path);
  }
  return nlohmann::json::parse(result->body);
}

}  // namespace

JobRun RunJob(const std::string& dir, const Env& env) { return RunJob(dir, env, {}); }

JobRun RunJob(const std::string& dir, const Env& env, const std::vector<std::string>& args) {
  return RunJob(dir, env, args, RunWatch{});
}

JobRun RunJob(const std::string& dir, const Env& env, const std::vector<std::string>& args,
              const RunWatch& watch) {
  Pipe out, err;
  const pid_t pid = Spawn(KESTRELSYNC_BINARY, args, &env, dir, out.write, err.write);
  // The parent must give up its write ends, or the reads below would never meet the end of the
  // output.
  out.CloseWrite();
  err.CloseWrite();
  std::thread beside;
  // Runs alongside the reading loop and is joined after the job has ended, so the function has to
  // return by itself.
  if (watch.beside) beside = std::thread(watch.beside, pid);

  JobRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  bool killed = false;
  while (out.read >= 0 || err.read >= 0) {
    // A closed pipe has descriptor -1, which poll ignores, so the loop carries on with the other
    // one. The timeout of one second lets the deadline be checked even when the job prints
    // nothing.
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    const int ready = poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR) break;
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    Pipe* pipes[2] = {&out, &err};
    std::string* texts[2] = {&run.out, &run.err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        pipes[i]->CloseRead();
      }
      const size_t line_end = run.out.find('\n');
      // Drops what arrived after the first line and closes the reading end, so that the job's
      // later writes to standard output find no reader.
      if (i == 0 && watch.close_out_after_first_line && line_end != std::string::npos) {
        run.out.resize(line_end + 1);
        pipes[0]->CloseRead();
      }
    }
  }
  // Waiting comes after both streams have ended: a job blocked on a full pipe would never exit.
  run.exit_status = Wait(pid);
  if (beside.joinable()) beside.join();
  if (killed) run.exit_status = -1;
  return run;
}

SandboxProcess::SandboxProcess(const std::vector<std::string>& args) {
  Pipe out;
  pid_ = Spawn(KESTRELSYNC_SANDBOX_BINARY, args, nullptr, "", out.write, -1);
  out.CloseWrite();
  // The sandbox prints one line once every stand-in listens.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (text.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) break;
    pollfd fd = {out.read, POLLIN, 0};
    if (poll(&fd, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out.read, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  const std::string prefix = "ready control=";
  if (text.rfind(prefix, 0) != 0 || text.find('\n') == std::string::npos) {
    // The destructor does not run when a constructor throws, so the child has to be stopped here.
    Stop();
    throw std::runtime_error("the sandbox did not start (see its lines above)");
  }
  control_url_ = text.substr(prefix.size(), text.find('\n') - prefix.size());
  const nlohmann::json settings = GetJson(control_url_, "/settings");
  for (const auto& [name, value] : settings.items()) {
    settings_[name] = value.get<std::string>();
  }
}

SandboxProcess::~SandboxProcess() { Stop(); }

nlohmann::json SandboxProcess::State() const { return GetJson(control_url_, "/state"); }

void SandboxProcess::Release() const {
  httplib::Client client(control_url_);
  httplib::Result result = client.Get("/release");
  if (!result || result->status != 200) {
    throw std::runtime_error("the sandbox's control port did not answer /release");
  }
}

int SandboxProcess::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  const int status = Wait(pid_);
  pid_ = -1;
  return status;
}

ScratchDir::ScratchDir() : path_(testkit::MakeTempDir()) {}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The overload with an error code is used because a destructor must not throw.
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::Write(const std::string& name, const std::string& text) const {
  std::string path = path_ + "/" + name;
  std::ofstream file(path, std::ios::binary);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string EnvFileText(const Env& settings) {
  std::string text;
  for (const auto& [name, value] : settings) {
    text.append(name).append("=").append(value).append("\n");
  }
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& output) {
  static const std::regex kLogStamp(
      R"(^(\[(FTAL|ERRO|WARN|INFO|DBUG)\]) \d{4}/\d\d/\d\d \d\d:\d\d )");
  static const std::regex kClientStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  static const std::regex kDuration(R"(ended successfully in (\d+h)?(\d+m)?\d+s$)");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line without a newline is kept, while a final newline adds no empty line: "a\n\nb\n"
    // gives "a", "" and "b".
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    line = std::regex_replace(line, kLogStamp, "$1 ");
    line = std::regex_replace(line, kClientStamp, "");
    line = std::regex_replace(line, kDuration, "ended successfully in <duration>");
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

int Requests(const nlohmann::json& state, const std::string& endpoint) {
  int count = 0;
  for (const auto& request : state["requests"]) count += request["endpoint"] == endpoint;
  return count;
}

std::vector<std::string> RequestLines(const nlohmann::json& state) {
  std::vector<std::string> lines;
  for (const auto& request : state["requests"]) {
    lines.push_back(request["endpoint"].get<std::string>() + " " +
                    std::to_string(request["status"].get<int>()));
  }
  return lines;
}

Env WithOverrides(Env env, const Env& overrides) {
  for (const auto& [name, value] : overrides) {
    // An empty value removes the name altogether instead of setting it to an empty text.
    if (value.empty()) {
      env.erase(name);
    } else {
      env[name] = value;
    }
  }
  return env;
}

void ExpectNoCanary(const JobRun& run, const std::vector<std::string>& canaries,
                    const std::string& scenario) {
  for (const std::string& canary : canaries) {
    EXPECT_EQ(std::string::npos, run.out.find(canary))
        << scenario << ": " << canary << " on standard output:\n"
        << run.out;
    EXPECT_EQ(std::string::npos, run.err.find(canary))
        << scenario << ": " << canary << " on standard error:\n"
        << run.err;
  }
}

Lines_ WithHostsNamed(const std::string& output, const Env& settings) {
  const std::string crm = settings.at("SALESFORCE_LOGIN_URL").substr(8);
  const std::string teams = settings.at("TEAMS_URL").substr(8);
  const std::map<std::string, std::string> hosts = {
      {settings.at("PANORAMA_HOST"), "<pano>"},
      {crm.substr(0, crm.find('/')), "<crm>"},
      {teams.substr(0, teams.find('/')), "<webhook>"}};
  Lines_ lines;
  for (std::string line : Lines(output)) {
    for (const auto& [host, name] : hosts) {
      // The search resumes where the replacement was put. It ends because the inserted name does
      // not contain the host.
      for (size_t at = line.find(host); at != std::string::npos; at = line.find(host, at)) {
        line.replace(at, host.size(), name);
      }
    }
    lines.push_back(line);
  }
  return lines;
}

Lines_ Closing(int errors, int items) {
  return {"[INFO] Synchronization job 'kestrelsync' ended successfully in <duration>",
          std::to_string(errors) + " sync error", std::to_string(items) + " items sync"};
}

Lines_ Join(std::initializer_list<Lines_> parts) {
  Lines_ all;
  for (const Lines_& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string Counters(int external, int created, int updated, int errors) {
  return "Objets externes : <b>" + std::to_string(external) +
         "</b></br>Objets ajoutés dans Salesforce : <b>" + std::to_string(created) +
         "</b></br>Objets mis à jour dans Salesforce : <b>" + std::to_string(updated) +
         "</b></br>Objets en erreur non synchronisés : <b>" + std::to_string(errors) + "</b>";
}

std::string ReportText(const nlohmann::json& report) {
  const auto body = nlohmann::json::parse(report["body"].get<std::string>());
  EXPECT_EQ("Résumé pour la tâche kestrelsync", body["title"]);
  return body["text"];
}

}  // namespace kestrelsync::e2e
