// kestrelsync-sandbox: serves the stand-ins until stopped by a signal, or
// shows what a running sandbox holds.
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/options.hpp"
#include "sandbox/server.hpp"
#include "sandbox/show.hpp"
#include "sandbox/tls.hpp"

namespace kestrelsync::sandbox {
namespace {

// A value as the .env reader takes it back unchanged: bare when it holds no
// character that the reader treats specially, else between apostrophes.
bool EnvValue(const std::string& value, std::string* out) {
  // An empty value stays bare. The loop goes on after the first special character because a later
  // one may still be an apostrophe or line break, which cannot be written at all; *out is then
  // left untouched.
  bool bare = true;
  for (char c : value) {
    if (c == '\'' || c == '\n' || c == '\r' || c == '\0') return false;
    // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) ||
                       std::string_view("_./:@%+,=~-").find(c) != std::string_view::npos;
    bare = bare && plain;
  }
  *out = bare ? value : "'" + value + "'";
  return true;
}

// An apostrophe closes the quoting, adds an escaped one and opens it again: it's becomes
// 'it'\''s'. Other characters, line breaks included, stand as they are.
std::string ShellQuote(const std::string& value) {
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Returns 2 for bad options or a setting that cannot be written, 1 for a failed file or an
// exception, and 0 after a stop by signal.
int Serve(const std::vector<std::string>& args) {
  std::string error;
  std::optional<Options> options = ParseOptions(args, &error);
  if (!options) {
    (void)std::fprintf(stderr, "kestrelsync-sandbox: %s\n", error.c_str());
    return 2;
  }
  // Signals are taken by sigwait below, on this thread only: block them
  // before any server thread exists so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);

  try {
    Sandbox sandbox(*options);
    sandbox.Start();
    const Settings settings = sandbox.JobSettings();
    if (!options->env_file.empty()) {
      std::string text =
          "# Settings of kestrelsync for the sandbox's stand-ins on " + options->listen +
          " (written by kestrelsync-sandbox).\n# They hold only while that sandbox runs.\n";
      // The text is completed before the file is touched, so a value that is refused leaves no
      // half-written settings behind.
      for (const auto& [name, value] : settings) {
        std::string shown;
        if (!EnvValue(value, &shown)) {
          (void)std::fprintf(stderr, "kestrelsync-sandbox: %s cannot be written to a .env file\n",
                             name.c_str());
          return 2;
        }
        text.append(name).append("=").append(shown).append("\n");
      }
      if (!WriteFile(options->env_file, text)) {
        (void)std::fprintf(stderr, "kestrelsync-sandbox: cannot write %s\n",
                           options->env_file.c_str());
        return 1;
      }
    }
    if (options->print_env) {
      for (const auto& [name, value] : settings) {
        std::printf("export %s=%s\n", name.c_str(), ShellQuote(value).c_str());
      }
    }
    // Comes after the settings are written, so whoever waits for this line can read them at once.
    // The flush matters when stdout is a pipe: the text would otherwise sit in the buffer while
    // sigwait blocks.
    std::printf("ready control=%s\n", sandbox.control_url().c_str());
    (void)std::fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    sandbox.Stop();
    // The state is taken after Stop, and only on this path: a run that ends by an exception writes
    // no state file.
    if (!options->state_file.empty() && !WriteFile(options->state_file, sandbox.StateJson())) {
      (void)std::fprintf(stderr, "kestrelsync-sandbox: cannot write %s\n",
                         options->state_file.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "kestrelsync-sandbox: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kestrelsync::sandbox

int main(int argc, char** argv) {
  using namespace kestrelsync::sandbox;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help wins wherever it stands, even after show or among the options of serve.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      (void)std::fputs(UsageText().c_str(), stdout);
      return 0;
    }
  }
  if (!args.empty() && args[0] == "show") return Show({args.begin() + 1, args.end()});
  // The word serve is optional, so arguments without a leading command go to Serve unchanged.
  if (!args.empty() && args[0] == "serve") args.erase(args.begin());
  return Serve(args);
}
