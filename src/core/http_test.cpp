/*
 * Runs HttpClient against live test servers to pin down connection reuse, redirects, streaming,
 * error texts and proxy use. The fixture registers its handlers, starts the server before each of
 * its tests and points SSL_CERT_FILE at that server's authority. Handlers answer with what they
 * received, so a check on the result shows what the client put on the wire; where the answer
 * cannot carry it, a static or captured variable does. The proxy and credential tests build their
 * own servers, because they need plain HTTP or two origins.
 */
#include "core/http.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "testkit/test_server.hpp"

namespace kestrelsync {
namespace {

using testkit::ScopedEnv;
using testkit::TestServer;

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("world", "text/plain");
    });
    server_.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("Content-Type") + "|" +
                          req.get_header_value("Content-Length") + "|" + req.body,
                      "text/plain");
    });
    server_.http().Patch("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // A 204 answer has no body to echo into, so the received one is left in last_patch_ for the
      // test to read.
      res.status = 204;
      last_patch_ = req.body;
    });
    server_.http().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    server_.http().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/method", 302);
    });
    server_.http().Post("/kept", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/method", 307);
    });
    // Registered for both GET and POST, so that the reply, such as "POST:body", tells which method
    // and body survived a redirect.
    auto method = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    };
    server_.http().Get("/method", method);
    server_.http().Post("/method", method);
    server_.http().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/loop", 302);
    });
    server_.Start();
  }

  HttpRequest Request(std::string method, const std::string& path, std::string body = {}) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = server_.base_url() + path;
    request.body = std::move(body);
    return request;
  }

  TestServer server_;
  // Declared after server_ because its initialiser asks server_ for the file; swapping the two
  // would use a member not yet constructed.
  ScopedEnv trust_{"SSL_CERT_FILE", server_.ca_file()};
  // Static so that the PATCH handler can reach it without capturing anything. The value outlasts a
  // test, so read it only after a PATCH sent by the same test.
  static inline std::string last_patch_;
};

TEST_F(HttpClientTest, RequestsShareOneKeptAliveConnection) {
  HttpClient client;
  HttpResult get = client.Send(Request("GET", "/hello"));
  EXPECT_TRUE(get.ok()) << get.error;
  EXPECT_EQ(200, get.status);
  EXPECT_EQ("world", get.body);

  HttpRequest post = Request("POST", "/echo", "a=1&b=2");
  post.headers = {"Content-Type: application/x-www-form-urlencoded"};
  HttpResult posted = client.Send(post);
  EXPECT_EQ(201, posted.status);
  // The 7 is the length of a=1&b=2, which the client works out from the body: the request lists no
  // Content-Length itself.
  EXPECT_EQ("application/x-www-form-urlencoded|7|a=1&b=2", posted.body);

  HttpResult patched = client.Send(Request("PATCH", "/echo", "{\"x\":1}"));
  EXPECT_EQ(204, patched.status);
  EXPECT_EQ("{\"x\":1}", last_patch_);

  HttpResult missing = client.Send(Request("GET", "/missing"));
  EXPECT_TRUE(missing.ok()) << "an error status is an answer, not a transport failure";
  EXPECT_EQ(404, missing.status);
  EXPECT_EQ("nope", missing.body);
  // Four requests, the 404 among them, used one connection: an error status must not cost the
  // connection.
  EXPECT_EQ(1u, server_.connections());
}

// A request that is not safe to repeat carries its body the same way, with
// its length, over the same kept-alive connection (a 307 may still repeat it:
// the server asks for that itself).
TEST_F(HttpClientTest, RequestsNotSafeToRepeatSendTheirBodyAlike) {
  HttpClient client;
  const std::string big(size_t{50} * 1024, 'x');  // several reads of the callback
  // The empty body must still announce its length, giving "text/plain|0|"; the big one announces
  // 51200.
  for (const std::string& body : {std::string("a=1&b=2"), std::string(), big}) {
    HttpRequest post = Request("POST", "/echo", body);
    post.headers = {"Content-Type: text/plain"};
    post.repeatable = false;
    HttpResult posted = client.Send(post);
    EXPECT_EQ(201, posted.status) << posted.error;
    EXPECT_EQ("text/plain|" + std::to_string(body.size()) + "|" + body, posted.body);
  }
  HttpRequest patch = Request("PATCH", "/echo", "{\"y\":2}");
  patch.repeatable = false;
  EXPECT_EQ(204, client.Send(patch).status);
  EXPECT_EQ("{\"y\":2}", last_patch_);
  HttpRequest kept = Request("POST", "/kept", "body");
  kept.repeatable = false;
  EXPECT_EQ("POST:body", client.Send(kept).body);
  EXPECT_EQ(1u, server_.connections());
}

TEST_F(HttpClientTest, RedirectsKeepOrDropTheMethodAsHttpSays) {
  HttpClient client;
  // A 302 turns the POST into a GET without a body, hence nothing after the colon; the 307 in the
  // next check keeps both.
  EXPECT_EQ("GET:", client.Send(Request("POST", "/moved", "body")).body);
  EXPECT_EQ("POST:body", client.Send(Request("POST", "/kept", "body")).body);

  HttpResult loop = client.Send(Request("GET", "/loop"));
  EXPECT_FALSE(loop.ok());
  // /loop redirects to itself until the client's limit ends the transfer. The 302 answers met on
  // the way do not count as a response, so status stays 0.
  EXPECT_FALSE(loop.responded());
  EXPECT_NE(std::string::npos, loop.error.find("redirect")) << loop.error;
}

TEST_F(HttpClientTest, StreamsTheBodyToASink) {
  HttpClient client;
  std::string seen;
  HttpResult result = client.Send(Request("GET", "/hello"), [&](std::string_view piece) {
    seen += piece;
    return true;
  });
  EXPECT_TRUE(result.ok());
  EXPECT_EQ("world", seen);
  EXPECT_EQ("", result.body);

  HttpResult refused =
      client.Send(Request("GET", "/hello"), [](std::string_view) { return false; });
  EXPECT_FALSE(refused.ok());
  // The status arrived ahead of the first body piece, so it stays set even though the sink's
  // refusal makes the result an error.
  EXPECT_TRUE(refused.responded());
}

TEST_F(HttpClientTest, RefusesAnUntrustedCertificateWithoutShowingSecrets) {
  // Replaces the fixture's setting with an empty store: no authority vouches for the server, and
  // the handshake fails before any HTTP answer.
  ScopedEnv untrusted("SSL_CERT_FILE", "/dev/null");
  HttpClient client;
  HttpRequest request =
      Request("GET", "/hello?type=keygen&user=admin&password=CANARY-PW&key=CANARY-KEY");
  request.headers = {"Authorization: Bearer CANARY-SESSION"};
  HttpResult result = client.Send(request);
  EXPECT_FALSE(result.ok());
  EXPECT_FALSE(result.responded());
  // Finding the user name proves that the URL is in the text; without this check the canary checks
  // below would also pass on an empty error.
  EXPECT_NE(std::string::npos, result.error.find("user=admin")) << result.error;
  for (const char* canary : {"CANARY-PW", "CANARY-KEY", "CANARY-SESSION"}) {
    EXPECT_EQ(std::string::npos, result.error.find(canary)) << result.error;
  }
}

TEST_F(HttpClientTest, ShowsTheGivenUrlFormInErrors) {
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  // Nothing is expected to listen on port 1, so connecting fails and yields the error to examine.
  // The secret sits in the path, which the default masking of query parameters does not cover;
  // hence shown_url.
  request.url = "https://127.0.0.1:1/webhookb2/SECRET-PATH";
  request.shown_url = "https://127.0.0.1:1/***";
  HttpResult result = client.Send(request);
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(result.error.starts_with("POST \"https://127.0.0.1:1/***\": ")) << result.error;
  EXPECT_EQ(std::string::npos, result.error.find("SECRET")) << result.error;
}

// Plain-http proxy: the proxy receives the absolute URL in the request line.
TEST(HttpProxy, HonoursBothSpellingsOfHttpProxyAndNoProxy) {
  httplib::Server proxy;
  std::string seen;
  proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.path;
    res.set_content("via proxy", "text/plain");
  });
  // Binding before the thread starts makes the port known here; the wait below then holds the
  // first request back until the server runs.
  const int port = proxy.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { proxy.listen_after_bind(); });
  while (!proxy.is_running()) std::this_thread::yield();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(port);

  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    ScopedEnv env(name, proxy_url);
    seen.clear();
    HttpClient client;
    HttpRequest request;
    // The .test domain is reserved and has no public hosts, so an answer shows that the request
    // went through the proxy.
    request.url = "http://inventory.example.test/p";
    HttpResult result = client.Send(request);
    EXPECT_EQ("via proxy", result.body) << name << ": " << result.error;
    EXPECT_EQ("http://inventory.example.test/p", seen) << name;
  }
  {
    // This proxy address is expected to be dead, so the request succeeds only if NO_PROXY sends it
    // straight to the local server. That server still answers "via proxy"; the proof is in `seen`,
    // which holds "/direct" and not an absolute URL.
    ScopedEnv env("HTTP_PROXY", "http://127.0.0.1:1");
    ScopedEnv bypass("NO_PROXY", "127.0.0.1");
    HttpClient client;
    HttpRequest request;
    request.url = proxy_url + "/direct";
    seen.clear();
    HttpResult result = client.Send(request);
    EXPECT_EQ("via proxy", result.body) << result.error;
    EXPECT_EQ("/direct", seen);
  }
  // Makes listen_after_bind return; without it the join would wait forever.
  proxy.stop();
  thread.join();
}

}  // namespace
}  // namespace kestrelsync

namespace kestrelsync {
namespace {

// A right carried in a header goes to the origin it was meant for only.
TEST(HttpRedirect, KeepsCredentialHeadersOnTheirOrigin) {
  testkit::TestServer origin, elsewhere;
  std::string seen_here, seen_elsewhere;
  elsewhere.http().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    seen_elsewhere = req.get_header_value("X-PAN-KEY") + "|" +
                     req.get_header_value("Authorization") + "|" + req.get_header_value("Accept");
    res.set_content("landed", "text/plain");
  });
  origin.http().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.base_url() + "/landing", 302);
  });
  origin.http().Get("/near", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/landing", 301);
  });
  origin.http().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    seen_here = req.get_header_value("X-PAN-KEY") + "|" + req.get_header_value("Authorization");
    res.set_content("landed", "text/plain");
  });
  origin.Start();
  elsewhere.Start();
  const std::string both = testkit::MakeTempDir() + "/cas.pem";
  {
    // The client must trust both servers, but SSL_CERT_FILE names a single file, so the two PEM
    // files are joined. Leaving the block closes `out`, which flushes it before the client reads
    // the result.
    std::ifstream a(origin.ca_file()), b(elsewhere.ca_file());
    std::ofstream out(both);
    out << a.rdbuf() << b.rdbuf();
  }
  testkit::ScopedEnv trust("SSL_CERT_FILE", both);

  HttpClient client;
  HttpRequest request;
  request.headers = {"X-PAN-KEY: k", "Authorization: Bearer s", "Accept: text/plain"};
  request.url = origin.base_url() + "/near";
  EXPECT_EQ("landed", client.Send(request).body);
  EXPECT_EQ("k|Bearer s", seen_here);
  request.url = origin.base_url() + "/away";
  HttpResult away = client.Send(request);
  EXPECT_EQ("landed", away.body) << away.error;
  // The two empty fields are the credentials, dropped on the way to the other origin; Accept
  // carries no right and goes along.
  EXPECT_EQ("||text/plain", seen_elsewhere);

  // A body (a login's password, a client secret) is never repeated to another host.
  origin.http().Post("/away", [&](const httplib::Request&, httplib::Response& res) {
    // A 307 asks for the same method and body again, so following it would hand over the password.
    // A 302 would not test this, since it drops the body.
    res.set_redirect(elsewhere.base_url() + "/landing", 307);
  });
  request.method = "POST";
  request.body = "password=CANARY";
  HttpResult refused = client.Send(request);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(std::string::npos, refused.error.find("another host refused")) << refused.error;
}

}  // namespace
}  // namespace kestrelsync
