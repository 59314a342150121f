// Whole runs of the job against the faults the sandbox injects: connections
// dropped mid-answer, stalled peers, certificates that must be refused,
// redirect loops, answers malformed, wrongly encoded or enormous. For each:
// the exit status, every line on both streams, what the CRM holds afterwards
// (nothing lost, nothing duplicated, no stored value cleared), and no secret on
// either stream.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

// Recognisable values for every secret the job handles.
const char* const kCanaries[] = {"FaultCanaryPanoPass",   "FaultCanaryPanoKey",
                                 "FaultCanaryCrmPass",    "FaultCanaryCrmToken",
                                 "FaultCanaryCrmSession", "faultcanarywebhook"};

// These texts are matched against output that has passed through Normalized, so the hosts stand as
// <pano>, <crm> and <webhook>. The *** is part of what the job itself prints: the path of the
// webhook URL must not appear in its lines.
const std::string kPanoPost = "POST \"https://<pano>/api/\": ";
const std::string kWebhookPost = "POST \"https://<webhook>/***\": ";
const std::string kLoginPost = "POST \"https://<crm>/services/Soap/u/54.0\": ";
// Rows that lose the creation answers expect this prefix twice, once for each firewall the CRM
// does not know: a fleet of 5 with 3 known leaves 2.
const std::string kCreatePost =
    "POST \"https://<crm>/services/data/v54.0/sobjects/PaloAlto_Firewall__c/\": ";
// N stands for the figure Normalized replaces. The dropped licence and device lists end in
// "outstanding read data remaining", which carries no figure, so their rows spell that text out
// instead.
const std::string kDropped = "transfer closed with N bytes remaining to read";
// The 2 seconds are the value of KESTRELSYNC_STALL_SECONDS that the stalled rows set through
// `stall`; the two must change together.
const std::string kStalled =
    "Operation too slow. Less than 1 bytes/sec transferred the last 2 seconds";
const std::string kRedirects = "stopped after 10 redirects";
const std::string kUntrusted = "SSL certificate problem: unable to get local issuer certificate";
// The address stays in the expected text because WithHostsNamed replaces only the exact host
// strings found in the settings. This holds as long as none of those is the bare address.
const std::string kWrongHost =
    "SSL: no alternative certificate subject name matches target host name '127.0.0.1'";
const std::string kExpired = "SSL certificate problem: certificate has expired";
const std::string kLatin1 =
    "XML document refused: it declares the encoding \"ISO-8859-1\", only UTF-8 is read";

// The line that ends a run when one of the two lists could not be read. A failed list counts as 0,
// so a failed device list in a fleet of five gives "5 licences & 0 summaries".
Lines_ SizesDiffer(int licences, int summaries) {
  return {"[FTAL] exited because number of licence and summaries differ (" +
          std::to_string(licences) + " licences & " + std::to_string(summaries) + " summaries)"};
}

// A field that holds nothing: null or the empty text.
bool IsBlank(const nlohmann::json& value) {
  // The type is tested first because get_ref to a string throws on a value of another type. A
  // number, false or an empty array counts as holding something.
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// What the CRM holds after the run.
enum class Crm {
  kUntouched,  // exactly what it held before: no request wrote anything
  kSynced,     // every firewall once: the known ones updated, the others created
};

// One row of the table, filled by position: the order of the fields is the order of the values in
// each row, so a new field goes at the end or every row has to change.
struct Case {
  // All rows run inside one TEST, so this name, printed with the assertions, is what tells which
  // row failed.
  std::string name;
  // Added after the options common to all rows, which fix the fleet, the known records and the
  // secrets.
  std::vector<std::string> args;  // sandbox options
  Env env;                        // settings added to the sandbox's
  // 0 does not mean that nothing went wrong: when the creation answers are lost the job still
  // exits with 0, and its closing lines count two errors.
  int exit_status;
  Lines_ out;  // after the common start lines; hosts as <pano>, <crm>, <webhook>
  // Compared whole, with no common lines put in front: an empty list means that standard error
  // must stay empty.
  Lines_ err;
  Crm crm;
};

// Builds the table in three groups: ordinary faults, hostile answers, then answers padded to
// either side of a limit. The expected figures rest on the options the TEST passes, five firewalls
// of which three are known, so changing those means changing the rows.
std::vector<Case> Cases() {
  // Keeps the rows with a silent or trickling peer short. The limits named in kStalled and `slow`
  // are the ones expected with this value.
  const Env stall = {{"KESTRELSYNC_STALL_SECONDS", "2"}};
  // Standard error of a run that got past the login and met no further trouble with the CRM's
  // transport. Rows that fail at the key request expect an empty list instead, since the CRM has
  // not been reached.
  const Lines_ logged_in = {kLogin};
  // Used where the GET of the index itself fails: dropped, redirected or over its size limit. When
  // the page arrives but cannot be used (truncated, wrongly encoded, nested too deep, too many
  // batches), the client prints nothing more and the rows expect `logged_in`.
  const Lines_ index_failed = {kLogin, "[crm] HTTP GET request failed: " + kIndexUrl};
  // Turns "pano.keygen:drop" into the two arguments "--fault" and "pano.keygen:drop".
  auto fault = [](const std::string& f) { return std::vector<std::string>{"--fault", f}; };
  // The error is quoted inside the job's own French sentence. Normalized relies on the "' pendant"
  // that follows it to find where a quoted piece of the answer ends.
  auto index_fatal = [&](const std::string& error) {
    return Lines_{"[FTAL] Erreur '" + error + "' pendant la requete : " + kIndexQuery};
  };
  // A list that cannot be read is reported but does not end the run at once; the comparison of
  // sizes does, before any record is written. For example list_failed(e, 0, 5) gives the two start
  // lines, "[ERRO] " with e, then the fatal line with 0 licences and 5 summaries.
  auto list_failed = [&](const std::string& error, int licences, int summaries) {
    return Join({{kSoapWarning, kInitDone, "[ERRO] " + error}, SizesDiffer(licences, summaries)});
  };
  // How far the run gets decides what a row expects. A failed key request leaves standard error
  // empty, a failed login gives kLoginRefused, a failed index query comes before kInitDone and a
  // failed list after it. In this group only faults on creation, update or the report expect
  // Crm::kSynced, because the writes have reached the CRM by then.
  std::vector<Case> cases = {
      // A connection dropped halfway through an answer, by each service.
      {"key answer dropped",
       fault("pano.keygen:drop"),
       {},
       1,
       {"[FTAL] " + kPanoPost + kDropped},
       {},
       Crm::kUntouched},
      {"licence list dropped",
       fault("pano.licenses:drop"),
       {},
       1,
       list_failed(kPanoPost + "transfer closed with outstanding read data remaining", 0, 5),
       logged_in,
       Crm::kUntouched},
      {"device list dropped",
       fault("pano.devices:drop"),
       {},
       1,
       list_failed(kPanoPost + "transfer closed with outstanding read data remaining", 5, 0),
       logged_in,
       Crm::kUntouched},
      {"login answer dropped",
       fault("crm.login:drop"),
       {},
       1,
       {kLoginRefused},
       {"[crm] error occurred reading response data, " + kLoginPost + kDropped,
        "[crm] error occurred parsing login response, XML syntax error on line 1, column N: "
        "unclosed token"},
       Crm::kUntouched},
      {"query answer dropped",
       fault("crm.query:drop"),
       {},
       1,
       index_fatal("GET \"" + kIndexUrl + "\": " + kDropped),
       index_failed,
       Crm::kUntouched},
      // The CRM made the records, the job cannot know it: two errors, and the
      // next run finds them in the index.
      {"creation answers dropped",
       fault("crm.create:drop"),
       {},
       0,
       Join({{kSoapWarning, kInitDone, "[ERRO] failed pushing '<serial>' into salesforce",
              "[ERRO] failed pushing '<serial>' into salesforce"},
             Closing(2, 5)}),
       {kLogin, "[crm] failed to process http request, " + kCreatePost + kDropped,
        "[crm] failed to process http request, " + kCreatePost + kDropped},
       Crm::kSynced},
      // An update is answered 204 without a body: there is nothing to cut.
      {"update answers dropped",
       fault("crm.update:drop"),
       {},
       0,
       Join({{kSoapWarning, kInitDone}, Closing(0, 5)}),
       logged_in,
       Crm::kSynced},
      {"report answer dropped",
       fault("webhook:drop"),
       {},
       0,
       Join({{kSoapWarning, kInitDone,
              "[ERRO] failed sending report to url 'https://<webhook>/***' :",
              "{kestrelsync 5 3 2 0 <dates>}"},
             Closing(0, 5)}),
       logged_in,
       Crm::kSynced},

      // A peer that answers nothing: given up after the stall limit.
      {"key request stalled",
       fault("pano.keygen:stall"),
       stall,
       1,
       {"[FTAL] " + kPanoPost + kStalled},
       {},
       Crm::kUntouched},
      {"device list stalled", fault("pano.devices:stall"), stall, 1,
       list_failed(kPanoPost + kStalled, 5, 0), logged_in, Crm::kUntouched},

      // Certificates that must be refused, before any secret is sent.
      {"management server, untrusted CA",
       fault("pano:cert=untrusted"),
       {},
       1,
       {"[FTAL] " + kPanoPost + kUntrusted},
       {},
       Crm::kUntouched},
      {"management server, wrong host",
       fault("pano:cert=wrong-host"),
       {},
       1,
       {"[FTAL] " + kPanoPost + kWrongHost},
       {},
       Crm::kUntouched},
      {"management server, expired",
       fault("pano:cert=expired"),
       {},
       1,
       {"[FTAL] " + kPanoPost + kExpired},
       {},
       Crm::kUntouched},
      {"CRM, untrusted CA",
       fault("crm:cert=untrusted"),
       {},
       1,
       {kLoginRefused},
       {"[crm] error occurred submitting request, " + kLoginPost + kUntrusted},
       Crm::kUntouched},
      {"CRM, wrong host",
       fault("crm:cert=wrong-host"),
       {},
       1,
       {kLoginRefused},
       {"[crm] error occurred submitting request, " + kLoginPost + kWrongHost},
       Crm::kUntouched},
      {"CRM, expired",
       fault("crm:cert=expired"),
       {},
       1,
       {kLoginRefused},
       {"[crm] error occurred submitting request, " + kLoginPost + kExpired},
       Crm::kUntouched},
      // The webhook is reached last: the records are written by then.
      {"webhook, untrusted CA",
       fault("webhook:cert=untrusted"),
       {},
       1,
       {kSoapWarning, kInitDone, "[FTAL] " + kWebhookPost + kUntrusted},
       logged_in,
       Crm::kSynced},
      {"webhook, wrong host",
       fault("webhook:cert=wrong-host"),
       {},
       1,
       {kSoapWarning, kInitDone, "[FTAL] " + kWebhookPost + kWrongHost},
       logged_in,
       Crm::kSynced},
      {"webhook, expired",
       fault("webhook:cert=expired"),
       {},
       1,
       {kSoapWarning, kInitDone, "[FTAL] " + kWebhookPost + kExpired},
       logged_in,
       Crm::kSynced},

      // Redirect loops.
      {"key request redirected forever",
       fault("pano.keygen:redirect"),
       {},
       1,
       {"[FTAL] " + kPanoPost + kRedirects},
       {},
       Crm::kUntouched},
      {"login redirected forever",
       fault("crm.login:redirect"),
       {},
       1,
       {kLoginRefused},
       {"[crm] error occurred submitting request, " + kLoginPost + kRedirects},
       Crm::kUntouched},
      {"index query redirected forever",
       fault("crm.query:redirect"),
       {},
       1,
       index_fatal("GET \"" + kIndexUrl + "\": " + kRedirects),
       index_failed,
       Crm::kUntouched},
      {"report redirected forever",
       fault("webhook:redirect"),
       {},
       1,
       {kSoapWarning, kInitDone, "[FTAL] " + kWebhookPost + kRedirects},
       logged_in,
       Crm::kSynced},

      // Answers cut short inside the document, or in another encoding.
      {"key answer truncated",
       fault("pano.keygen:malformed"),
       {},
       1,
       {"[FTAL] XML syntax error on line 1, column N: unclosed token"},
       {},
       Crm::kUntouched},
      {"key answer in Latin-1",
       fault("pano.keygen:encoding"),
       {},
       1,
       {"[FTAL] " + kLatin1},
       {},
       Crm::kUntouched},
      {"device list truncated",
       fault("pano.devices:malformed"),
       {},
       1,
       list_failed("XML syntax error on line 5, column N: no element found", 5, 0),
       logged_in,
       Crm::kUntouched},
      {"device list in Latin-1",
       fault("pano.devices:encoding"),
       {},
       1,
       list_failed(kLatin1, 5, 0),
       logged_in,
       Crm::kUntouched},
      {"licence list truncated",
       fault("pano.licenses:malformed"),
       {},
       1,
       list_failed("XML syntax error on line 5, column N: no element found", 0, 5),
       logged_in,
       Crm::kUntouched},
      {"licence list in Latin-1",
       fault("pano.licenses:encoding"),
       {},
       1,
       list_failed(kLatin1, 0, 5),
       logged_in,
       Crm::kUntouched},
      {"login answer truncated",
       fault("crm.login:malformed"),
       {},
       1,
       {kLoginRefused},
       {"[crm] error occurred parsing login response, XML syntax error on line 1, column N: "
        "unclosed token"},
       Crm::kUntouched},
      {"login answer in Latin-1",
       fault("crm.login:encoding"),
       {},
       1,
       {kLoginRefused},
       {"[crm] error occurred parsing login response, " + kLatin1},
       Crm::kUntouched},
      {"query answer truncated",
       fault("crm.query:malformed"),
       {},
       1,
       index_fatal("parse error at line 1, column N: syntax error while parsing value - "
                   "unexpected end of input; expected '[', '{', or a literal"),
       logged_in,
       Crm::kUntouched},
      {"query answer in Latin-1",
       fault("crm.query:encoding"),
       {},
       1,
       index_fatal("parse error at line 1, column N: syntax error while parsing value - invalid "
                   "string: ill-formed UTF-8 byte; last read: <text>"),
       logged_in,
       Crm::kUntouched},
  };

  // Hostile answers: nested without end, records wide or endless, bodies that
  // never end or trickle, query pages that never end. Each passes one limit:
  // refused with a line naming it, then the run goes on as for any unreadable
  // answer of that kind, and it ends by itself.
  const std::string deeper = "XML document refused: elements nested deeper than 64 levels";
  // 1048576 bytes is 1 MiB, so the 4 MB entry passes it, and an endless entry does sooner or
  // later. The limit applies to one element, not to the whole list: the lists padded with 100 MB
  // are still accepted.
  const std::string wider = "XML document refused: a <entry> element larger than 1048576 bytes";
  // Different from kStalled: a peer that trickles does send something, so it is judged by its rate
  // over a window. 16 bytes/sec over 4 seconds asks for 64 bytes in that time.
  const std::string slow = "the transfer was slower than 16 bytes/sec over 4 seconds";
  // 2097152 bytes is 2 MiB. Passing it gives two lines on standard error, not one: the read fails
  // first, then what was kept is parsed all the same and fails as well.
  const std::string login_limit = "the login answer passed its limit of 2097152 bytes";
  // Covers a single piece of markup that never closes within the limit, where no element has been
  // opened yet whose size could be measured.
  const std::string long_tag =
      "XML document refused: a start tag or other markup longer than 1048576 bytes";
  // The id sits in a CDATA section, so masking that looks only for plain text between the tags
  // would let it through. The expected line shows the whole section replaced by ***. The id must
  // stay equal to the --crm-session canary, or the search for canaries at the end of the test
  // would not notice a leak here.
  const std::string session_in_cdata =
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soapenv:Body><loginResponse><result><sessionId><![CDATA[FaultCanaryCrmSession]]>"
      "</sessionId></result></loginResponse></soapenv:Body></soapenv:Envelope>";
  // Longer than what the job prints of a refused answer: its row expects the first 4096
  // characters, then a note giving the full 10000 bytes.
  const std::string long_error(10'000, 'e');
  // Endless answers end only if a limit of the job stops them. Otherwise RunJob kills the job
  // after five minutes and reports -1, which no row expects. The "totalSize of 3" in the row on
  // query pages comes from the three known records, so it follows the --known option.
  std::vector<Case> hostile = {
      {"key answer nested 100,000 deep",
       fault("pano.keygen:deep=100000"),
       {},
       1,
       {"[FTAL] " + deeper},
       {},
       Crm::kUntouched},
      {"key answer with an endless key",
       fault("pano.keygen:endless"),
       {},
       1,
       {"[FTAL] XML document refused: a <key> element larger than 1048576 bytes"},
       {},
       Crm::kUntouched},
      {"key answer trickling",
       fault("pano.keygen:trickle"),
       stall,
       1,
       {"[FTAL] " + kPanoPost + slow},
       {},
       Crm::kUntouched},
      {"device list nested 100,000 deep",
       fault("pano.devices:deep=100000"),
       {},
       1,
       list_failed(deeper, 5, 0),
       logged_in,
       Crm::kUntouched},
      {"device list with a 4 MB entry",
       fault("pano.devices:wide=4"),
       {},
       1,
       list_failed(wider, 5, 0),
       logged_in,
       Crm::kUntouched},
      {"device list with an endless entry",
       fault("pano.devices:endless"),
       {},
       1,
       list_failed(wider, 5, 0),
       logged_in,
       Crm::kUntouched},
      {"licence list with an endless entry",
       fault("pano.licenses:endless"),
       {},
       1,
       list_failed(wider, 0, 5),
       logged_in,
       Crm::kUntouched},
      {"device list with a 4 MB start tag",
       fault("pano.devices:tag=4"),
       {},
       1,
       list_failed(long_tag, 5, 0),
       logged_in,
       Crm::kUntouched},
      // Every entry read is kept until the run ends: a list longer than the
      // limit is refused whole.
      {"device list of 50,005 entries",
       fault("pano.devices:entries=50000"),
       {},
       1,
       list_failed("device list refused: more than 50000 entries, the limit", 5, 0),
       logged_in,
       Crm::kUntouched},
      {"licence list of 50,005 entries",
       fault("pano.licenses:entries=50000"),
       {},
       1,
       list_failed("licence list refused: more than 50000 entries, the limit", 0, 5),
       logged_in,
       Crm::kUntouched},
      {"device list trickling", fault("pano.devices:trickle"), stall, 1,
       list_failed(kPanoPost + slow, 5, 0), logged_in, Crm::kUntouched},
      {"login answer nested 100,000 deep",
       fault("crm.login:deep=100000"),
       {},
       1,
       {kLoginRefused},
       {"[crm] error occurred parsing login response, " + deeper},
       Crm::kUntouched},
      {"login answer with a 4 MB start tag",
       fault("crm.login:tag=4"),
       {},
       1,
       {kLoginRefused},
       {"[crm] error occurred reading response data, " + kLoginPost + login_limit,
        "[crm] error occurred parsing login response, " + long_tag},
       Crm::kUntouched},
      {"login refused with a session id in CDATA",
       fault("crm.login:reply=500:" + session_in_cdata),
       {},
       1,
       {kLoginRefused},
       {"[crm] request failed, 500",
        "[crm] Failed resp.body:  <soapenv:Envelope "
        "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
        "<loginResponse><result><sessionId>***</sessionId></result></loginResponse>"
        "</soapenv:Body></soapenv:Envelope>"},
       Crm::kUntouched},
      {"query answer nested 20,000 deep",
       fault("crm.query:deep=20000"),
       {},
       1,
       index_fatal("JSON nested deeper than 64 levels"),
       logged_in,
       Crm::kUntouched},
      {"query answer without end",
       fault("crm.query:endless"),
       {},
       1,
       index_fatal("GET \"" + kIndexUrl + "\": the query page passed its limit of 4194304 bytes"),
       index_failed,
       Crm::kUntouched},
      {"query pages without end",
       fault("crm.query:pages"),
       {},
       1,
       index_fatal("query answer is not done after 100 batches, the limit"),
       logged_in,
       Crm::kUntouched},
      {"query pages past their totalSize",
       {"--fault", "crm.query@2:pages=3", "--page-size", "2"},
       {},
       1,
       index_fatal("query answer holds more records than its totalSize of 3"),
       logged_in,
       Crm::kUntouched},
      // The CRM made the records; the job cannot read that it did.
      {"creation answers nested 20,000 deep",
       fault("crm.create:deep=20000"),
       {},
       0,
       Join({{kSoapWarning, kInitDone, "[ERRO] failed pushing '<serial>' into salesforce",
              "[ERRO] failed pushing '<serial>' into salesforce"},
             Closing(2, 5)}),
       {kLogin, "[crm] failed to process response data, JSON nested deeper than 64 levels",
        "[crm] failed to parse response, JSON nested deeper than 64 levels",
        "[crm] failed to process response data, JSON nested deeper than 64 levels",
        "[crm] failed to parse response, JSON nested deeper than 64 levels"},
       Crm::kSynced},
      {"creation answers without end",
       fault("crm.create:endless"),
       {},
       0,
       Join({{kSoapWarning, kInitDone, "[ERRO] failed pushing '<serial>' into salesforce",
              "[ERRO] failed pushing '<serial>' into salesforce"},
             Closing(2, 5)}),
       {kLogin,
        "[crm] failed to process http request, " + kCreatePost +
            "the creation answer passed its limit of 1048576 bytes",
        "[crm] failed to process http request, " + kCreatePost +
            "the creation answer passed its limit of 1048576 bytes"},
       Crm::kSynced},
      {"report answer without end",
       fault("webhook:endless"),
       {},
       0,
       Join({{kSoapWarning, kInitDone,
              "[ERRO] failed sending report to url 'https://<webhook>/***' :",
              "{kestrelsync 5 3 2 0 <dates>}"},
             Closing(0, 5)}),
       logged_in,
       Crm::kSynced},
      // The expected refusal line is written in two pieces.
      // NOLINTBEGIN(bugprone-suspicious-missing-comma)
      {"report refused with a long body",
       fault("webhook:reply=500:" + long_error),
       {},
       0,
       Join({{kSoapWarning, kInitDone,
              "[ERRO] Erreur pour la requete POST vers 'https://<webhook>/***' code de retour "
              "HTTP : 500",
              "", "[ERRO] " + long_error.substr(0, 4096) + " ... (cut: 10000 bytes in all)",
              "[ERRO] failed sending report to url 'https://<webhook>/***' :",
              "{kestrelsync 5 3 2 0 <dates>}"},
             Closing(0, 5)}),
       logged_in,
       Crm::kSynced},
      // NOLINTEND(bugprone-suspicious-missing-comma)
      // The whole run's time limit, whatever the servers do.
      {"device list stalled past the run's time limit",
       fault("pano.devices:stall"),
       {{"KESTRELSYNC_TIMEOUT_SECONDS", "2"}},
       1,
       {kSoapWarning, kInitDone,
        "[ERRO] POST \"https://<pano>/api/\": abandoned: the run is stopping",
        "[FTAL] run stopped: it did not end within its time limit of 2 seconds "
        "(KESTRELSYNC_TIMEOUT_SECONDS)"},
       logged_in,
       Crm::kUntouched},
  };
  // The rows are copied with their strings, so nothing in the returned table refers to the locals
  // of this function.
  cases.insert(cases.end(), hostile.begin(), hostile.end());
  // Answers padded with what their readers ignore. The management server's
  // are read as a stream: at 100 MB the run is a clean one. The CRM's are held
  // whole: padded up to their limits (a login answer of 2 MiB, a query page of
  // 4 MiB) the run is a clean one, past them the answer is refused.
  for (const auto& [target, megabytes] :
       std::vector<std::pair<std::string, std::string>>{{"pano.keygen", "100"},
                                                        {"pano.devices", "100"},
                                                        {"pano.licenses", "100"},
                                                        {"crm.login", "1"},
                                                        {"crm.query", "3"}}) {
    // The pair "crm.query" and "3" gives the name "crm.query answer of 3 MB" and the option
    // "crm.query:huge=3". The expected output is that of a run without any fault: no error, five
    // items.
    cases.push_back({std::string(target).append(" answer of ").append(megabytes).append(" MB"),
                     fault(std::string(target).append(":huge=").append(megabytes)),
                     {},
                     0,
                     Join({{kSoapWarning, kInitDone}, Closing(0, 5)}),
                     logged_in,
                     Crm::kSynced});
  }
  // The other side of the limit: 1 MB of padding is accepted above, 2 MB is not. The parser's
  // complaint follows because the part kept holds no complete document.
  cases.push_back({"crm.login answer past its limit",
                   fault("crm.login:huge=2"),
                   {},
                   1,
                   {kLoginRefused},
                   {"[crm] error occurred reading response data, " + kLoginPost + login_limit,
                    "[crm] error occurred parsing login response, XML syntax error on line 1, "
                    "column N: no element found"},
                   Crm::kUntouched});
  // Unlike the login, a query page over its limit is not parsed afterwards: the GET counts as
  // failed, and the same text appears in the client's line and in the fatal one. 3 MB passes
  // above, 4 MB does not.
  cases.push_back(
      {"crm.query answer past its limit",
       fault("crm.query:huge=4"),
       {},
       1,
       index_fatal("GET \"" + kIndexUrl + "\": the query page passed its limit of 4194304 bytes"),
       index_failed,
       Crm::kUntouched});
  return cases;
}

// The lines of an output with the loopback hosts named, and the figures that
// depend on the exact shape of an answer (byte counts, columns) or on the run
// (serials, dates) replaced.
Lines_ Normalized(const std::string& output, const Env& settings) {
  // "transfer closed with 118 bytes remaining to read" becomes "transfer closed with N bytes
  // remaining to read".
  static const std::regex kBytes(R"(with \d+ bytes remaining)");
  static const std::regex kColumn(R"(, column \d+:)");
  // With the serial gone, the lines for the two new firewalls are identical, so the rows do not
  // depend on the order in which the job pushes them.
  static const std::regex kPushed(R"(failed pushing '[^']*')");
  // The first four figures are captured and put back, so "5 3 2 0" is still checked exactly; what
  // follows them up to the closing brace is dropped.
  static const std::regex kReport(R"(^\{kestrelsync (\d+ \d+ \d+ \d+) .*\}$)");
  // The match is greedy on purpose: the quoted text may itself contain quotes, and the match has
  // to run to the last "' pendant" of the line.
  static const std::regex kLastRead(R"(last read: .*' pendant)");
  Lines_ lines;
  for (std::string line : WithHostsNamed(output, settings)) {
    line = std::regex_replace(line, kBytes, "with N bytes remaining");
    line = std::regex_replace(line, kColumn, ", column N:");
    line = std::regex_replace(line, kPushed, "failed pushing '<serial>'");
    line = std::regex_replace(line, kReport, "{kestrelsync $1 <dates>}");
    // Only this error quotes unreadable bytes of the answer. Any other message that has a "last
    // read" part keeps it and is compared with it.
    if (line.find("ill-formed UTF-8") != std::string::npos) {
      line = std::regex_replace(line, kLastRead, "last read: <text>' pendant");
    }
    lines.push_back(line);
  }
  return lines;
}

std::map<std::string, nlohmann::json> ById(const nlohmann::json& records) {
  std::map<std::string, nlohmann::json> by_id;
  // A second record with the same Id would replace the first here, so this map cannot show
  // duplicates; CheckCrm looks for those by serial number in the list itself.
  for (const auto& record : records) by_id[record["Id"]] = record;
  return by_id;
}

// Nothing lost, nothing duplicated, no stored value cleared; then what the
// case says the CRM holds.
void CheckCrm(const Case& c, const nlohmann::json& before, const nlohmann::json& after,
              const nlohmann::json& fleet) {
  // Both arguments are the "crm" part of the sandbox's state, one taken before the run and one
  // after it.
  const auto old_records = ById(before["records"]);
  const auto new_records = ById(after["records"]);
  std::set<std::string> serials;
  for (const auto& record : after["records"]) {
    // A record without the field counts as having an empty serial, so two such records are
    // reported as duplicates too.
    const std::string serial = record["fields"].value("Numero_de_serie__c", "");
    EXPECT_TRUE(serials.insert(serial).second) << c.name << ": " << serial << " twice";
  }
  // Goes through the old records only: new ones are allowed here, and the switch below decides
  // whether there should be any.
  for (const auto& [id, old_record] : old_records) {
    auto it = new_records.find(id);
    // A fatal assertion, because `it` is dereferenced below. It leaves this function only; the
    // test goes on to search the output for secrets.
    ASSERT_NE(new_records.end(), it) << c.name << ": record " << id << " lost";
    for (const auto& [field, value] : old_record["fields"].items()) {
      // A field that has vanished reads as null, hence as blank, so removing a stored value counts
      // as clearing it. The reference binds to a temporary, whose life it extends to the end of
      // the loop body.
      const nlohmann::json& now = it->second["fields"].value(field, nlohmann::json());
      // A value may change, and a field that was blank may be filled or stay blank. Going from
      // something to nothing is the only failure.
      if (!IsBlank(value)) {
        EXPECT_FALSE(IsBlank(now)) << c.name << ": " << id << " " << field << " cleared";
      }
    }
  }
  switch (c.crm) {
    case Crm::kUntouched:
      // Equal records alone would not prove that nothing was written: an update with the same
      // values leaves them equal. The two counters after it catch that.
      EXPECT_EQ(before["records"], after["records"]) << c.name;
      EXPECT_EQ(0, after["created"]) << c.name;
      EXPECT_EQ(0, after["updated"]) << c.name;
      break;
    case Crm::kSynced: {
      std::set<std::string> fleet_serials;
      for (const auto& fw : fleet["firewalls"]) fleet_serials.insert(fw["serial"]);
      // Comparing the sets works both ways: a firewall missing from the CRM fails, and so does a
      // record whose serial is not in the fleet.
      EXPECT_EQ(fleet_serials, serials) << c.name;
      // Five firewalls less the three known ones leaves two to create; the three known ones are
      // updated once each.
      EXPECT_EQ(2, after["created"]) << c.name;
      EXPECT_EQ(3, after["updated"]) << c.name;
      break;
    }
  }
}

// Every row gets a sandbox of its own, so no record or fault carries over to the next. The checks
// on a row are not fatal to the loop: one that fails is reported and the remaining rows still run.
TEST(Faults, EachIsToldAndLeavesTheCrmWhole) {
  for (const Case& c : Cases()) {
    // Each secret is given one of the canaries, so finding any of them in the output shows which
    // secret leaked.
    std::vector<std::string> args = {
        "--fleet",         "5",          "--known",          "3",
        "--pano-password", kCanaries[0], "--pano-key",       kCanaries[1],
        "--crm-password",  kCanaries[2], "--crm-token",      kCanaries[3],
        "--crm-session",   kCanaries[4], "--webhook-secret", kCanaries[5]};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SandboxProcess sandbox(args);
    // Has to be read before the job starts: CheckCrm measures every loss and change against it.
    const nlohmann::json before = sandbox.State();
    Env env = WithOverrides(sandbox.settings(), kOneTry);
    // insert keeps an entry that is already there, so a row's setting takes effect only when
    // neither the sandbox nor kOneTry has set that name.
    env.insert(c.env.begin(), c.env.end());
    ScratchDir dir;
    const JobRun run = RunJob(dir.path(), env);
    // Asked while the sandbox still runs; its destructor stops it at the end of each turn of the
    // loop.
    const nlohmann::json after = sandbox.State();

    EXPECT_EQ(c.exit_status, run.exit_status) << c.name << "\n" << run.out << run.err;
    // The whole list is compared, so a line too many fails a row just as a missing one does.
    EXPECT_EQ(Join({{kNoEnvFile, kStart}, c.out}), Normalized(run.out, sandbox.settings()))
        << c.name;
    EXPECT_EQ(c.err, Normalized(run.err, sandbox.settings())) << c.name;
    CheckCrm(c, before["crm"], after["crm"], after["fleet"]);
    // Searches the raw output, not the normalized lines, since the replacements could remove the
    // very piece of text that holds a secret.
    for (const char* canary : kCanaries) {
      EXPECT_EQ(std::string::npos, run.out.find(canary)) << c.name << ": " << canary;
      EXPECT_EQ(std::string::npos, run.err.find(canary)) << c.name << ": " << canary;
    }
  }
}

}  // namespace
}  // namespace kestrelsync::e2e
