// What the end-to-end tests drive: the sandbox as a child process, and the
// real kestrelsync binary run in a scratch folder with a chosen environment.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrelsync::e2e {

using Env = std::map<std::string, std::string>;

/// One try per request: a test of how a failure is told, as it stands after
/// the last try, without the retries' lines and waits.
inline const Env kOneTry = {{"KESTRELSYNC_RETRIES", "0"}};

struct JobRun {
  int exit_status = -1;  // -1 when the process did not exit by itself
  std::string out;       // standard output
  std::string err;       // standard error
};

/// `env` with some settings changed; an empty value removes the setting.
Env WithOverrides(Env env, const Env& overrides);

/// Fails the test when any canary appears on either stream of the run.
void ExpectNoCanary(const JobRun& run, const std::vector<std::string>& canaries,
                    const std::string& scenario);

/// Runs the built kestrelsync, without arguments, in `dir` with exactly `env`
/// as its environment. A run that has not ended after five minutes is killed
/// (a guard against a hang, not a measure of speed).
JobRun RunJob(const std::string& dir, const Env& env);

/// The same with these arguments on the command line.
JobRun RunJob(const std::string& dir, const Env& env, const std::vector<std::string>& args);

/// How a run is watched beyond reading its two streams.
struct RunWatch {
  /// Called on a thread of its own with the job's process id while the job
  /// runs (to send it a signal); the run ends once both have.
  std::function<void(pid_t)> beside;
  /// Standard output is closed after its first line, as `| head -1` does:
  /// run.out holds that line alone.
  bool close_out_after_first_line = false;
};
JobRun RunJob(const std::string& dir, const Env& env, const std::vector<std::string>& args,
              const RunWatch& watch);

/// A running kestrelsync-sandbox. Starting returns once it prints its ready
/// line; the destructor stops it.
class SandboxProcess {
 public:
  explicit SandboxProcess(const std::vector<std::string>& args = {});
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  /// The job's settings for this sandbox (PANORAMA_HOST, TEAMS_URL, ...).
  const Env& settings() const { return settings_; }
  /// What the stand-ins hold now: fleet, crm, webhook, connections, requests.
  nlohmann::json State() const;
  /// Lets the requests a hold fault keeps waiting go on.
  void Release() const;
  /// Stops it with SIGTERM; its exit status.
  int Stop();

  /// The URL of the control port.
  const std::string& control_url() const { return control_url_; }

 private:
  pid_t pid_ = -1;
  std::string control_url_;
  Env settings_;
};

/// A fresh scratch folder, removed with everything in it when the guard goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  /// Writes a file into the folder; its path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

/// The settings as .env lines ("KEY=value"), values written bare.
std::string EnvFileText(const Env& settings);

/// A file's whole content ("" when it cannot be read).
std::string ReadFile(const std::string& path);

/// The lines of an output with what changes from run to run replaced: the
/// time stamp of a log line ("[INFO] 2024/12/31 23:59 m" reads "[INFO] m"),
/// the time stamp that opens a client line, and the duration of the closing
/// line ("ended successfully in <duration>").
std::vector<std::string> Lines(const std::string& output);

/// The number of requests the sandbox saw at an endpoint ("crm.create").
int Requests(const nlohmann::json& state, const std::string& endpoint);

/// The sandbox's request log as "endpoint status" lines, in order.
std::vector<std::string> RequestLines(const nlohmann::json& state);

// The lines and texts that many runs share, as the job writes them. Some keep
// the job's own spelling ("sucessfully"): they are what users and their log
// filters see, so they are matched as written.

using Lines_ = std::vector<std::string>;

inline const std::string kNoEnvFile = "[INFO] open .env: no such file or directory";
inline const std::string kStart = "[INFO] Synchronization job 'kestrelsync' starting...";
inline const std::string kInitDone = "[DBUG] Initialization ending sucessfully";
/// The warn line after every SOAP login (the sandbox's default login).
inline const std::string kSoapWarning =
    "[WARN] the Salesforce SOAP login() (SALESFORCE_USER, SALESFORCE_PWD, "
    "SALESFORCE_SECURITY_TOKEN) ends in Summer '27: move to SALESFORCE_PRIVATE_KEY_FILE (JWT "
    "bearer) or SALESFORCE_CLIENT_SECRET (client credentials), see \"Salesforce login\" in the "
    "README";
/// The query that reads the org's records of firewalls, and its URL as the
/// client lines show it.
inline const std::string kIndexQuery =
    "SELECT Name, Id, Numero_de_serie__c, Compte__c FROM PaloAlto_Firewall__c";
inline const std::string kIndexUrl =
    "https://<crm>/services/data/v54.0/query?q=SELECT+Name%2C+Id%2C+Numero_de_serie__c%2C+"
    "Compte__c+FROM+PaloAlto_Firewall__c";

/// The login line of the sandbox's CRM user, and the fatal line of its refusal.
inline const std::string kLogin = "[crm] User integration@kestrel-demo.example authenticated.";
inline const std::string kLoginRefused =
    "[FTAL] Erreur à l'authentification pour 'integration@kestrel-demo.example'";

/// Lines() of an output with the sandbox's loopback hosts (from its
/// `settings`) named <pano>, <crm> and <webhook>.
Lines_ WithHostsNamed(const std::string& output, const Env& settings);

/// The three closing lines of a run that reached its end (as Lines() shows
/// them).
Lines_ Closing(int errors, int items);

/// The parts one after the other.
Lines_ Join(std::initializer_list<Lines_> parts);

/// The counters that open a report's text.
std::string Counters(int external, int created, int updated, int errors);

/// The text of a report the connector webhook received; fails the test when
/// its title is not the job's.
std::string ReportText(const nlohmann::json& report);

}  // namespace kestrelsync::e2e
