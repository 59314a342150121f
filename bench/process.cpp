#include "bench/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace kestrelsync::bench {
namespace {

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

double Monotonic() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const Processors& Pinning() {
  static const Processors pinning = [] {
    Processors p;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return p;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    if (cpus.size() < 2) return p;
    p.measured = {cpus.back()};
    p.sandbox.assign(cpus.begin(), cpus.end() - 1);
    return p;
  }();
  return pinning;
}

// Starts `argv` with exactly `env`, in `dir`, standard output and error to
// the given descriptors, held to `cpus`. The child dies with the runner.
pid_t Spawn(const std::vector<std::string>& argv_text, const Env& env, const std::string& dir,
            int out_fd, int err_fd, const std::vector<int>& cpus) {
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  for (const int cpu : cpus) CPU_SET(cpu, &pinned);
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
    if (!cpus.empty() && sched_setaffinity(0, sizeof pinned, &pinned) != 0) _exit(127);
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
  const pid_t pid = Spawn(measured, env, dir, out_fd, err_fd, Pinning().measured);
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

}  // namespace kestrelsync::bench
