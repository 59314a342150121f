/*
 * Turns the sandbox's command line into a checked Options value, and holds the fault syntax, the
 * default credentials and the help text that belong to it. ParseOptions walks the arguments once,
 * passes the text of each --fault to ParseFault, and compares options with one another only after
 * the walk, because they may come in any order. It calls FillCredentials last, when the seed is
 * final and the credentials given by hand are in place. Parsing stops at the first failure, with
 * std::nullopt returned and the reason in *error, a pointer that is written without a null test.
 */
#include "sandbox/options.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "sandbox/fleet.hpp"

namespace kestrelsync::sandbox {
namespace {

// ParseFault accepts a target only if it is in this set, so a new endpoint has to be added here
// before a fault can name it. Intermediate names such as "crm.collection" are listed because
// Fault::Covers lets them stand for everything below them.
const std::set<std::string> kTargets = {"pano",
                                        "pano.keygen",
                                        "pano.devices",
                                        "pano.licenses",
                                        "pano.ha",
                                        "crm",
                                        "crm.login",
                                        "crm.token",
                                        "crm.query",
                                        "crm.create",
                                        "crm.update",
                                        "crm.collection",
                                        "crm.collection.create",
                                        "crm.collection.update",
                                        "webhook",
                                        "webhook.token"};

// Being in this set only makes a kind known. Rules about its argument or its targets are separate
// tests in ParseFault, so a new kind that needs an argument needs an entry here and a test there.
const std::set<std::string> kKinds = {
    "refuse", "status",  "reply",    "malformed", "encoding", "drop", "stall",         "latency",
    "body",   "cert",    "redirect", "huge",      "lost",     "hold", "http-instance", "deep",
    "wide",   "endless", "trickle",  "pages",     "entries",  "tag",  "locked"};

// Accepts a decimal whole number from low to high, both included, and only when it uses up the
// whole text: "12x", " 12", "+12" and "" all fail, while "-5" passes if low allows it. A number
// too large for long long fails through ec. *value may already have changed when the result is
// false (12 for "12x"), so callers use it only after true.
bool ReadInt(const std::string& text, long long low, long long high, long long* value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && ptr == end && !text.empty() && *value >= low && *value <= high;
}

}  // namespace

// Rebuilds the form ParseFault reads, leaving out the parts at their defaults: request 0 gives no
// "@N" and an empty argument gives no "=". A fault entered as "stall=" therefore reads back as
// "stall".
std::string Fault::Text() const {
  std::string text = target;
  if (only_request > 0) text += "@" + std::to_string(only_request);
  text += ":" + kind;
  if (!arg.empty()) text += "=" + arg;
  return text;
}

// Matches the endpoint itself or a prefix that ends at a dot: "crm" covers "crm.create", and
// "crm.collection" covers "crm.collection.update", but "crm.update" does not cover the latter. The
// request number plays no part here, so a caller has to apply only_request itself.
bool Fault::Covers(const std::string& endpoint) const {
  // The size comparison comes first because it keeps the index target.size() inside the endpoint.
  // Without the test for the dot, a target would also match a longer name that merely starts with
  // the same letters.
  return endpoint == target ||
         (endpoint.size() > target.size() && endpoint.compare(0, target.size(), target) == 0 &&
          endpoint[target.size()] == '.');
}

// Splits the text first and then checks the parts, names before arguments, so the later tests can
// rely on a known target and kind. For "crm.create@2:status=500" the pieces are target
// "crm.create", request 2, kind "status" and argument "500".
std::optional<Fault> ParseFault(const std::string& text, std::string* error) {
  Fault fault;
  // Only the first colon separates target from kind. Later ones stay in the argument, which
  // "reply=503:busy" and file paths with a colon depend on.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    *error = "a fault reads TARGET[@N]:KIND[=ARG], not '" + text + "'";
    return std::nullopt;
  }
  fault.target = text.substr(0, colon);
  // The search covers just the part before the colon, so an "@" inside an argument is left alone.
  if (size_t at = fault.target.find('@'); at != std::string::npos) {
    long long n = 0;
    // Starts at 1 because 0 in only_request stands for every request, and "@0" would silently mean
    // that. The upper limit of 1000000000 keeps the cast to int below from overflowing.
    if (!ReadInt(fault.target.substr(at + 1), 1, 1000000000, &n)) {
      *error = "the request number in '" + text + "' is not a whole number from 1";
      return std::nullopt;
    }
    fault.only_request = static_cast<int>(n);
    // Cuts off "@N" after the number has been read from it, since the lookup in kTargets and
    // Fault::Covers need the bare name. In "crm.create@2" the "@" is at index 10, so ten
    // characters remain.
    fault.target.resize(at);
  }
  std::string rest = text.substr(colon + 1);
  const size_t equals = rest.find('=');
  // Without "=", equals is npos and substr takes the whole rest as the kind, leaving arg empty.
  // With several, the first one splits, so the argument may itself contain "=".
  fault.kind = rest.substr(0, equals);
  if (equals != std::string::npos) fault.arg = rest.substr(equals + 1);
  if (!kTargets.count(fault.target)) {
    *error = "unknown fault target '" + fault.target + "'";
    return std::nullopt;
  }
  if (!kKinds.count(fault.kind)) {
    *error = "unknown fault kind '" + fault.kind + "'";
    return std::nullopt;
  }
  // Receives the numbers only for the range checks below. The fault keeps its argument as text, so
  // code that acts on the fault has to convert it again.
  long long n = 0;
  // ReadInt fails on empty text, so a bare "status" is refused by the same test as "status=700".
  // The other kinds that call ReadInt without testing for an empty argument get their "argument
  // required" rule the same way.
  if (fault.kind == "status" && !ReadInt(fault.arg, 100, 599, &n)) {
    *error = "status needs an HTTP status: '" + text + "'";
    return std::nullopt;
  }
  if (fault.kind == "reply") {
    // The status is what stands before the argument's first colon; with no colon, the whole
    // argument has to be the status. The text after it is not checked and may hold more colons.
    const size_t sep = fault.arg.find(':');
    if (!ReadInt(fault.arg.substr(0, sep), 100, 599, &n)) {
      *error = "reply reads reply=STATUS:TEXT: '" + text + "'";
      return std::nullopt;
    }
  }
  // A stall may come without a number, and then skips the range check; latency may not. Both share
  // one numeric range although their units differ: 86400000 is a full day for latency in
  // milliseconds, but far longer for stall in seconds.
  if ((fault.kind == "latency" || (fault.kind == "stall" && !fault.arg.empty())) &&
      !ReadInt(fault.arg, 0, 86400000, &n)) {
    *error = fault.kind + " needs a number (" +
             (fault.kind == "latency" ? "milliseconds" : "seconds") + "): '" + text + "'";
    return std::nullopt;
  }
  // A certificate is presented when the connection is set up, before the server knows which
  // endpoint or which request it will carry. That is why neither "crm.login:cert=expired" nor
  // "crm@2:cert=expired" is accepted.
  if (fault.kind == "cert" &&
      ((fault.target != "pano" && fault.target != "crm" && fault.target != "webhook") ||
       fault.only_request > 0 ||
       (fault.arg != "untrusted" && fault.arg != "wrong-host" && fault.arg != "expired"))) {
    *error =
        "cert applies to a whole service (pano, crm, webhook) and is untrusted, wrong-host"
        " or expired: '" +
        text + "'";
    return std::nullopt;
  }
  if (fault.kind == "deep" && !ReadInt(fault.arg, 1, 100'000'000, &n)) {
    *error = "deep needs a number of levels from 1 to 100000000: '" + text + "'";
    return std::nullopt;
  }
  if (fault.kind == "wide" && !ReadInt(fault.arg, 1, 4096, &n)) {
    *error = "wide needs a number of megabytes from 1 to 4096: '" + text + "'";
    return std::nullopt;
  }
  // The number is optional for these two, so an empty argument passes and stays empty here; the
  // defaults named in the help text are not filled in at this point.
  if ((fault.kind == "trickle" || fault.kind == "pages") && !fault.arg.empty() &&
      !ReadInt(fault.arg, 1, 100'000, &n)) {
    *error = fault.kind + " needs a number from 1 to 100000: '" + text + "'";
    return std::nullopt;
  }
  // Only the two list endpoints by their full names qualify. The service target "pano" is refused
  // although it covers both, because it would cover the other endpoints too.
  if (fault.kind == "entries" &&
      ((fault.target != "pano.devices" && fault.target != "pano.licenses") ||
       !ReadInt(fault.arg, 1, 100'000'000, &n))) {
    *error =
        "entries applies to pano.devices or pano.licenses, with a number from 1 to "
        "100000000: '" +
        text + "'";
    return std::nullopt;
  }
  // rfind with position 0 tests for a prefix, so "pano" and its endpoints pass. No other service's
  // name can slip through, as the target has already been found in kTargets.
  if (fault.kind == "tag" && ((fault.target.rfind("pano", 0) != 0 && fault.target != "crm.login") ||
                              !ReadInt(fault.arg, 1, 4096, &n))) {
    *error =
        "tag applies to the XML answers (pano, crm.login), with a number of megabytes "
        "from 1 to 4096: '" +
        text + "'";
    return std::nullopt;
  }
  if (fault.kind == "huge" && !ReadInt(fault.arg, 1, 4096, &n)) {
    *error = "huge needs a size in megabytes (1 to 4096): '" + text + "'";
    return std::nullopt;
  }
  if (fault.kind == "http-instance" && fault.target != "crm.login" && fault.target != "crm.token") {
    *error = "http-instance applies to crm.login or crm.token: '" + text + "'";
    return std::nullopt;
  }
  // Only the presence of a path is checked. The file is not opened here, so a path that does not
  // exist is no parse error.
  if (fault.kind == "body" && fault.arg.empty()) {
    *error = "body needs a file: '" + text + "'";
    return std::nullopt;
  }
  // Kinds without a test above, such as refuse and drop, arrive here with whatever argument was
  // given.
  return fault;
}

// Expects the arguments without the program name. When a single-valued option is repeated the last
// value wins, and --ha replaces its list as well, while --fault, --expiring and --refuse-writes
// add to what earlier uses left.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error) {
  Options options;
  // Takes the argument after the option and moves the caller's i onto it, so the loop's own ++i
  // then goes to the next option. The text is taken as it is, even when it starts with "--":
  // "--login --verbose" makes "--verbose" the login, which the check after the loop refuses.
  auto value = [&](size_t& i, const std::string& name) -> std::optional<std::string> {
    if (i + 1 >= args.size()) {
      *error = name + " needs a value";
      return std::nullopt;
    }
    return args[++i];
  };
  // Reads a number from 0 to high into a field of whatever integer type out points to. The cast
  // does no range check, so high has to fit that type. On failure the field keeps its value and
  // *error is set, which lets callers simply return std::nullopt.
  auto count = [&](size_t& i, const std::string& name, long long high, auto* out) {
    std::optional<std::string> text = value(i, name);
    long long n = 0;
    if (!text) return false;
    if (!ReadInt(*text, 0, high, &n)) {
      *error = name + " needs a whole number from 0 to " + std::to_string(high);
      return false;
    }
    *out = static_cast<std::remove_pointer_t<decltype(out)>>(n);
    return true;
  };
  // Pairs an option with the string it sets, so that plain text options need one table row instead
  // of a branch.
  struct Text {
    const char* name;
    std::string* target;
  };
  Credentials& c = options.credentials;
  // The pointers lead into the local options object and are used only while it is being filled. An
  // empty value given for a credential counts as not given, because FillCredentials fills every
  // credential that is empty.
  const Text texts[] = {
      {"--pano-user", &c.pano_user},
      {"--pano-password", &c.pano_password},
      {"--pano-key", &c.pano_key},
      {"--crm-client-id", &c.crm_client_id},
      {"--crm-user", &c.crm_user},
      {"--crm-password", &c.crm_password},
      {"--crm-token", &c.crm_token},
      {"--crm-session", &c.crm_session},
      {"--crm-client-secret", &c.crm_client_secret},
      {"--login", &options.login},
      {"--webhook-secret", &c.webhook_secret},
      {"--env-file", &options.env_file},
      {"--state-file", &options.state_file},
      {"--ca-file", &options.ca_file},
      {"--listen", &options.listen},
      {"--webhook-kind", &options.webhook_kind},
      {"--teams-tenant-id", &c.teams_tenant},
      {"--teams-client-id", &c.teams_client_id},
      {"--teams-client-secret", &c.teams_client_secret},
      {"--teams-token", &c.teams_token},
      {"--api-version", &options.api_version},
      {"--jwt-audience", &options.jwt_audience},
      {"--last-serial", &options.fleet.last_serial},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool matched = false;
    for (const Text& t : texts) {
      if (arg != t.name) continue;
      // value moves i, but arg still refers to the option's name in args, so the rest of the table
      // is compared with the name and not with the value.
      std::optional<std::string> v = value(i, arg);
      if (!v) return std::nullopt;
      *t.target = *v;
      matched = true;
    }
    if (matched) continue;
    if (arg == "--fleet") {
      if (!count(i, arg, 1000000, &options.fleet.size)) return std::nullopt;
    } else if (arg == "--known") {
      // An explicit 0 is a real choice, an empty set of known firewalls, and differs from leaving
      // the option out, which keeps the -1 that is resolved after the loop.
      if (!count(i, arg, 1000000, &options.known)) return std::nullopt;
    } else if (arg == "--page-size") {
      if (!count(i, arg, 100000, &options.page_size)) return std::nullopt;
      // count always allows 0, so the lower limit of 1 needs this extra test.
      if (options.page_size == 0) {
        *error = "--page-size needs at least 1";
        return std::nullopt;
      }
    } else if (arg == "--session-requests") {
      if (!count(i, arg, 1000000, &options.session_requests)) return std::nullopt;
    } else if (arg == "--seed") {
      // The field is unsigned; the lower limit of 0 in count keeps a negative seed from wrapping
      // to a huge one.
      if (!count(i, arg, 1000000000000LL, &options.fleet.seed)) return std::nullopt;
    } else if (arg == "--duplicates") {
      if (!count(i, arg, 1000000, &options.fleet.duplicates)) return std::nullopt;
    } else if (arg == "--devices-only") {
      if (!count(i, arg, 1000000, &options.fleet.devices_only)) return std::nullopt;
    } else if (arg == "--licences-only") {
      if (!count(i, arg, 1000000, &options.fleet.licences_only)) return std::nullopt;
    } else if (arg == "--bad-slot-count") {
      options.fleet.bad_slot_count = true;
    } else if (arg == "--orphans") {
      if (!count(i, arg, 1000000, &options.orphans)) return std::nullopt;
    } else if (arg == "--orphans-without-serial") {
      if (!count(i, arg, 1000000, &options.orphans_without_serial)) return std::nullopt;
    } else if (arg == "--api-limit") {
      if (!count(i, arg, 1000000000, &options.api_limit)) return std::nullopt;
    } else if (arg == "--retry-after") {
      // Here 0 differs from leaving the option out: the field starts at -1, which means no header,
      // while 0 sends "Retry-After: 0".
      if (!count(i, arg, 86400, &options.retry_after)) return std::nullopt;
    } else if (arg == "--known-current") {
      options.known_current = true;
    } else if (arg == "--duplicate-records") {
      if (!count(i, arg, 1000000, &options.duplicate_records)) return std::nullopt;
    } else if (arg == "--without-serial") {
      if (!count(i, arg, 1000000, &options.fleet.without_serial)) return std::nullopt;
    } else if (arg == "--expiring") {
      std::optional<std::string> v = value(i, arg);
      if (!v) return std::nullopt;
      // Works on a copy so that the trailing "+" can be removed while the error message still
      // shows the text as given. For "30,-5+" the repeat flag is set and "30,-5" is split:
      // firewall 0 gets 30 days, and firewall 1 and all after it get -5.
      std::string list = *v;
      options.fleet.expiring_repeat = !list.empty() && list.back() == '+';
      if (options.fleet.expiring_repeat) list.pop_back();
      // Runs while start is at most the size, not just below it, so that an empty last item is
      // still read and refused. "30," has size 3 and start reaches 3, where ReadInt gets "" and
      // fails. An empty list, or a lone "+", fails on the first pass in the same way.
      for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        long long n = 0;
        if (!ReadInt(list.substr(start, comma - start), -100000, 100000, &n)) {
          *error = "--expiring needs days from today separated by commas: '" + *v + "'";
          return std::nullopt;
        }
        options.fleet.expiring.push_back(static_cast<int>(n));
        start = comma + 1;
      }
    } else if (arg == "--refuse-writes") {
      std::optional<std::string> v = value(i, arg);
      if (!v) return std::nullopt;
      // Splits as --expiring does, so empty items are errors here too. The lower limit is 0
      // because firewalls are numbered from 0.
      for (size_t start = 0; start <= v->size();) {
        size_t comma = v->find(',', start);
        if (comma == std::string::npos) comma = v->size();
        long long n = 0;
        if (!ReadInt(v->substr(start, comma - start), 0, 10000000, &n)) {
          *error = "--refuse-writes needs firewall numbers separated by commas: '" + *v + "'";
          return std::nullopt;
        }
        options.refuse_writes.push_back(static_cast<int>(n));
        start = comma + 1;
      }
    } else if (arg == "--ha") {
      std::optional<std::string> v = value(i, arg);
      if (!v) return std::nullopt;
      // Removes the default "disabled", which would otherwise remain as the first server's state
      // and turn a single given state into a pair.
      options.ha.clear();
      for (size_t start = 0; start <= v->size();) {
        size_t comma = v->find(',', start);
        if (comma == std::string::npos) comma = v->size();
        options.ha.push_back(v->substr(start, comma - start));
        start = comma + 1;
      }
      // The split keeps empty items, so "active," yields "active" and "" and is caught here, as is
      // an empty value. The names of the states are not compared with a list.
      if (options.ha.size() > 2 ||
          std::any_of(options.ha.begin(), options.ha.end(),
                      [](const std::string& state) { return state.empty(); })) {
        *error = "--ha needs one state, or two separated by a comma: '" + *v + "'";
        return std::nullopt;
      }
    } else if (arg == "--teams-tenant") {
      options.teams_tenant = true;
    } else if (arg == "--print-env") {
      options.print_env = true;
    } else if (arg == "--webhook-http") {
      options.webhook_http = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--log-exchanges") {
      options.log_exchanges = true;
    } else if (arg == "--fault") {
      std::optional<std::string> v = value(i, arg);
      if (!v) return std::nullopt;
      // ParseFault writes its own reason to error, so nothing is added on failure.
      std::optional<Fault> fault = ParseFault(*v, error);
      if (!fault) return std::nullopt;
      options.faults.push_back(*fault);
    } else {
      *error = "unknown option '" + arg + "' (see --help)";
      return std::nullopt;
    }
  }
  // Has to wait for the end of the loop, since --fleet may follow --known. count refuses negative
  // numbers, so a value below 0 can only mean that the option was absent. A fleet of 4 gives 4
  // known firewalls, the default of 25 gives 10.
  if (options.known < 0) options.known = std::min(10, options.fleet.size);
  if (options.known > options.fleet.size) {
    *error = "--known cannot exceed --fleet";
    return std::nullopt;
  }
  // Compares with the resolved number, so "--duplicate-records 12" alone is refused: without
  // --known only 10 firewalls are known.
  if (options.duplicate_records > options.known) {
    *error = "--duplicate-records cannot exceed --known";
    return std::nullopt;
  }
  // Known firewalls are the first of the fleet and those without a serial number the last, so this
  // keeps the two groups from overlapping. With the defaults at most 25 - 10 = 15 can go without.
  // The difference cannot be negative, because known was checked against the fleet above.
  if (options.fleet.without_serial > options.fleet.size - options.known) {
    *error = "--without-serial cannot exceed the firewalls not known (--fleet minus --known)";
    return std::nullopt;
  }
  if (options.fleet.duplicates > options.fleet.size) {
    *error = "--duplicates cannot exceed --fleet";
    return std::nullopt;
  }
  if (options.login != "soap" && options.login != "oauth" && options.login != "jwt") {
    *error = "--login is soap, oauth or jwt";
    return std::nullopt;
  }
  if (options.webhook_kind != "connector" && options.webhook_kind != "workflow") {
    *error = "--webhook-kind is connector or workflow";
    return std::nullopt;
  }
  // Must come after the loop: --seed may be the last argument, and a value filled in earlier would
  // have been derived from the default seed.
  FillCredentials(options);
  return options;
}

// Leaves every field that already has text alone, so values from the command line win and a second
// call changes nothing. Only the user names and the CRM client id are fixed texts; the other
// defaults depend on the seed.
void FillCredentials(Options& options) {
  Credentials& c = options.credentials;
  const uint64_t seed = options.fleet.seed;
  // The default is built before this test runs, even when the field is already set, so a given
  // credential does not affect how the others are generated.
  auto fill = [](std::string& field, const std::string& value) {
    if (field.empty()) field = value;
  };
  // Shaped like the real ones, so that a reader of the .env recognises them.
  fill(c.pano_user, "kestrelsync-api");
  // Each RandomText call for a default passes the seed with a number of its own, from 101 to 112.
  // Give a new field an unused number and leave the existing ones, so that the defaults belonging
  // to a seed stay as they are.
  fill(c.pano_password, "Sbx-" + RandomText(seed, 101, 16, kAlphanumeric));
  fill(c.pano_key, "LUFRPT1" + RandomText(seed, 102, 73, kBase64) + "==");
  fill(c.crm_client_id, "KestrelSync");
  fill(c.crm_user, "integration@kestrel-demo.example");
  fill(c.crm_password, "Sbx-" + RandomText(seed, 103, 16, kAlphanumeric));
  fill(c.crm_token, RandomText(seed, 104, 25, kAlphanumeric));
  // The first 15 characters of kOrgId become the start of the session id, so a change to that
  // constant changes this default too.
  fill(c.crm_session, std::string(kOrgId).substr(0, 15) + "!AR8AQ" +
                          RandomText(seed, 105, 96, std::string(kAlphanumeric) + "._"));
  fill(c.webhook_secret, RandomText(seed, 106, 32, "0123456789abcdef"));
  fill(c.crm_client_secret, RandomText(seed, 107, 64, "0123456789ABCDEF"));
  // Cuts 32 hex digits into groups of 8, 4, 4, 4 and 12, the usual written form of a GUID. The
  // digits are random throughout, with no version or variant bits set.
  auto guid = [seed](uint64_t salt) {
    const std::string hex = RandomText(seed, salt, 32, "0123456789abcdef");
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
  };
  fill(c.teams_tenant, guid(108));
  fill(c.teams_client_id, guid(109));
  fill(c.teams_client_secret, RandomText(seed, 110, 3, kAlphanumeric) + "8Q~" +
                                  RandomText(seed, 111, 36, std::string(kAlphanumeric) + "_.-~"));
  fill(c.teams_token, "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9." +
                          RandomText(seed, 112, 120, std::string(kAlphanumeric) + "-_"));
}

// One raw string literal, so nothing in it is computed: the defaults in parentheses, such as 25
// for --fleet and 2000 for --page-size, repeat the initialisers in the header by hand, and the
// limits and fault kinds repeat the checks above. Change them together. A closing parenthesis
// directly followed by a double quote would end the literal early.
std::string UsageText() {
  return R"(kestrelsync-sandbox: loopback HTTPS stand-ins of the management server, the CRM org
and the chat webhook, for the demo, the end-to-end tests and the benchmarks.

usage: kestrelsync-sandbox [serve] [options]
       kestrelsync-sandbox show WHAT --control URL    (WHAT: records, history, report,
                                                         requests, state, settings)

What the stand-ins hold
  --fleet N             firewalls on the management server (25)
  --known K             of them already in the CRM, the first K (10, or the whole fleet
                        when it is smaller)
  --page-size N         records per page of a CRM query (2000)
  --session-requests N  a CRM session expires after serving N requests: every later
                        one is refused with 401 INVALID_SESSION_ID until a new login
  --seed S              seed of the generated fleet and credentials (1)
  --duplicates N        list the first N firewalls twice in both lists (the later entry differs)
  --devices-only N      N more firewalls in the device list only
  --licences-only N     N more firewalls in the licence list only
  --bad-slot-count      one device entry whose slot-count is not a number
  --without-serial N    the last N firewalls of the fleet listed without a serial number
                        (in both lists; none of them known)
  --last-serial TEXT    the fleet's last firewall listed with that serial number (in both
                        lists), which may hold any character, a line feed included
  --orphans N           N more records in the CRM whose firewall is gone (serials
                        the management server does not list), after the known ones
  --orphans-without-serial N
                        N more records in the CRM without a serial number
  --duplicate-records N the first N known firewalls have a second CRM record with the
                        same serial (left by an earlier double run)
  --refuse-writes LIST  firewall numbers (0-based, comma-separated, as in the state's
                        fleet) whose record the org refuses to create or update, as a
                        validation rule would: alone (400) or within a collection call
  --api-limit N         the org's daily API request limit; every REST answer of the
                        CRM then carries Sforce-Limit-Info: api-usage=USED/N
  --retry-after S       answers with status 429 or 503 carry Retry-After: S
  --webhook-kind KIND   connector (answers 200 "1") or workflow (answers 202); the
                        stand-in accepts both, this chooses the URL given to the job
  --login soap|oauth|jwt
                        the CRM login the job's settings choose: soap (user, password
                        and security token; the default), oauth (client credentials) or
                        jwt (JWT bearer: the sandbox makes an RSA key pair, checks the
                        assertions with its public half and writes the private key file
                        the settings name); the org answers all three
  --api-version V       write SALESFORCE_API_VERSION=V into the settings
  --known-current       the known firewalls' records hold what a run would write now
                        (else an older software version and dates)
  --expiring D,D,...[+] firewall n's support licence expires D days from today (negative:
                        expired), every other licence in 500 days; a trailing + repeats
                        the last D for the rest of the fleet
  --jwt-audience URL    the org takes JWT assertions for this audience only (default: its
                        own origin), as an External Client App on a My Domain does
  --ha STATE[,STATE]    the management server's high-availability state: disabled (the
                        default), active, passive, suspended, non-functional,
                        primary-active, secondary-passive...; two states serve a pair
                        (two servers of the same fleet, both named in PANORAMA_HOST)
  --teams-tenant        the webhook takes only posts carrying a bearer token of its
                        tenant, issued by an identity platform token endpoint on the
                        webhook's port (the settings name it in AZURE_AUTHORITY_HOST)

Credentials (defaults derived from the seed)
  --pano-user U  --pano-password P  --pano-key K (the API key issued)
  --crm-client-id C  --crm-user U  --crm-password P  --crm-token T
  --crm-session S (the session id issued, also as OAuth access token)
  --crm-client-secret S (the connected app's secret)  --webhook-secret W
  --teams-tenant-id T  --teams-client-id C  --teams-client-secret S
  --teams-token K (the access token the identity platform issues)

Faults: --fault TARGET[@N]:KIND[=ARG], repeatable; @N hits only the N-th request
  TARGET  pano, pano.keygen, pano.ha, pano.devices, pano.licenses,
          crm, crm.login, crm.token, crm.query, crm.create, crm.update,
          crm.collection (.create, .update: many records per call), webhook,
          webhook.token (the identity platform's token endpoint)
  KIND    refuse            refuse the credentials, session or key
          status=CODE       that status with the service's own error body
          reply=CODE:TEXT   that status with TEXT as the body
          malformed         a truncated document
          encoding          a document in a wrong character encoding
          drop              close the connection halfway through the answer
          stall[=SECONDS]   send nothing for that long (default: until stopped)
          latency=MS        wait before every answer
          body=PATH         answer with the bytes of a file
          huge=MB           the real answer padded to that many megabytes with an element
                            (XML) or member (JSON) the client ignores, sent as it is made
          deep=N            N nested elements (XML) or arrays (JSON) inside the answer's
                            first record (entry, key or result; a query's first record)
          wide=MB           that record widened by that many megabytes: empty elements
                            (XML) or one long member (JSON)
          endless           that record widened without end: the answer never ends
          tag=MB            (pano, crm.login) one start tag of that many megabytes of
                            attributes inside the answer's first record
          entries=N         (pano.devices, pano.licenses) N more entries of about 100 bytes
                            at the head of the list, each with a serial of its own
          trickle[=MS]      the answer one byte at a time, a byte every MS (500)
          pages[=N]         query pages without end: each not done, with N new records
                            (1) and a new next-batch URL, totalSize one billion
          redirect          redirect the request to itself (307), endlessly
          cert=WHICH        the service's certificate: untrusted (another CA), wrong-host
                            (for another name) or expired; whole services only
          lost              carry the request out, then close the connection without
                            sending any byte of the answer
          hold              keep the request waiting until GET /release on the control
                            port (or until stopped), then answer it
          locked            (crm writes) refused with 400 UNABLE_TO_LOCK_ROW, nothing
                            written
          http-instance     (crm.login, crm.token) a successful login whose answer names
                            the instance with an http:// URL

Output
  --env-file PATH       write the job's settings there, as a .env file
  --print-env           print them as shell lines (export K='v') before the ready line
  --state-file PATH     write what the stand-ins hold, as JSON, when stopped
  --ca-file PATH        write the CA certificate there (default: a scratch folder)
  --listen ADDRESS      address to serve on (127.0.0.1)
  --webhook-http        serve the webhook over plain http (for proxy tests)
  --verbose             one line per request on standard error
  --log-exchanges       keep every request whole in the request log: target as sent,
                        headers and body, secrets included (for the benchmarks' replay)

Once every stand-in listens, a line "ready control=http://ADDRESS:PORT" is printed on
standard output; GET /state and /settings there give what the stand-ins hold and the
job's settings as JSON; GET /release lets held requests go. SIGTERM or SIGINT stops the sandbox.
)";
}

}  // namespace kestrelsync::sandbox
