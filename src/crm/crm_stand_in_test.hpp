// A loopback stand-in of the CRM org for the CRM client's tests. It answers
// the SOAP login, the query and its later batches, and record writes as a test
// scripts them, and keeps every request it receives.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/log_capture_test.hpp"
#include "testkit/test_server.hpp"

namespace kestrelsync::crm::testing {

inline constexpr char kUser[] = "sync@example.com";
inline constexpr char kPassword[] = "Pa55&<word>";
inline constexpr char kToken[] = "TOKENsecret77";
inline constexpr char kSessionId[] = "00D5g000004SECRET!AQ0AQsessionSECRETvalue";
inline constexpr char kOrgPath[] = "/services/Soap/u/54.0/00D5g000004ABCD";

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  /// When set, the answer announces this many bytes more than the body and
  /// the connection closes after the body: an answer cut short.
  size_t missing_bytes = 0;
};

/// Writes an answer; one with missing bytes announces more than it sends and
/// then closes the connection.
inline void Reply(const Answer& answer, httplib::Response& res) {
  res.status = answer.status;
  if (answer.missing_bytes > 0) {
    std::string body = answer.body;
    res.set_content_provider(body.size() + answer.missing_bytes, answer.content_type.c_str(),
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= body.size()) return false;
                               sink.write(body.data() + offset, body.size() - offset);
                               return true;
                             });
  } else if (!answer.body.empty()) {
    res.set_content(answer.body, answer.content_type.c_str());
  }
}

struct Received {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  httplib::Headers headers;

  std::string Header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
  std::string Line() const { return method + " " + target; }
};

/// The login answer as the CRM writes it: partner namespace as the default
/// one, SOAP envelope prefixed.
inline std::string LoginAnswer(const std::string& server_url, const std::string& session_id,
                               const std::string& user_name) {
  std::string session = session_id.empty() ? "" : "<sessionId>" + session_id + "</sessionId>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
         " xmlns=\"urn:partner.soap.sforce.com\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><loginResponse>"
         "<result><metadataServerUrl>" +
         server_url +
         "</metadataServerUrl>"
         "<passwordExpired>false</passwordExpired><sandbox>false</sandbox>"
         "<serverUrl>" +
         server_url + "</serverUrl>" + session +
         "<userId>0055g00000ABCDEAAA</userId><userInfo><accessibilityMode>false</accessibilityMode>"
         "<userFullName>Sync Job</userFullName><userId>0055g00000ABCDEAAA</userId>"
         "<userName>" +
         user_name +
         "</userName></userInfo></result></loginResponse>"
         "</soapenv:Body></soapenv:Envelope>";
}

inline const char kLoginFault[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:sf=\"urn:fault.partner.soap.sforce.com\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><soapenv:Fault>"
    "<faultcode>sf:INVALID_LOGIN</faultcode><faultstring>INVALID_LOGIN: Invalid username, password,"
    " security token; or user locked out.</faultstring><detail><sf:LoginFault"
    " xsi:type=\"sf:LoginFault\"><sf:exceptionCode>INVALID_LOGIN</sf:exceptionCode>"
    "<sf:exceptionMessage>Invalid username, password, security token; or user locked out."
    "</sf:exceptionMessage></sf:LoginFault></detail></soapenv:Fault></soapenv:Body>"
    "</soapenv:Envelope>";

class CrmStandIn {
 public:
  CrmStandIn() {
    login_ = Answer{200, LoginAnswer(server_.base_url() + kOrgPath, kSessionId, kUser), "text/xml"};
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mutex_);
      received_.push_back(Received{req.method, req.target, req.body, req.headers});
    };
    server_.http().Post(".*", [=, this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex_);
      Reply(req.path.find("/services/Soap/") != std::string::npos ? login_ : create_, res);
    });
    server_.http().Patch(".*", [=, this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex_);
      Reply(update_, res);
    });
    server_.http().Get(".*", [=, this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex_);
      auto it = gets_.find(req.target);
      Reply(it != gets_.end() ? it->second : kNotFound, res);
    });
    server_.Start();
  }

  std::string url() const { return server_.base_url(); }
  size_t connections() const { return server_.connections(); }

  void SetLogin(Answer answer) { set(login_, std::move(answer)); }
  void SetCreate(Answer answer) { set(create_, std::move(answer)); }
  void SetUpdate(Answer answer) { set(update_, std::move(answer)); }
  /// The answer to a GET of this exact target (path and query).
  void SetGet(const std::string& target, Answer answer) {
    std::lock_guard lock(mutex_);
    gets_[target] = std::move(answer);
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::string> ReceivedLines() const {
    std::vector<std::string> lines;
    for (const Received& r : received()) lines.push_back(r.Line());
    return lines;
  }
  void ClearReceived() {
    std::lock_guard lock(mutex_);
    received_.clear();
  }

 private:
  void set(Answer& slot, Answer answer) {
    std::lock_guard lock(mutex_);
    slot = std::move(answer);
  }

  inline static const Answer kNotFound{
      404, R"([{"errorCode":"NOT_FOUND","message":"The requested resource does not exist"}])"};

  mutable std::mutex mutex_;
  Answer login_;
  Answer create_{201, R"({"id":"a0B5g00000NEWIDAAA","success":true,"errors":[]})"};
  Answer update_{204, ""};
  std::map<std::string, Answer> gets_;
  std::vector<Received> received_;
  // Last, so that the server thread stops before the state it reads goes.
  testkit::TestServer server_;
  testkit::ScopedEnv trust_{"SSL_CERT_FILE", server_.ca_file()};
};

/// What a piece of code wrote on standard output and standard error.
struct Streams {
  std::string out;
  std::string err;
};

/// Runs `body` with the log and the client lines captured (their stamps show
/// kestrelsync::testing::kLogStamp and kClientStamp).
template <typename Body>
Streams Capture(Body&& body) {
  const kestrelsync::testing::CapturedLog log;
  body();
  return {log.out(), log.err()};
}

/// The client lines of a capture's standard error without their time stamps;
/// a line without the stamp is kept whole behind "NO STAMP: ".
inline std::vector<std::string> ClientLines(const std::string& err) {
  const std::string stamp = std::string(kestrelsync::testing::kClientStamp) + " ";
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(stamp)) {
      lines.push_back(line.substr(stamp.size()));
    } else {
      lines.push_back("NO STAMP: " + line);
    }
  }
  return lines;
}

/// Fails when a secret of the login shows on either stream.
inline void ExpectNoSecret(const Streams& streams) {
  for (const char* secret : {kPassword, "Pa55", kToken, kSessionId, "SECRET"}) {
    EXPECT_EQ(std::string::npos, streams.out.find(secret)) << secret << " on stdout";
    EXPECT_EQ(std::string::npos, streams.err.find(secret)) << secret << " on stderr";
  }
}

}  // namespace kestrelsync::crm::testing
