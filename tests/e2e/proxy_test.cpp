// The job behind a real proxy (Debian's tinyproxy, started on loopback): its
// https requests tunnel through the one HTTPS_PROXY / https_proxy names, an
// http webhook goes through HTTP_PROXY / http_proxy, ALL_PROXY / all_proxy
// serves both when they are unset, and the hosts NO_PROXY / no_proxy lists are
// reached directly. The proxy's own log shows what passed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"

// The spawned tinyproxy is handed this process's environment unchanged through this variable,
// which POSIX leaves to each program to declare.
extern char** environ;

namespace kestrelsync::e2e {
namespace {

// Tries two fixed paths in order and returns the first that is executable. An empty result means
// neither is, and both tests then skip instead of failing.
std::string FindTinyproxy() {
  for (const char* path : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// A port the kernel just handed out on loopback, free again once returned.
int FreePort() {
  // sin_port stays 0 from the zero initialisation, so bind lets the kernel pick the port and
  // getsockname reads back its choice.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The descriptor is tested first, so neither bind nor getsockname runs on a failed socket. Any
  // failure gives port 0.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  // The socket has to be closed before the number is used, because tinyproxy binds the same port
  // itself.
  close(fd);
  return ntohs(address.sin_port);
}

// Probes a loopback port with a real connection, closed again without sending a byte. A refused
// connection and a failed socket both count as false.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok =
      fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

std::string PortOf(const std::string& url_or_host) {
  std::string rest = url_or_host;
  if (size_t scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  return rest.substr(rest.rfind(':') + 1);
}

// tinyproxy in the foreground, allowed for loopback clients and for tunnels
// to the sandbox's ports only; stopped with the test.
class Tinyproxy {
 public:
  // Writes the configuration into `dir`, starts the program and waits until it listens. A failure
  // does not throw: it leaves pid_ at -1 or the port closed, so callers must check running()
  // before they use the proxy.
  Tinyproxy(const std::string& program, const ScratchDir& dir,
            const std::vector<std::string>& connect_ports)
      : log_(dir.path() + "/tinyproxy.log") {
    port_ = FreePort();
    std::string config = "Port " + std::to_string(port_) +
                         "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Connect\n"
                         "LogFile \"" +
                         log_ + "\"\nAllow 127.0.0.1\n";
    for (const std::string& port : connect_ports) config += "ConnectPort " + port + "\n";
    const std::string config_file = dir.Write("tinyproxy.conf", config);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams are discarded; what the tests need is read from the log file by
    // NewRequests().
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // `args` owns the characters that `argv` points into, so it must stay alive and unmodified
    // until posix_spawn returns. The argument list has to end with a null pointer.
    std::vector<std::string> args = {program, "-d", "-c", config_file};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number, not -1, on failure. Setting pid_ to -1 makes the wait
    // loop, running() and the destructor all pass over the process.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it accepts connections.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Probes every 10 ms for up to 30 seconds. The loop also ends as soon as the child exits, so a
    // rejected configuration does not cost the full wait.
    while (pid_ > 0 && !Accepts(port_) && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // waitpid has just reaped the child, so its number may be reused by the system. Forgetting
        // it keeps the destructor from signalling an unrelated process.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Tinyproxy() {
    // The wait after SIGTERM reaps the child and makes sure it has ended before the destructor
    // returns. In both tests the scratch directory is declared before the proxy, so it outlives
    // the process that logs into it.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && Accepts(port_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// The requests it logged since the last call: "CONNECT 127.0.0.1:443",
  /// "POST http://127.0.0.1:80" (the path left out: it is the webhook's secret).
  std::vector<std::string> NewRequests() {
    std::ifstream file(log_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    std::vector<std::string> requests;
    // `read_` is the byte offset up to which earlier calls have read. The min keeps substr from
    // throwing when the log is shorter than that, for example when it could not be opened.
    std::istringstream lines(all.substr(std::min(read_, all.size())));
    read_ = all.size();
    const std::string marker = "): ";
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Request (file descriptor") == std::string::npos) continue;
      std::string request = line.substr(line.find(marker) + marker.size());
      request = request.substr(0, request.rfind(" HTTP/"));
      if (request.starts_with("POST http://")) request = request.substr(0, request.find('/', 12));
      requests.push_back(request);
    }
    return requests;
  }

 private:
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
  size_t read_ = 0;
};

// Runs the job once per proxy setting against one sandbox and one proxy. Each case must succeed
// and deliver its report; only the route, as read from the proxy's log, may differ.
TEST(Proxy, RequestsGoThroughTheProxyUnlessTheHostIsExempt) {
  const std::string program = FindTinyproxy();
  if (program.empty()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
  SandboxProcess sandbox({"--fleet", "3", "--known", "1", "--webhook-http"});
  const Env& settings = sandbox.settings();
  const std::string pano = "127.0.0.1:" + PortOf(settings.at("PANORAMA_HOST"));
  const std::string crm = "127.0.0.1:" + PortOf(settings.at("SALESFORCE_LOGIN_URL"));
  const std::string webhook = "127.0.0.1:" + PortOf(settings.at("TEAMS_URL"));
  // Only a plain http webhook shows up in the log as a POST with its URL; an https one would be a
  // CONNECT, and the expected lines below would not fit.
  ASSERT_TRUE(settings.at("TEAMS_URL").starts_with("http://"));
  ScratchDir dir;
  // Only the two https services need tunnel ports. The webhook's request is forwarded as plain
  // http, so its port is not listed.
  Tinyproxy proxy(program, dir, {PortOf(pano), PortOf(crm)});
  ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";

  // The comparison covers order and number as well: one tunnel to the management server, one to
  // the CRM, then the report, with no second tunnel to either.
  const std::vector<std::string> through = {"CONNECT " + pano, "CONNECT " + crm,
                                            "POST http://" + webhook};
  struct Case {
    const char* name;
    Env proxies;
    std::vector<std::string> logged;
  } cases[] = {
      {"upper case", {{"HTTPS_PROXY", proxy.url()}, {"HTTP_PROXY", proxy.url()}}, through},
      {"lower case", {{"https_proxy", proxy.url()}, {"http_proxy", proxy.url()}}, through},
      {"NO_PROXY",
       {{"HTTPS_PROXY", proxy.url()}, {"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}},
       {}},
      {"no_proxy",
       {{"https_proxy", proxy.url()}, {"http_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}},
       {}},
      // As curl has it: the proxy for every scheme the others leave without one.
      {"ALL_PROXY", {{"ALL_PROXY", proxy.url()}}, through},
      {"all_proxy", {{"all_proxy", proxy.url()}}, through},
      {"ALL_PROXY with NO_PROXY", {{"ALL_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, {}},
      {"NO_PROXY naming other hosts",
       {{"HTTPS_PROXY", proxy.url()},
        {"HTTP_PROXY", proxy.url()},
        {"NO_PROXY", "localhost,.invalid"}},
       through},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the settings, so no proxy variable carries over from
    // the case before.
    Env env = settings;
    env.insert(c.proxies.begin(), c.proxies.end());
    ScratchDir work;
    // The sandbox keeps the reports of all cases, so delivery is checked as one more than before
    // the run.
    const int reports_before = static_cast<int>(sandbox.State()["webhook"]["reports"].size());
    const JobRun run = RunJob(work.path(), env);
    EXPECT_EQ(0, run.exit_status) << c.name << "\n" << run.out << run.err;
    // NewRequests() moves its read position on each call, so this sees just the requests of the
    // current case. An empty list means all hosts were reached directly.
    EXPECT_EQ(c.logged, proxy.NewRequests()) << c.name;
    EXPECT_EQ(reports_before + 1, static_cast<int>(sandbox.State()["webhook"]["reports"].size()))
        << c.name;
  }
}

// The proxy answers the tunnel request with 403, and the run must stop there with status 1 and a
// fatal last line that names the request and the proxy's answer.
TEST(Proxy, AProxyThatRefusesTheTunnelEndsTheRunBeforeAnySecretIsSent) {
  const std::string program = FindTinyproxy();
  if (program.empty()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
  SandboxProcess sandbox({"--fleet", "3", "--known", "1"});
  const Env& settings = sandbox.settings();
  ScratchDir dir;
  // Tunnels allowed to port 1 only: the management server's is refused.
  Tinyproxy proxy(program, dir, {"1"});
  ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";
  Env env = settings;
  env["HTTPS_PROXY"] = proxy.url();
  ScratchDir work;
  const JobRun run = RunJob(work.path(), env);
  EXPECT_EQ(1, run.exit_status) << run.out << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("[FTAL] POST \"https://" + settings.at("PANORAMA_HOST") +
                "/api/\": CONNECT tunnel failed, response 403",
            lines.back());
  // The key request is the one that would carry the management credentials; none reached the
  // sandbox, so the job did not fall back to a direct connection.
  EXPECT_EQ(0, Requests(sandbox.State(), "pano.keygen"));
}

}  // namespace
}  // namespace kestrelsync::e2e
