// No secret on either stream, whatever goes wrong: every secret the job
// handles carries a recognisable value, and every failure the stand-ins can
// produce is run.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

const char* const kPanoPassword = "CanaryPanoPass1";
const char* const kPanoKey = "CanaryPanoKey2";
const char* const kCrmPassword = "CanaryCrmPass3";
const char* const kCrmToken = "CanaryCrmToken4";
const char* const kCrmSession = "CanaryCrmSession5";
const char* const kWebhookSecret = "CanaryWebhook6";
// The wrong values are canaries too: a credential that is refused must stay out of the output just
// like one that works.
const char* const kWrongPanoPassword = "CanaryWrongPano7";
const char* const kWrongCrmPassword = "CanaryWrongCrm8";
const char* const kWrongKey = "CanaryWrongKey9";
// This list is what each run's output is searched for, so a new canary is only checked once it is
// added here.
const char* const kCanaries[] = {kPanoPassword,      kPanoKey,          kCrmPassword,
                                 kCrmToken,          kCrmSession,       kWebhookSecret,
                                 kWrongPanoPassword, kWrongCrmPassword, kWrongKey};

struct Scenario {
  std::string name;
  std::vector<std::string> args;  // sandbox options beyond the credentials
  Env overrides;                  // settings changed ("" value: removed)
};

// Ten scenarios written by hand, then eight targets times six kinds of fault, then one fault on
// the second index page: 10 + 48 + 1 = 59.
std::vector<Scenario> Scenarios() {
  std::vector<Scenario> all = {
      {"clean run", {}, {}},
      {"workflow webhook", {"--webhook-kind", "workflow"}, {}},
      {"wrong management password", {}, {{"PANORAMA_PASSWORD", kWrongPanoPassword}}},
      {"wrong CRM password", {}, {{"SALESFORCE_PWD", kWrongCrmPassword}}},
      {"missing security token", {}, {{"SALESFORCE_SECURITY_TOKEN", ""}}},
      {"issued API key",
       {},
       {{"PANORAMA_API_KEY", kPanoKey}, {"PANORAMA_USERNAME", ""}, {"PANORAMA_PASSWORD", ""}}},
      {"wrong issued API key", {}, {{"PANORAMA_API_KEY", kWrongKey}}},
      {"webhook unreachable",
       {},
       {{"TEAMS_URL", std::string("https://127.0.0.1:1/webhookb2/") + kWebhookSecret}}},
      {"webhook URL that does not parse", {}, {{"TEAMS_URL", std::string("::") + kWebhookSecret}}},
      {"management server unreachable", {}, {{"PANORAMA_HOST", "127.0.0.1:1"}}},
  };
  const char* targets[] = {"pano.keygen", "pano.licenses", "pano.devices", "crm.login",
                           "crm.query",   "crm.create",    "crm.update",   "webhook"};
  // The last kind answers 200 with an empty body, as nothing follows the colon.
  const char* kinds[] = {"refuse", "status=500", "malformed", "encoding", "drop", "reply=200:"};
  for (const char* target : targets) {
    for (const char* kind : kinds) {
      const std::string fault = std::string(target) + ":" + kind;
      all.push_back({fault, {"--fault", fault}, {}});
    }
  }
  // A page size of 2 forces the index onto a second page, so that @2 has a request to hit.
  all.push_back(
      {"second index page refused", {"--page-size", "2", "--fault", "crm.query@2:refuse"}, {}});
  return all;
}

TEST(Secrets, NoCanaryReachesEitherStream) {
  int clean_runs = 0;
  for (const Scenario& s : Scenarios()) {
    std::vector<std::string> args = {
        "--fleet",         "5",           "--known",          "3",
        "--pano-password", kPanoPassword, "--pano-key",       kPanoKey,
        "--crm-password",  kCrmPassword,  "--crm-token",      kCrmToken,
        "--crm-session",   kCrmSession,   "--webhook-secret", kWebhookSecret};
    // The scenario's own options follow the common ones.
    args.insert(args.end(), s.args.begin(), s.args.end());
    // A fresh sandbox for each scenario keeps request counts, faults and records from carrying
    // over to the next.
    SandboxProcess sandbox(args);
    // The overrides change only what the job sees. The sandbox keeps the right credentials, which
    // is how the wrong ones come to be refused.
    const Env env = WithOverrides(sandbox.settings(), s.overrides);
    ScratchDir dir;
    const JobRun run = RunJob(dir.path(), env);
    ExpectNoCanary(run, std::vector<std::string>(std::begin(kCanaries), std::end(kCanaries)),
                   s.name);
    // A run that stops early could hide a leak by printing little, so one scenario must be shown
    // to go all the way.
    if (s.name == "clean run") {
      // The canaries were in use: the run logged in everywhere and reported.
      EXPECT_EQ(0, run.exit_status) << run.out << run.err;
      // Adds 1 when exactly one report reached the webhook, otherwise 0.
      clean_runs += sandbox.State()["webhook"]["reports"].size() == 1;
    }
  }
  // Also fails if no scenario bears the name compared above, which would otherwise skip the check
  // unnoticed.
  EXPECT_EQ(1, clean_runs);
}

}  // namespace
}  // namespace kestrelsync::e2e
