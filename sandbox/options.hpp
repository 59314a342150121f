// The sandbox's command line: what the stand-ins hold, the credentials they
// accept and issue, the faults they inject, and where the settings go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrelsync::sandbox {

/// One injected fault. `target` names a service ("pano", "crm", "webhook") or
/// one of its endpoints ("pano.keygen", "pano.ha", "pano.devices", "pano.licenses",
/// "crm.login", "crm.token", "crm.query", "crm.create", "crm.update"); a service target
/// covers all its endpoints.
struct Fault {
  std::string target;
  std::string kind;      // refuse, status, reply, malformed, encoding, drop, stall, latency, body,
                         // lost, hold, http-instance, ...
  std::string arg;       // the text after "=", "" when none
  int only_request = 0;  // 1-based: only the n-th request of the target; 0: every one

  std::string Text() const;  // as written on the command line
  /// True when the fault covers requests to `endpoint` ("crm.create").
  bool Covers(const std::string& endpoint) const;
};

struct FleetOptions {
  int size = 25;                // firewalls in both lists
  int duplicates = 0;           // of them listed a second time (later entry differs)
  int devices_only = 0;         // extra firewalls only in the device list
  int licences_only = 0;        // extra firewalls only in the licence list
  bool bad_slot_count = false;  // one device entry with a slot-count that is no number
  int without_serial = 0;       // the last ones of the fleet, listed without a serial number
  std::string last_serial;      // the last firewall's serial when not empty
  /// When not empty: firewall n's support licence expires expiring[n] days
  /// from today (before today: expired), its other licences and those of the
  /// firewalls past the list 500 days from today; with expiring_repeat, the
  /// last value holds for the rest of the fleet instead.
  std::vector<int> expiring;
  bool expiring_repeat = false;
  uint64_t seed = 1;
};

struct Credentials {
  std::string pano_user;
  std::string pano_password;
  std::string pano_key;  // the API key the management server issues
  std::string crm_client_id;
  std::string crm_user;
  std::string crm_password;
  std::string crm_token;          // security token, appended to the password at login
  std::string crm_session;        // the session id the CRM issues (also as OAuth access token)
  std::string crm_client_secret;  // the connected app's secret (client credentials login)
  std::string webhook_secret;     // the part of the webhook URL that grants posting
  // The chat's tenant and the app registration that asks its tokens.
  std::string teams_tenant;
  std::string teams_client_id;
  std::string teams_client_secret;
  std::string teams_token;  // the access token the identity platform issues
};

struct Options {  // NOLINT(clang-analyzer-optin.performance.Padding): --help's order
  FleetOptions fleet;
  int known = -1;            // firewalls already in the CRM, the first ones; -1: min(10, fleet)
  int page_size = 2000;      // records per page of a CRM query
  int session_requests = 0;  // requests a CRM session serves before it expires; 0: never
  int orphans = 0;           // CRM records whose firewall is gone (serials outside the fleet)
  int orphans_without_serial = 0;  // CRM records without a serial
  int duplicate_records = 0;       // known firewalls with a second CRM record of the same serial
  bool known_current = false;      // the known records hold what a run would write now
  std::vector<int> refuse_writes;  // firewall numbers whose record writes the org refuses
  std::string webhook_kind = "connector";  // or "workflow"
  /// The CRM login the written settings choose: "soap" (user, password and
  /// security token), "oauth" (client credentials) or "jwt" (JWT bearer, with
  /// a private key file the sandbox writes). The org accepts all three.
  std::string login = "soap";
  /// The high-availability state of each management server: one state, or
  /// two (a pair: two servers of the same fleet, PANORAMA_HOST naming both).
  /// "disabled", or a state such as active, passive, suspended,
  /// primary-active, secondary-passive.
  std::vector<std::string> ha = {"disabled"};
  /// The webhook takes only posts with a bearer token of its tenant, which
  /// its identity platform (on the webhook's port) issues.
  bool teams_tenant = false;
  /// The CRM API version the written settings name ("" writes none).
  std::string api_version;
  /// The audience the org takes in a JWT assertion ("": its own origin), as
  /// an External Client App on a My Domain does.
  std::string jwt_audience;
  bool webhook_http = false;  // the webhook over plain http instead of https
  /// When above 0, every REST answer of the CRM tells the org's API usage in a
  /// Sforce-Limit-Info header: the requests the org has seen against this limit.
  long long api_limit = 0;
  /// When at least 0, answers with status 429 or 503 carry Retry-After: this.
  long long retry_after = -1;
  Credentials credentials;
  std::vector<Fault> faults;
  std::string listen = "127.0.0.1";
  std::string env_file;    // write the job's settings there (.env form)
  bool print_env = false;  // print them as shell lines before the ready line
  std::string state_file;  // write what the stand-ins hold there at exit
  std::string ca_file;     // write the CA certificate there (default: a scratch folder)
  bool verbose = false;    // one line per request on stderr
  /// The request log keeps every request whole (target as sent, headers, body),
  /// secrets included, so the benchmarks can replay a run's exchanges.
  bool log_exchanges = false;
};

/// Reads the serve options (argv after the program name). Returns them, or
/// std::nullopt with `error` set to a one-line reason.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error);

/// Fills the credentials left empty with values derived from the seed.
void FillCredentials(Options& options);

/// Reads one fault ("crm.create@2:status=500"); std::nullopt with `error` set
/// when it does not parse.
std::optional<Fault> ParseFault(const std::string& text, std::string* error);

/// The --help text.
std::string UsageText();

}  // namespace kestrelsync::sandbox
