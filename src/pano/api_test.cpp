/*
 * Runs the API client against a loopback TLS server and compares what was sent, returned and
 * logged. PanStandIn records each post to /api/ and picks its answer from the decoded form fields;
 * a test sets those answers, makes a Server aimed at it, and calls GetTokenKey, requestPan or the
 * list readers. LoggedLines captures the log around the calls, so a test can tell an error that is
 * returned from one that is logged. Failure tests also check that neither password nor key shows
 * up.
 */
#include "pano/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/error_text_test.hpp"
#include "pano/devices.hpp"
#include "pano/licenses.hpp"
#include "pano/logged_lines_test.hpp"
#include "testkit/test_server.hpp"

namespace kestrelsync::pano {
namespace {

// One try per request: these tests read what a single answer gives.
const HttpOptions kOneTry{.retries = 0};

using kestrelsync::testing::ErrorText;
using kestrelsync::testing::ValueOr;
using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::LoggedLines;
using ::testing::Not;
using testkit::ScopedEnv;
using testkit::TestServer;
using Lines = std::vector<std::string>;

// Values that break a request unless they are encoded, and that must never
// appear in a log line.
constexpr char kUser[] = "ad&min @x";
// Holds the characters with a meaning of their own in a form body: "&", "+", "%", "=" and a space.
constexpr char kPassword[] = "p&ss w#rd+%=?";
constexpr char kKey[] = "LUFRPT1/k3y+Zz==";

// A space is written "+", so the password's own "+" has to become %2B to be told from it.
constexpr char kKeygenBody[] = "type=keygen&user=ad%26min+%40x&password=p%26ss+w%23rd%2B%25%3D%3F";
constexpr char kDevicesBody[] =
    "type=op&cmd=%3Cshow%3E%3Cdevices%3E%3Call%3E%3C%2Fall%3E%3C%2Fdevices%3E%3C%2Fshow%3E";
constexpr char kLicensesBody[] =
    "type=op&cmd=%3Crequest%3E%3Cbatch%3E%3Clicense%3E%3Cinfo%3E%3C%2Finfo%3E%3C%2Flicense%3E"
    "%3C%2Fbatch%3E%3C%2Frequest%3E";

// One request as the server saw it, the body still in its encoded form.
struct Received {
  std::string line;  // "POST /api/ application/x-www-form-urlencoded"
  std::string body;
  std::string key;  // the X-PAN-KEY header, "(none)" when absent
};

struct Answer {
  int status = 200;
  std::string body;
};

// The management server on loopback: records what it receives and answers
// each kind of request with the answer set for it.
class PanStandIn {
 public:
  // The handler runs on a server thread, hence the lock. Answers are plain public members that
  // tests set without it, so change them only while no request is under way.
  PanStandIn() {
    server_.http().Post("/api/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      received_.push_back(Received{
          req.method + " " + req.target + " " + req.get_header_value("Content-Type"), req.body,
          req.has_header("X-PAN-KEY") ? req.get_header_value("X-PAN-KEY") : "(none)"});
      // These values are already form-decoded, which is why they can be compared with the plain
      // command constants below.
      const std::string type = req.get_param_value("type");
      const std::string cmd = req.get_param_value("cmd");
      // A key request carries no command and is recognised by its type; a command that is neither
      // of the two lists gets `other`.
      const Answer& answer = type == "keygen"          ? keygen
                             : cmd == kDevicesCommand  ? devices
                             : cmd == kLicensesCommand ? licenses
                                                       : other;
      res.status = answer.status;
      res.set_content(answer.body, "application/xml; charset=UTF-8");
    });
    server_.Start();
  }

  // Each call builds a new HttpClient and with it a new connection, so a test that counts
  // connections must keep to one Server.
  Server MakeServer(std::string key = "") {
    return Server{
        .panoHost = server_.host(), .panoTokenKey = std::move(key), .http = HttpClient(kOneTry)};
  }

  // Returns a copy made under the lock, so the caller can walk it while the server goes on
  // recording.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  size_t connections() const { return server_.connections(); }

  // The spaces around "=" and the single quotes are legal XML that a plain text search for the
  // attribute would miss.
  Answer keygen{200,
                "<response status = 'success'><result><key>LUFRPT1/k3y+Zz==</key></result>"
                "</response>"};
  // The second device has no `connected` element and must read as not connected.
  Answer devices{200,
                 "<response status=\"success\"><result><devices>"
                 "<entry name=\"0011\"><serial>0011</serial><connected>yes</connected></entry>"
                 "<entry name=\"0022\"><serial>0022</serial></entry>"
                 "</devices></result></response>"};
  // The expiry date is month first: 4/5/2025 is expected back as 2025-04-05.
  Answer licenses{200,
                  "<response status=\"success\"><result><devices>"
                  "<entry><serial-no>0011</serial-no><licenses><entry name=\"Support\"><type>SUP"
                  "</type><expiry-date>4/5/2025</expiry-date></entry></licenses></entry>"
                  "<entry><serial-no>0022</serial-no></entry>"
                  "</devices></result></response>"};
  // Status 400 with a readable body, to show that a body is handed over whatever the status.
  Answer other{400, "<response status=\"error\"><msg>unknown command</msg></response>"};

 private:
  TestServer server_;
  // Needs server_ to exist first, so keep the order. The certificate is trusted only while this
  // object lives, which the transport failure test relies on.
  ScopedEnv trust_{"SSL_CERT_FILE", server_.ca_file()};
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

// Looks for the raw secrets and for fragments that remain recognisable after form encoding, where
// "/" in the key would become %2F.
void ExpectNoSecret(const Lines& lines) {
  for (const std::string& line : lines) {
    EXPECT_THAT(line, AllOf(Not(HasSubstr(kPassword)), Not(HasSubstr("p%26ss")),
                            Not(HasSubstr(kKey)), Not(HasSubstr("LUFRPT1"))));
  }
}

TEST(PanApi, SendsEncodedPostsOverOneConnection) {
  PanStandIn pano;
  Server server = pano.MakeServer();
  std::optional<LicenseTable> licences;
  std::optional<DeviceTable> devices;
  Lines logged = LoggedLines([&] {
    // The key must be stored before the list calls, since each command takes its header from
    // server.panoTokenKey.
    server.panoTokenKey = GetTokenKey(server, kUser, kPassword).value();
    licences = ValueOr(GetLicenseInfo(server));
    devices = ValueOr(GetDevicesSummary(server));
  });

  EXPECT_EQ(Lines{}, logged);
  EXPECT_EQ(kKey, server.panoTokenKey);
  ASSERT_TRUE(licences.has_value());
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ(2u, licences->size());
  EXPECT_EQ("2025-04-05", FormatDay(licences->at("0011").Details.at(0).ExpiryDate));
  EXPECT_EQ(2u, devices->size());
  EXPECT_TRUE(devices->at("0011").Connected);

  const std::vector<Received> received = pano.received();
  ASSERT_EQ(3u, received.size());
  for (const Received& r : received) {
    EXPECT_EQ("POST /api/ application/x-www-form-urlencoded", r.line);
  }
  // Requests are recorded in the order of the calls: key, licences, devices. The first goes out
  // before a key exists and so has no key header.
  EXPECT_EQ(kKeygenBody, received[0].body);
  EXPECT_EQ("(none)", received[0].key);
  EXPECT_EQ(kLicensesBody, received[1].body);
  EXPECT_EQ(kKey, received[1].key);
  EXPECT_EQ(kDevicesBody, received[2].body);
  EXPECT_EQ(kKey, received[2].key);
  // Sharing one connection requires that each answer was read to its end before the next request.
  EXPECT_EQ(1u, pano.connections());
}

// A key answer without a key is a refusal, told with the server's own
// message when it gives one; nothing is logged here, the caller decides.
TEST(PanApi, KeygenAnswerWithoutKeyIsARefusal) {
  PanStandIn pano;
  // `why` is the tail of the error after the fixed part. Two `line` elements are joined by a
  // space, and an empty result leaves nothing after the status. In the last case XML reads the CR
  // LF as one line feed, which becomes a space, so a message cannot start a log line of its own.
  struct Case {
    int status;
    std::string body;
    std::string why;
  } cases[] = {
      {403,
       "<response status=\"error\"><result><msg>Invalid credentials.</msg></result></response>",
       " (HTTP status 403): Invalid credentials."},
      {200,
       "<response status = 'error' code = '403'><msg><line>Invalid</line>\n<line>Credential"
       "</line></msg></response>",
       " (HTTP status 200): Invalid Credential"},
      {200, "<response status=\"success\"><result/></response>", " (HTTP status 200)"},
      {200, "<response status=\"error\"><result><msg>a\r\n[FTAL] b</msg></result></response>",
       " (HTTP status 200): a [FTAL] b"},
  };
  for (const Case& c : cases) {
    pano.keygen = {c.status, c.body};
    Server server = pano.MakeServer();
    std::optional<Result<std::string>> key;
    Lines logged = LoggedLines([&] { key.emplace(GetTokenKey(server, kUser, kPassword)); });
    ASSERT_FALSE(key->ok()) << c.body;
    EXPECT_EQ("POST \"https://" + server.panoHost + "/api/\": no API key in the answer" + c.why,
              key->error());
    EXPECT_EQ(Lines{}, logged);
  }
}

TEST(PanApi, RequestPanHandsOverAnyStatusBody) {
  PanStandIn pano;
  Server server = pano.MakeServer(kKey);
  std::string body;
  std::string error;
  Lines logged = LoggedLines([&] {
    // The sink returns true to ask for more; the 400 answer must arrive whole and without an
    // error.
    error = ErrorText(requestPan(server, "op", "<show><jobs/></show>", [&](std::string_view chunk) {
      body.append(chunk);
      return true;
    }));
  });
  EXPECT_EQ("", error);
  EXPECT_EQ(pano.other.body, body);
  EXPECT_EQ(Lines{}, logged);
  ASSERT_EQ(1u, pano.received().size());
  EXPECT_EQ("type=op&cmd=%3Cshow%3E%3Cjobs%2F%3E%3C%2Fshow%3E", pano.received()[0].body);
}

// The reader's complaint is logged, not the HTTP status. The cut-off licence answer is 10 + 8 + 9
// + 7 = 34 characters long, so its missing end is reported at column 35.
TEST(PanApi, FailedCommandsLogOneLineWithoutTheKey) {
  PanStandIn pano;
  pano.devices = {500, "<html><body>Internal error</body></html>"};
  pano.licenses = {200, "<response><result><devices><entry>"};
  Server server = pano.MakeServer(kKey);
  std::optional<LicenseTable> licences;
  std::optional<DeviceTable> devices;
  Lines logged = LoggedLines([&] {
    licences = ValueOr(GetLicenseInfo(server));
    devices = ValueOr(GetDevicesSummary(server));
  });
  EXPECT_FALSE(licences.has_value());
  EXPECT_FALSE(devices.has_value());
  EXPECT_EQ((Lines{"[ERRO] XML syntax error on line 1, column 35: no element found",
                   "[ERRO] XML document refused: root element <html>, expected <response>"}),
            logged);
}

TEST(PanApi, TransportFailuresLogTheErrorWithoutTheKey) {
  // Started without setting SSL_CERT_FILE, so the client has no reason to accept its certificate.
  TestServer untrusted;
  untrusted.Start();
  struct Case {
    std::string host;
    const char* why;
  } cases[] = {
      {untrusted.host(), "server certificate not trusted"},
      {"127.0.0.1:1", "nothing listening"},
  };
  for (const Case& c : cases) {
    Server server{.panoHost = c.host, .panoTokenKey = kKey, .http = HttpClient(kOneTry)};
    std::optional<DeviceTable> devices;
    Lines logged = LoggedLines([&] { devices = ValueOr(GetDevicesSummary(server)); });
    EXPECT_FALSE(devices.has_value()) << c.why;
    ASSERT_EQ(1u, logged.size()) << c.why;
    EXPECT_THAT(logged[0], HasSubstr("[ERRO] POST \"https://" + c.host + "/api/\": ")) << c.why;
    ExpectNoSecret(logged);
  }
}

// SendPanRequest refuses this key before anything is sent, so the server must have recorded no
// request.
TEST(PanApi, KeyWithALineBreakIsNotSent) {
  PanStandIn pano;
  Server server = pano.MakeServer("k\r\nX-Injected: 1");
  std::string error =
      ErrorText(requestPan(server, "op", "<show/>", [](std::string_view) { return true; }));
  EXPECT_EQ("POST \"https://" + server.panoHost +
                "/api/\": not sent, the API key holds a control character",
            error);
  EXPECT_EQ(0u, pano.received().size());
}

// GetTokenKey's failures are returned (the start-up makes them fatal), each
// with its cause and without the password.
std::string TokenKeyError(const std::string& host) {
  Server server{.panoHost = host, .panoTokenKey = "", .http = HttpClient(kOneTry)};
  Result<std::string> key = GetTokenKey(server, kUser, kPassword);
  return key.ok() ? "(a key)" : key.error();
}

TEST(PanApi, GetTokenKeyFailuresAreReturnedAndHideThePassword) {
  const auto no_secret = AllOf(Not(HasSubstr(kPassword)), Not(HasSubstr("p%26ss")));
  PanStandIn pano;
  const std::string host = pano.MakeServer().panoHost;
  // With an empty body the reader is given nothing, and the error comes from finishing the
  // document.
  pano.keygen = {200, ""};
  EXPECT_THAT(
      TokenKeyError(host),
      AllOf(HasSubstr("XML syntax error on line 1, column 1: no element found"), no_secret));
  // The first document is 50 characters long, so the second root starts at column 51. A key had
  // been read by then, yet the answer is refused as a whole.
  pano.keygen = {200, "<response><result><key>a</key></result></response><response/>"};
  EXPECT_THAT(TokenKeyError(host),
              AllOf(HasSubstr("XML syntax error on line 1, column 51: junk after document element"),
                    no_secret));
  // The wrong root element is reported in place of status 401, because TryTokenKey looks at the
  // reader's error first.
  pano.keygen = {401, "<html><title>Unauthorized</title></html>"};
  EXPECT_THAT(TokenKeyError(host),
              AllOf(HasSubstr("XML document refused: root element <html>, expected <response>"),
                    no_secret));
  EXPECT_THAT(TokenKeyError("127.0.0.1:1"),
              AllOf(HasSubstr("POST \"https://127.0.0.1:1/api/\": "), no_secret));
}

}  // namespace
}  // namespace kestrelsync::pano
