// The stand-ins on their own: what they answer, keep and inject, as seen by
// an HTTPS client that trusts the sandbox's CA.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

// A client for "https://host:port" (or "host:port") that trusts the sandbox.
std::unique_ptr<httplib::Client> Client(const SandboxProcess& sandbox, std::string base) {
  // Adding the scheme first makes both accepted forms start with the same eight characters, which
  // the search on the next line counts on.
  if (base.rfind("https://", 0) != 0) base = "https://" + base;
  const size_t path = base.find('/', 8);
  auto client = std::make_unique<httplib::Client>(base.substr(0, path));
  client->set_ca_cert_path(sandbox.settings().at("SSL_CERT_FILE").c_str());
  client->enable_server_certificate_verification(true);
  // The tests that expect a connection count of 1 in the sandbox's state need the client to reuse
  // its connection between requests.
  client->set_keep_alive(true);
  // Targets and queries in these tests are already percent-encoded by hand, so they must go out as
  // written rather than be encoded a second time.
  client->set_url_encode(false);
  return client;
}

std::string PathOf(const std::string& url) { return url.substr(url.find('/', 8)); }

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". The tests pass opening tags, which cannot overlap themselves.
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

constexpr const char* kForm = "application/x-www-form-urlencoded";
// The command is XML, percent-encoded so that it can be appended as it stands to a form body or a
// query string.
constexpr const char* kDevices =
    "%3Cshow%3E%3Cdevices%3E%3Call%3E%3C%2Fall%3E%3C%2Fdevices%3E%3C%2Fshow%3E";
constexpr const char* kLicences =
    "%3Crequest%3E%3Cbatch%3E%3Clicense%3E%3Cinfo%3E%3C%2Finfo%3E%3C%2Flicense%3E%3C%2Fbatch%3E"
    "%3C%2Frequest%3E";
// Compared with the whole body, so quotes and spacing count. A bad or absent password and a bad or
// absent key must all get this same text.
constexpr const char* kRefused =
    "<response status = 'error' code = '403'><result><msg>Invalid Credential</msg></result>"
    "</response>";

// One client sends the whole table, so the refusals in it must also leave the connection open for
// the request that follows.
TEST(Sandbox, ManagementServerTakesRequestsAsRealServersDo) {
  // The ampersand, space and hash in the password would split or cut an unencoded form. The cases
  // send them as %26, then + or %20, then %23, so the key comes back only if the server decodes
  // both spellings of the space.
  SandboxProcess sandbox(
      {"--fleet", "3", "--pano-user", "api", "--pano-password", "p&w d#1", "--pano-key", "KEY-1"});
  auto client = Client(sandbox, sandbox.settings().at("PANORAMA_HOST"));
  const std::string key_doc =
      "<response status = 'success'><result><key>KEY-1</key></result></response>";
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    httplib::Headers headers;
    int status;
    std::string want;  // the whole body, or "" to skip
  } cases[] = {
      {"key by form",
       "POST",
       "/api/",
       "type=keygen&user=api&password=p%26w+d%231",
       {},
       200,
       key_doc},
      {"key by query",
       "GET",
       "/api/?type=keygen&user=api&password=p%26w%20d%231",
       "",
       {},
       200,
       key_doc},
      {"wrong password", "POST", "/api/", "type=keygen&user=api&password=p", {}, 403, kRefused},
      {"no password", "POST", "/api", "type=keygen&user=api", {}, 403, kRefused},
      {"key in header",
       "POST",
       "/api/",
       std::string("type=op&cmd=") + kDevices,
       {{"X-PAN-KEY", "KEY-1"}},
       200,
       ""},
      {"key field",
       "GET",
       std::string("/api/?key=KEY-1&type=op&cmd=") + kLicences,
       "",
       {},
       200,
       ""},
      {"wrong key",
       "POST",
       "/api/",
       std::string("type=op&cmd=") + kDevices,
       {{"X-PAN-KEY", "KEY-2"}},
       403,
       kRefused},
      {"no key", "POST", "/api/", std::string("type=op&cmd=") + kDevices, {}, 403, kRefused},
  };
  for (const Case& c : cases) {
    // A GET carries everything in its target, so the body field is used by the POST cases only.
    httplib::Result result = std::string(c.method) == "GET"
                                 ? client->Get(c.target.c_str(), c.headers)
                                 : client->Post(c.target.c_str(), c.headers, c.body, kForm);
    // The result is empty when no answer arrived, and reading it would then be undefined, so the
    // test stops here instead of going on.
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(c.status, result->status) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(c.want, result->body) << c.name;
    }
  }
  // Every request above went over one kept-alive connection.
  EXPECT_EQ(1, sandbox.State()["connections"]["pano"]);
}

// Each row starts its own sandbox and compares both lists with counts worked out from the options.
// With a fleet of 4, two duplicates give 4 + 2 = 6 entries in both lists, while one firewall known
// only to the device list and two known only to the licence list give 4 + 1 = 5 and 4 + 2 = 6.
TEST(Sandbox, ListsHoldTheFleetAndItsOddities) {
  struct Case {
    std::vector<std::string> args;
    size_t devices, licences;
    bool bad_slot;
  } cases[] = {
      {{"--fleet", "7"}, 7, 7, false},
      {{"--fleet", "0"}, 0, 0, false},
      {{"--fleet", "4", "--duplicates", "2"}, 6, 6, false},
      {{"--fleet", "4", "--devices-only", "1", "--licences-only", "2"}, 5, 6, false},
      {{"--fleet", "4", "--bad-slot-count"}, 4, 4, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // A fixed key lets the test go straight to the two commands, without asking for a key first.
    args.insert(args.end(), {"--pano-key", "K"});
    SandboxProcess sandbox(args);
    auto client = Client(sandbox, sandbox.settings().at("PANORAMA_HOST"));
    const httplib::Headers key = {{"X-PAN-KEY", "K"}};
    auto devices = client->Post("/api/", key, std::string("type=op&cmd=") + kDevices, kForm);
    auto licences = client->Post("/api/", key, std::string("type=op&cmd=") + kLicences, kForm);
    ASSERT_TRUE(devices && licences) << args[1];
    // Each device entry holds one hostname and each licence entry one serial number, so counting
    // the opening tags counts the entries.
    EXPECT_EQ(c.devices, Count(devices->body, "<hostname>")) << args[1];
    EXPECT_EQ(c.licences, Count(licences->body, "<serial-no>")) << args[1];
    // Checked in both directions: the malformed slot count must show up when the option is given
    // and must be absent from the other rows.
    EXPECT_EQ(c.bad_slot, devices->body.find("<slot-count>two</slot-count>") != std::string::npos);
    // An empty fleet must have no support licence at all, and a list with entries must have at
    // least one.
    EXPECT_EQ(c.licences > 0, licences->body.find("<type>SUP</type>") != std::string::npos);
    // The fleet the state reports is the one the lists hold. The state is
    // kept: a range over a part of a temporary would outlive it.
    const nlohmann::json state = sandbox.State();
    for (const auto& fw : state["fleet"]["firewalls"]) {
      // The tags around the serial keep it from matching inside a longer one.
      const std::string serial = "<serial>" + fw["serial"].get<std::string>() + "</serial>";
      EXPECT_EQ(fw["in_devices"].get<bool>(), devices->body.find(serial) != std::string::npos);
    }
  }
}

// The steps build on each other: the login yields the session that the later requests carry, the
// paged query collects the record Ids that the updates need, and the final state check adds up
// what the creation and the updates did.
TEST(Sandbox, CrmOrgLogsInPagesCreatesAndUpdates) {
  SandboxProcess sandbox({"--fleet", "5", "--known", "5", "--page-size", "2", "--crm-user",
                          "u@example.com", "--crm-password", "pw", "--crm-token", "TOK",
                          "--crm-session", "SESSION"});
  const std::string base = sandbox.settings().at("SALESFORCE_LOGIN_URL");
  auto client = Client(sandbox, base);
  // The password goes into the XML unescaped, which is enough for the plain values used here.
  auto login = [&](const std::string& password) {
    const std::string envelope =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><env:Envelope "
        "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:urn=\"urn:partner.soap.sforce.com\"><env:Body><urn:login>"
        "<urn:username>u@example.com</urn:username><urn:password>" +
        password + "</urn:password></urn:login></env:Body></env:Envelope>";
    return client->Post("/services/Soap/u/54.0", {{"SOAPAction", "login"}}, envelope, "text/xml");
  };
  // The CRM takes the password with the security token appended, "pw" + "TOK". The same password
  // without the token is refused further down.
  auto good = login("pwTOK");
  ASSERT_TRUE(good);
  EXPECT_EQ(200, good->status);
  // The server URL must be built on the address the client was given, since that is where a real
  // client sends its next requests.
  EXPECT_NE(
      std::string::npos,
      good->body.find("<serverUrl>" + base + "/services/Soap/u/54.0/00D5g000008KxQe</serverUrl>"));
  EXPECT_NE(std::string::npos, good->body.find("<sessionId>SESSION</sessionId>"));
  EXPECT_NE(std::string::npos, good->body.find("<userName>u@example.com</userName>"));
  auto refused = login("pw");
  ASSERT_TRUE(refused);
  // A refused login is a SOAP fault, so it comes with status 500 and the reason is in the fault
  // code.
  EXPECT_EQ(500, refused->status);
  EXPECT_NE(std::string::npos, refused->body.find("<faultcode>sf:INVALID_LOGIN</faultcode>"));

  const httplib::Headers bearer = {{"Authorization", "Bearer SESSION"}};
  std::string next =
      "/services/data/v54.0/query?q=SELECT+Name%2C+Id%2C+Numero_de_serie__c%2C+"
      "Compte__c+FROM+PaloAlto_Firewall__c";
  std::vector<std::string> ids;
  std::vector<size_t> pages;
  // Follows nextRecordsUrl until a page says it is done. Five records at two a page make three
  // requests.
  while (!next.empty()) {
    auto page = client->Get(next.c_str(), bearer);
    ASSERT_TRUE(page);
    ASSERT_EQ(200, page->status) << page->body;
    const auto doc = nlohmann::json::parse(page->body);
    // The total covers the whole query, so it stays 5 on each page, whatever the page holds.
    EXPECT_EQ(5, doc["totalSize"]);
    pages.push_back(doc["records"].size());
    for (const auto& record : doc["records"]) {
      ids.push_back(record["Id"]);
      EXPECT_EQ("PaloAlto_Firewall__c", record["attributes"]["type"]);
      EXPECT_EQ(18u, record["Id"].get<std::string>().size());
      EXPECT_EQ("0012p00002MLt0VAAT", record["Compte__c"]);
    }
    next = doc["done"] ? "" : doc["nextRecordsUrl"].get<std::string>();
    if (!next.empty()) {
      // The number after the last dash is the offset of the next page, which equals the records
      // read so far: 2 after the first page, 4 after the second.
      EXPECT_EQ(std::to_string(ids.size()), next.substr(next.rfind('-') + 1));
    }
  }
  EXPECT_EQ((std::vector<size_t>{2, 2, 1}), pages);

  auto unauthorized =
      client->Get("/services/data/v54.0/query?q=SELECT+Id+FROM+PaloAlto_Firewall__c",
                  httplib::Headers{{"Authorization", "Bearer OTHER"}});
  ASSERT_TRUE(unauthorized);
  EXPECT_EQ(401, unauthorized->status);
  EXPECT_EQ(R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"}])",
            unauthorized->body);

  const std::string sobjects = "/services/data/v54.0/sobjects/PaloAlto_Firewall__c/";
  auto created = client->Post(
      sobjects.c_str(), bearer,
      R"({"Numero_de_serie__c":"S1","Connecte__c":true,"Compte__c":"0012p00002MLt0VAAT"})",
      "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(201, created->status);
  const auto answer = nlohmann::json::parse(created->body);
  EXPECT_EQ(18u, answer["id"].get<std::string>().size());
  // The expected text is rebuilt around the returned Id, so field order and the lack of other
  // fields are checked as well.
  EXPECT_EQ("{\"id\":\"" + answer["id"].get<std::string>() + "\",\"errors\":[],\"success\":true}",
            created->body);

  // Only the first row may succeed. The others cover an Id that no record has, a value of the
  // wrong type and a field that does not exist.
  struct Update {
    std::string id, body;
    int status;
    std::string want;
  } updates[] = {
      {ids[0],
       R"({"Nom_dhote__c":"fw-new","Date_expiration_certificat__c":"2024-12-31T23:59:05Z"})", 204,
       ""},
      {"a0X5g0000000000AAA", R"({"Nom_dhote__c":"x"})", 404,
       R"([{"errorCode":"NOT_FOUND","message":"The requested resource does not exist"}])"},
      {ids[1], R"({"Connecte__c":"yes"})", 400, ""},
      {ids[1], R"({"Unknown__c":"x"})", 400,
       R"([{"message":"No such column 'Unknown__c' on sobject of type PaloAlto_Firewall__c","errorCode":"INVALID_FIELD"}])"},
  };
  for (const Update& u : updates) {
    auto result = client->Patch((sobjects + u.id).c_str(), bearer, u.body, "application/json");
    ASSERT_TRUE(result) << u.body;
    EXPECT_EQ(u.status, result->status) << u.body;
    // A 400 with an empty expectation checks the status alone. The empty expectation of the 204
    // row is still compared, because a successful update must have no body.
    if (u.status != 400 || !u.want.empty()) {
      EXPECT_EQ(u.want, result->body) << u.body;
    }
  }

  const auto state = sandbox.State();
  EXPECT_EQ(1, state["crm"]["created"]);
  // One update out of four requests: the refused ones must not be counted.
  EXPECT_EQ(1, state["crm"]["updated"]);
  // Five seeded records plus the one created. Records keep their order, so index 0 is the first
  // one the query returned and index 5 is the new one.
  ASSERT_EQ(6u, state["crm"]["records"].size());
  EXPECT_EQ("fw-new", state["crm"]["records"][0]["fields"]["Nom_dhote__c"]);
  // A list of two plain strings makes a JSON array, so this compares the history entry by entry
  // and in order.
  EXPECT_EQ((nlohmann::json{"seeded", "updated"}), state["crm"]["records"][0]["history"]);
  EXPECT_EQ("S1", state["crm"]["records"][5]["fields"]["Numero_de_serie__c"]);
  // The refused login, the 401, the 404 and the 400 answers must all have left the connection
  // open.
  EXPECT_EQ(1, state["connections"]["crm"]);
}

TEST(Sandbox, WebhookAnswersAsEachKindDoesAndKeepsReports) {
  SandboxProcess connector({"--webhook-secret", "SECRET"});
  SandboxProcess workflow({"--webhook-kind", "workflow", "--webhook-secret", "SECRET"});
  // The connector is the default kind, so its settings leave the variable out altogether. Only the
  // workflow sandbox names its kind.
  EXPECT_EQ(0u, connector.settings().count("TEAMS_WEBHOOK_KIND"));
  EXPECT_EQ("workflow", workflow.settings().at("TEAMS_WEBHOOK_KIND"));
  struct Case {
    const SandboxProcess* sandbox;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {&connector, R"({"title":"t","text":"x"})", 200, "1"},
      {&connector, R"({"title":"t"})", 400, "Summary or Text is required."},
      {&workflow, R"({"type":"message","attachments":[]})", 202, ""},
  };
  for (const Case& c : cases) {
    const std::string url = c.sandbox->settings().at("TEAMS_URL");
    EXPECT_NE(std::string::npos, url.find("SECRET")) << url;
    // The client is a temporary, but the result is returned by value and stays valid after the
    // client is gone.
    auto result = Client(*c.sandbox, url)->Post(PathOf(url).c_str(), c.body, "application/json");
    ASSERT_TRUE(result) << c.body;
    EXPECT_EQ(c.status, result->status) << c.body;
    EXPECT_EQ(c.want, result->body) << c.body;
  }
  const auto reports = connector.State()["webhook"]["reports"];
  // The connector keeps the post it refused with 400 as well as the one it took, hence two
  // reports.
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(R"({"title":"t","text":"x"})", reports[0]["body"]);
  EXPECT_EQ("connector", reports[0]["kind"]);
  EXPECT_EQ(202, workflow.State()["webhook"]["reports"][0]["status"]);
  // The log never shows the webhook's path, which is its secret.
  EXPECT_EQ("/***", connector.State()["requests"][0]["path"]);
}

// A fault names a service or one of its endpoints, may name a request by its number after an @,
// and ends with what to do. The latency fault covers the whole service, yet the state must report
// the narrower fault where both apply.
TEST(Sandbox, FaultsHitTheirTargetAndRequest) {
  SandboxProcess sandbox({"--pano-key", "K", "--fault", "pano.licenses@2:status=503", "--fault",
                          "pano.devices:drop", "--fault", "pano.keygen:reply=200:hello", "--fault",
                          "pano:latency=1"});
  auto client = Client(sandbox, sandbox.settings().at("PANORAMA_HOST"));
  const httplib::Headers key = {{"X-PAN-KEY", "K"}};
  // Three identical requests show that @2 hits the second one alone: the first and the third must
  // get a 200.
  auto licences1 = client->Post("/api/", key, std::string("type=op&cmd=") + kLicences, kForm);
  auto licences2 = client->Post("/api/", key, std::string("type=op&cmd=") + kLicences, kForm);
  auto licences3 = client->Post("/api/", key, std::string("type=op&cmd=") + kLicences, kForm);
  // The credentials do not matter here, because the fault replaces the whole answer.
  auto keygen = client->Post("/api/", "type=keygen&user=a&password=b", kForm);
  // Sent last, so its entry is requests[4], after the three licence requests and the key request.
  auto devices = client->Post("/api/", key, std::string("type=op&cmd=") + kDevices, kForm);
  ASSERT_TRUE(licences1 && licences2 && licences3 && keygen);
  EXPECT_EQ(200, licences1->status);
  EXPECT_EQ(503, licences2->status);
  EXPECT_EQ(
      "<response status = 'error' code = '503'><result><msg>Server busy</msg></result></response>",
      licences2->body);
  EXPECT_EQ(200, licences3->status);
  EXPECT_EQ("hello", keygen->body);
  EXPECT_FALSE(devices) << "a dropped answer reaches the client incomplete";
  const auto requests = sandbox.State()["requests"];
  ASSERT_EQ(5u, requests.size());
  EXPECT_EQ("pano.licenses@2:status=503", requests[1]["fault"]);
  EXPECT_EQ("pano.devices:drop", requests[4]["fault"]);
}

TEST(Sandbox, StopsCleanlyDuringAStallAndWritesWhatItHolds) {
  // Declared before the sandbox, so it is destroyed after it and the directory is still there when
  // the sandbox writes its files.
  ScratchDir dir;
  const std::string state_file = dir.path() + "/state.json";
  const std::string env_file = dir.path() + "/.env";
  SandboxProcess sandbox(
      {"--fault", "webhook:stall", "--state-file", state_file, "--env-file", env_file});
  const std::string url = sandbox.settings().at("TEAMS_URL");
  // The post runs in its own thread because the stall keeps it waiting. Its result is ignored;
  // only the fact that it is pending matters.
  std::thread stalled([&] {
    Client(sandbox, url)->Post(PathOf(url).c_str(), "{\"text\":\"x\"}", "application/json");
  });
  // The request is logged only once answered; its connection is counted as
  // soon as it arrives.
  while (sandbox.State()["connections"]["webhook"] == 0) std::this_thread::yield();
  // Stopped while the request is still pending: the exit status must be 0 all the same.
  EXPECT_EQ(0, sandbox.Stop());
  // Joined after the stop, because it is the stop that ends the stalled request. Joining first
  // would wait on the stall.
  stalled.join();

  std::ifstream in(state_file);
  std::stringstream text;
  text << in.rdbuf();
  const auto state = nlohmann::json::parse(text.str());
  // No fleet options were given, so these are the sandbox's defaults: 25 firewalls and 10 CRM
  // records.
  EXPECT_EQ(25u, state["fleet"]["firewalls"].size());
  EXPECT_EQ(10u, state["crm"]["records"].size());

  std::ifstream env(env_file);
  std::stringstream env_text;
  env_text << env.rdbuf();
  for (const auto& [name, value] : sandbox.settings()) {
    // The newline on each side ties the match to a whole line, so a name that ends another name,
    // or a value that starts a longer one, does not pass.
    const std::string line = std::string("\n").append(name).append("=").append(value).append("\n");
    EXPECT_NE(std::string::npos, env_text.str().find(line)) << name;
  }
}

}  // namespace
}  // namespace kestrelsync::e2e
