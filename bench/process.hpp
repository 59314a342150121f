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

/// The processors of a virtual machine may differ in speed from minute to
/// minute (a neighbour on the host's sibling thread): a process's CPU time
/// then depends on where it ran. On a machine of two processors or more, the
/// measured processes are held to the last one the runner may use and the
/// sandbox to the others, so that the job, the floor and expat alone are
/// measured on one processor and the sandbox does not share it. Empty sets
/// when there is one processor.
struct Processors {
  std::vector<int> measured, sandbox;
};
const Processors& Pinning();

/// Starts `argv` with exactly `env`, in `dir`, standard output and error to
/// the given descriptors, held to `cpus` (any processor when empty). The
/// child dies with the runner.
pid_t Spawn(const std::vector<std::string>& argv_text, const Env& env, const std::string& dir,
            int out_fd, int err_fd, const std::vector<int>& cpus = {});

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

/// Runs `argv` through the measuring end, on the measured processor, and
/// returns its measure; throws when there is none.
Measure RunMeasured(const std::vector<std::string>& argv, const Env& env, const std::string& dir,
                    const std::string& out_path, const std::string& err_path);

}  // namespace kestrelsync::bench
