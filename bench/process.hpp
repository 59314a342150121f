// The processes of a benchmark run: starting them, and measuring one whole
// (wall time, CPU time, peak memory).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kestrelsync::bench {

using Env = std::map<std::string, std::string>;

/// Seconds on the monotonic clock.
double Monotonic();

/// Starts `argv` with exactly `env`, in `dir`, standard output and error to
/// the given descriptors. The child dies with the runner.
pid_t Spawn(const std::vector<std::string>& argv_text, const Env& env, const std::string& dir,
            int out_fd, int err_fd);

/// A descriptor writing `path` afresh; throws when it cannot be opened.
int OpenOutput(const std::string& path);

/// The whole file, "" when it cannot be read.
std::string ReadFile(const std::string& path);

/// CPU seconds (user + system) a live process has used so far.
double ProcessCpu(pid_t pid);

struct Measure {
  double wall = 0;   // seconds
  double user = 0;   // seconds
  double sys = 0;    // seconds
  long max_rss = 0;  // kilobytes
  int exit_status = -1;
  double server_cpu = 0;  // the sandbox's CPU seconds during the run
  double cpu() const { return user + sys; }
};

/// The measuring end of `bench-runner --measure RESULT PROGRAM ARGS...`
/// (argv from RESULT on). Returns its exit status.
int MeasureChild(char** argv);

/// Runs `argv` through the measuring end and returns its measure; throws
/// when there is none.
Measure RunMeasured(const std::vector<std::string>& argv, const Env& env, const std::string& dir,
                    const std::string& out_path, const std::string& err_path);

}  // namespace kestrelsync::bench
