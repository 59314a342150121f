#include "core/http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/url.hpp"

namespace kestrelsync {
namespace {

// A dead peer is noticed by TCP keep-alive probes; a peer that answers but
// sends nothing for this long is given up. The management server may take
// minutes to assemble the batch licence list, so the limit is generous, and a
// slow transfer that still moves is never cut off.
constexpr long kConnectSeconds = 30;
constexpr long kStallSeconds = 600;
constexpr long kMaxRedirects = 10;

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
  std::string* body = nullptr;
  const BodySink* sink = nullptr;
  bool sink_refused = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->sink != nullptr) {
    if (!(*transfer->sink)(std::string_view(data, n))) {
      transfer->sink_refused = true;
      return 0;
    }
  } else {
    transfer->body->append(data, n);
  }
  return n;
}

// Failures that happen before an answer to the request itself has arrived.
bool BeforeAnswer(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
    case CURLE_LOGIN_DENIED:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct HttpClient::Impl {
  CURL* handle = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (initialised) impl_->handle = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (impl_ && impl_->handle != nullptr) curl_easy_cleanup(impl_->handle);
}

HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    if (impl_ && impl_->handle != nullptr) curl_easy_cleanup(impl_->handle);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

HttpResult HttpClient::Send(const HttpRequest& request) { return Send(request, nullptr); }

HttpResult HttpClient::Send(const HttpRequest& request, const BodySink& sink) {
  HttpResult result;
  const std::string shown = request.shown_url.empty() ? url::MaskSecrets(request.url) : request.shown_url;
  auto fail = [&](std::string_view cause) {
    result.error = fmt::format("{} \"{}\": {}", request.method, shown, cause);
    return result;
  };
  if (!impl_ || impl_->handle == nullptr) return fail("the HTTP client could not be initialised");
  CURL* curl = impl_->handle;
  // Reset forgets the previous request's options but keeps the connection,
  // so every request to one peer reuses the same TLS session.
  curl_easy_reset(curl);
  impl_->error_buffer[0] = '\0';

  Transfer transfer{&result.body, sink ? &sink : nullptr};
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&](const std::string& header) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (grown != nullptr) {
      static_cast<void>(headers.release());
      headers.reset(grown);
    }
    return grown != nullptr;
  };

  CURLcode setup = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_ERRORBUFFER, impl_->error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 60L);
  set(CURLOPT_TCP_KEEPINTVL, 30L);
  set(CURLOPT_USERAGENT, "kestrelsync/" KESTRELSYNC_VERSION);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Like OpenSSL's own tools, honour another trust store named by the
  // environment (a private CA, or the throw-away CA of the tests and demo).
  if (const char* file = Env("SSL_CERT_FILE")) set(CURLOPT_CAINFO, file);
  if (const char* dir = Env("SSL_CERT_DIR")) set(CURLOPT_CAPATH, dir);
  // libcurl reads https_proxy, HTTPS_PROXY, no_proxy and NO_PROXY itself, but
  // for http URLs only the lower-case http_proxy; users expect both spellings.
  if (request.url.starts_with("http://") && Env("http_proxy") == nullptr) {
    if (const char* proxy = Env("HTTP_PROXY")) set(CURLOPT_PROXY, proxy);
  }

  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  bool headers_ok = add_header("Expect:");
  for (const std::string& header : request.headers) headers_ok = headers_ok && add_header(header);
  if (!headers_ok) return fail("out of memory building the request headers");
  set(CURLOPT_HTTPHEADER, headers.get());
  if (setup != CURLE_OK) return fail(fmt::format("setting up the request failed: {}", curl_easy_strerror(setup)));

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  result.status = code == CURLE_OK || !BeforeAnswer(code) ? status : 0;
  if (code != CURLE_OK) {
    std::string cause = impl_->error_buffer[0] != '\0' ? impl_->error_buffer : curl_easy_strerror(code);
    if (transfer.sink_refused) cause = "the answer was refused by its reader";
    fail(cause);
  }
  return result;
}

}  // namespace kestrelsync
