#include "core/http.hpp"

#include <curl/curl.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/limits.hpp"
#include "core/stop.hpp"
#include "core/url.hpp"

namespace kestrelsync {
namespace {

// A dead peer is noticed by TCP keep-alive probes; a peer that answers but
// sends nothing for the stall limit is given up. The management server may
// take minutes to assemble the batch licence list, so the default limit is
// generous, and a slow transfer that still moves is never cut off.
constexpr long kConnectSeconds = 30;
constexpr long kMaxRedirects = 10;
constexpr std::string_view kStoppedText = "abandoned: the run is stopping";

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The body of a request that is not safe to repeat. libcurl sends a body set
// with CURLOPT_POSTFIELDS again by itself when a reused connection dies before
// any answer byte arrives; a body it reads through a callback it must rewind
// first, which this refuses, so the request fails instead of being repeated.
struct OnceBody {
  const std::string* text = nullptr;
  size_t sent = 0;
};

// What the callbacks of one transfer share with the code that set it up. The
// handle keeps pointing at its client's one Transfer, which each request
// starts afresh.
struct Transfer {
  std::string* body = nullptr;
  const BodySink* sink = nullptr;
  OnceBody once;
  long status = 0;  // of the answer whose headers arrived last
  bool has_location = false;
  bool sink_refused = false;
  std::string limit_info;  // of the answer whose headers arrived last
  // The body's limit (0: none), the bytes received so far, and the error
  // text once the limit or the speed floor has ended the transfer.
  size_t max_body = 0;
  std::string_view body_kind;
  size_t received = 0;
  std::string cut;
  // The run's stop request ends the transfer (not for the failure alert,
  // which is sent after it).
  bool stoppable = true;
  // The speed floor: bytes seen when the current window began, and when.
  long window_seconds = 0;
  curl_off_t window_bytes = 0;
  std::chrono::steady_clock::time_point window_start;

  size_t BodyLimit() const {
    if (max_body == 0) return 0;
    const bool refused = status != 0 && (status < 200 || status > 299);
    return refused && max_body > limits::kMaxErrorAnswerBytes ? limits::kMaxErrorAnswerBytes
                                                              : max_body;
  }

  bool IsRedirect() const {
    return has_location &&
           (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
  }
};

// The value of a header line, without its name and surrounding blanks.
std::string HeaderValue(std::string_view line) {
  line.remove_prefix(line.find(':') + 1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                           line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return std::string(line.substr(0, kMaxKeptHeaderBytes));
}

std::string* KeptHeader(Transfer& transfer, std::string_view line) {
  auto named = [line](std::string_view name) {
    return line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
  };
  if (named("sforce-limit-info:")) return &transfer.limit_info;
  return nullptr;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    const size_t space = line.find(' ');
    transfer->status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
    transfer->has_location = false;
    transfer->limit_info.clear();
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    transfer->has_location = true;
  } else if (std::string* kept = KeptHeader(*transfer, line)) {
    *kept = HeaderValue(line);
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->IsRedirect()) return n;  // the body of a redirect is not the answer
  // An answer is never trusted for its size: what passes the limit is not
  // kept, and the transfer ends there.
  if (const size_t limit = transfer->BodyLimit(); limit != 0 && n > limit - transfer->received) {
    const size_t kept = limit - transfer->received;
    if (transfer->sink == nullptr) transfer->body->append(data, kept);
    const bool refused = transfer->status < 200 || transfer->status > 299;
    transfer->cut =
        fmt::format("the {} passed its limit of {} bytes",
                    refused ? std::string_view("error answer") : transfer->body_kind, limit);
    if (transfer->sink != nullptr && kept > 0) (*transfer->sink)(std::string_view(data, kept));
    transfer->received = limit;
    return 0;
  }
  transfer->received += n;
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

size_t OnReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* body = &static_cast<Transfer*>(user)->once;
  const size_t n = std::min(size * count, body->text->size() - body->sent);
  body->text->copy(buffer, n, body->sent);
  body->sent += n;
  return n;
}

int RefuseRewind(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

// The speed floor: a transfer that, over a whole window, brings some bytes
// but fewer than limits::kMinTransferBytesPerSecond a second is given up. One
// that brings none is the stall rule's (libcurl's low-speed limit of one byte
// a second), which only sees a transfer that stops; this one also ends one
// that trickles.
int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->stoppable && stop::Requested()) {
    transfer->cut = std::string(kStoppedText);
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - transfer->window_start < std::chrono::seconds(transfer->window_seconds)) return 0;
  const curl_off_t moved = downloaded - transfer->window_bytes;
  if (moved > 0 && moved < static_cast<curl_off_t>(limits::kMinTransferBytesPerSecond) *
                               transfer->window_seconds) {
    transfer->cut = fmt::format("the transfer was slower than {} bytes/sec over {} seconds",
                                limits::kMinTransferBytesPerSecond, transfer->window_seconds);
    return 1;
  }
  transfer->window_bytes = downloaded;
  transfer->window_start = now;
  return 0;
}

// Request headers that carry a right of their own: they go to the origin the
// request was made for, never to another host a redirect points at.
bool IsCredentialHeader(std::string_view header) {
  for (std::string_view name : {"authorization:", "x-pan-key:", "cookie:"}) {
    if (header.size() >= name.size() && strncasecmp(header.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  Result<url::UrlParts> x = url::Parse(a), y = url::Parse(b);
  return x.ok() && y.ok() && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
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

// Failures of the connection that another try may not meet. Not among them:
// timeouts (the stall rule: a server that sends nothing for that long would
// hold the run as long again), names that do not resolve, certificates.
bool IsTransient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// What one hop of a request sends: the request as its caller wrote it, or as
// a redirect rewrote its method, target and body.
struct Hop {
  const HttpRequest& request;  // headers, repeatability, the answer's limit
  const std::string& method;
  const std::string& target;
  const std::string& body;
  bool credentials;  // false once a redirect has left the request's origin
  const BodySink* sink;
};

// The trust stores the environment names. They are part of the handle's
// fixed settings, which are made again when these change.
struct TrustStores {
  std::string file, dir;
  bool operator==(const TrustStores&) const = default;
};

TrustStores TrustStoresOfEnvironment() {
  const char* file = Env("SSL_CERT_FILE");
  const char* dir = Env("SSL_CERT_DIR");
  return {file != nullptr ? file : "", dir != nullptr ? dir : ""};
}

// libcurl's OpenSSL backend has each connection free its TLS read buffer
// (some 17 KB) whenever it is drained, and allocate it again for the next
// record: for a list of tens of megabytes, thousands of large allocations,
// each searching a heap that the run's records have filled with small
// blocks. A connection keeps its buffer for its life instead: three
// connections a run. The callback is given the backend's own context, so it
// is set only when that backend is the OpenSSL this program is built with.
bool TlsIsOurOpenSsl() {
  static const bool ours = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const std::string prefix = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
    return info != nullptr && info->ssl_version != nullptr &&
           std::string_view(info->ssl_version).starts_with(prefix);
  }();
  return ours;
}

CURLcode KeepTlsReadBuffer(CURL*, void* context, void*) {
  SSL_CTX_clear_mode(static_cast<SSL_CTX*>(context), SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

}  // namespace

// The one owner of the easy handle: it is cleaned up here and nowhere else.
// What is the same for every request to the peer (callbacks, timeouts, TLS,
// keep-alive) is set once per handle; a request sets only what is its own.
struct HttpClient::Impl {
  explicit Impl(HttpOptions client_options) : options(client_options) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (initialised) handle = curl_easy_init();
  }
  ~Impl() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  HttpResult Perform(const Hop& hop);

  HttpOptions options;
  CURL* handle = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;

 private:
  CURLcode Configure(const TrustStores& stores);
  CURLcode SetRequestOptions(const Hop& hop);
  bool SetHeaders(const Hop& hop);
  void ReadOutcome(CURLcode code, HttpResult& result) const;

  // The fixed settings are made (false until the first request, and again
  // after a failure), and for which trust stores.
  bool configured_ = false;
  TrustStores stores_;
  // The header list the handle holds, and what it was built from.
  std::unique_ptr<curl_slist, SlistFree> header_list_;
  std::vector<std::string> listed_headers_;
  bool listed_credentials_ = false;
  bool has_header_list_ = false;
};

// The settings every request to the peer shares. This is also the place for
// any other per-transfer rule: OnProgress, the progress callback, is called
// through the whole of every transfer and may end it.
CURLcode HttpClient::Impl::Configure(const TrustStores& stores) {
  // Reset keeps the connection, so every request to one peer still reuses the
  // same TLS session.
  curl_easy_reset(handle);
  CURLcode setup = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  // Used only when no CURLOPT_POSTFIELDS is set: for a request not safe to
  // repeat.
  set(CURLOPT_READFUNCTION, &OnReadBody);
  set(CURLOPT_READDATA, static_cast<void*>(&transfer));
  set(CURLOPT_SEEKFUNCTION, &RefuseRewind);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 60L);
  set(CURLOPT_TCP_KEEPINTVL, 30L);
  set(CURLOPT_USERAGENT, "kestrelsync/" KESTRELSYNC_VERSION);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (TlsIsOurOpenSsl()) set(CURLOPT_SSL_CTX_FUNCTION, &KeepTlsReadBuffer);
  // Like OpenSSL's own tools, honour another trust store named by the
  // environment (a private CA, or the throw-away CA of the tests and demo).
  if (!stores.file.empty()) set(CURLOPT_CAINFO, stores.file.c_str());
  if (!stores.dir.empty()) set(CURLOPT_CAPATH, stores.dir.c_str());
  // The reset dropped the handle's header list.
  has_header_list_ = false;
  return setup;
}

// The settings of one hop: its target, method, body and headers.
CURLcode HttpClient::Impl::SetRequestOptions(const Hop& hop) {
  CURLcode setup = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_URL, hop.target.c_str());
  // libcurl reads https_proxy, HTTPS_PROXY, no_proxy and NO_PROXY itself, but
  // for http URLs only the lower-case http_proxy; users expect both spellings.
  const char* proxy = nullptr;
  if (hop.target.starts_with("http://") && Env("http_proxy") == nullptr) {
    proxy = Env("HTTP_PROXY");
  }
  set(CURLOPT_PROXY, proxy);  // none: libcurl's own reading of the environment
  // The whole transfer ends by the run's time limit (a backstop of the stop
  // request, which the progress callback sees), or within the client's own
  // budget; 0 (none) undoes the previous request's.
  long long budget_ms = options.stoppable ? stop::TimeLeft().count() + 1000 : 0;
  if (options.total_seconds > 0) {
    const long long own = static_cast<long long>(options.total_seconds) * 1000;
    budget_ms = budget_ms == 0 ? own : std::min(budget_ms, own);
  }
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(budget_ms));
  // Each method's options undo what another method's request left set.
  if (hop.method == "GET") {
    set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, hop.request.repeatable ? hop.body.c_str() : nullptr);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    set(CURLOPT_CUSTOMREQUEST, hop.method != "POST" ? hop.method.c_str() : nullptr);
  }
  return setup;
}

// The request's headers, after "Expect:" (no 100-continue round trip). The
// list is built again only when they differ from the previous request's: the
// requests to one peer nearly always carry the same ones.
bool HttpClient::Impl::SetHeaders(const Hop& hop) {
  if (has_header_list_ && hop.credentials == listed_credentials_ &&
      hop.request.headers == listed_headers_) {
    return true;
  }
  has_header_list_ = false;
  std::unique_ptr<curl_slist, SlistFree> list;
  auto add = [&list](const std::string& header) {
    curl_slist* grown = curl_slist_append(list.get(), header.c_str());
    if (grown != nullptr) {
      static_cast<void>(list.release());
      list.reset(grown);
    }
    return grown != nullptr;
  };
  bool ok = add("Expect:");
  for (const std::string& header : hop.request.headers) {
    if (!hop.credentials && IsCredentialHeader(header)) continue;
    ok = ok && add(header);
  }
  if (!ok || curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get()) != CURLE_OK) return false;
  header_list_ = std::move(list);
  listed_headers_ = hop.request.headers;
  listed_credentials_ = hop.credentials;
  has_header_list_ = true;
  return true;
}

// The status, Retry-After and error of a finished transfer.
void HttpClient::Impl::ReadOutcome(CURLcode code, HttpResult& result) const {
  long status = 0;
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  result.status = code == CURLE_OK || !BeforeAnswer(code) ? status : 0;
  curl_off_t retry_after = -1;
  if (result.status != 0 &&
      curl_easy_getinfo(handle, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK &&
      retry_after > 0) {
    result.retry_after = retry_after;
  }
  if (code == CURLE_OK) return;
  result.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  if (code == CURLE_SEND_FAIL_REWIND) {
    result.error =
        "the connection closed before the answer arrived; not sent again, the request is not "
        "safe to repeat";
  }
  if (transfer.sink_refused) result.error = "the answer was refused by its reader";
  if (!transfer.cut.empty()) result.error = transfer.cut;
  result.transient = !transfer.sink_refused && transfer.cut.empty() && IsTransient(code);
}

// One exchange, without following a redirect. The error is the cause alone.
HttpResult HttpClient::Impl::Perform(const Hop& hop) {
  HttpResult result;
  transfer = Transfer{};
  transfer.body = &result.body;
  transfer.sink = hop.sink;
  transfer.once = OnceBody{.text = &hop.body, .sent = 0};
  transfer.max_body = hop.request.max_body_bytes;
  transfer.body_kind = hop.request.body_kind;
  // The floor's window is twice the stall limit, so that a transfer that
  // stops altogether is still told by the stall rule.
  transfer.window_seconds = 2 * options.stall_seconds;
  transfer.stoppable = options.stoppable;
  if (options.stoppable && stop::Requested()) {
    result.error = "not sent: the run is stopping";
    return result;
  }
  transfer.window_start = std::chrono::steady_clock::now();
  error_buffer[0] = '\0';

  CURLcode setup = CURLE_OK;
  if (TrustStores stores = TrustStoresOfEnvironment(); !configured_ || stores != stores_) {
    configured_ = false;
    setup = Configure(stores);
    if (setup == CURLE_OK) {
      configured_ = true;
      stores_ = std::move(stores);
    }
  }
  if (setup == CURLE_OK) setup = SetRequestOptions(hop);
  if (setup == CURLE_OK && !SetHeaders(hop)) {
    result.error = "out of memory building the request headers";
    return result;
  }
  if (setup != CURLE_OK) {
    // The next request starts from a fresh handle's settings.
    configured_ = false;
    result.error = fmt::format("setting up the request failed: {}", curl_easy_strerror(setup));
    return result;
  }
  ReadOutcome(curl_easy_perform(handle), result);
  return result;
}

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>(options)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpResult HttpClient::Send(const HttpRequest& request) { return Send(request, nullptr); }

const HttpOptions& HttpClient::options() const {
  static const HttpOptions kMovedFrom{};
  return impl_ ? impl_->options : kMovedFrom;
}

HttpResult HttpClient::Send(const HttpRequest& request, const BodySink& sink) {
  // The URL as a message may show it is needed only when something fails: a
  // successful request (nearly all of them) never pays for masking it.
  auto shown = [&request] {
    return request.shown_url.empty() ? url::MaskSecrets(request.url) : request.shown_url;
  };
  if (!impl_ || impl_->handle == nullptr) {
    return HttpResult{.status = 0,
                      .body = {},
                      .error = fmt::format("{} \"{}\": the HTTP client could not be initialised",
                                           request.method, shown()),
                      .retry_after = -1,
                      .limit_info = {}};
  }
  // Redirects are followed here rather than by libcurl, so that each hop can
  // decide what the next one carries.
  std::string method = request.method, target = request.url;
  const std::string* body = &request.body;
  static const std::string kNoBody;
  bool credentials = true;
  const Transfer& transfer = impl_->transfer;
  for (long redirects = 0;; ++redirects) {
    HttpResult result = impl_->Perform(Hop{.request = request,
                                           .method = method,
                                           .target = target,
                                           .body = *body,
                                           .credentials = credentials,
                                           .sink = sink ? &sink : nullptr});
    if (!result.error.empty() || !transfer.IsRedirect()) {
      result.limit_info = std::move(impl_->transfer.limit_info);
      if (!result.error.empty()) {
        result.error = fmt::format("{} \"{}\": {}", request.method, shown(), result.error);
      }
      return result;
    }
    HttpResult failed;
    if (redirects == kMaxRedirects) {
      failed.error = fmt::format("{} \"{}\": stopped after {} redirects", request.method, shown(),
                                 kMaxRedirects);
      return failed;
    }
    char* location = nullptr;
    if (curl_easy_getinfo(impl_->handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK) {
      location = nullptr;
    }
    if (location == nullptr || !(std::string_view(location).starts_with("https://") ||
                                 std::string_view(location).starts_with("http://"))) {
      failed.error =
          fmt::format("{} \"{}\": redirect to an unusable location", request.method, shown());
      return failed;
    }
    // As HTTP has it: 303 asks for a GET, and so do 301 and 302 after a POST;
    // 307 and 308 repeat the request as it was.
    if (transfer.status == 303 ||
        ((transfer.status == 301 || transfer.status == 302) && method == "POST")) {
      method = "GET";
      body = &kNoBody;
    }
    // A request body may hold a password or a client secret: it is repeated
    // to the origin it was written for only, and nothing leaves https.
    const bool same_origin = SameOrigin(target, location);
    if (target.starts_with("https://") && !std::string_view(location).starts_with("https://")) {
      failed.error = fmt::format("{} \"{}\": redirect from https to plain http refused",
                                 request.method, shown());
      return failed;
    }
    if (!same_origin && !body->empty()) {
      failed.error = fmt::format("{} \"{}\": redirect of a request body to another host refused",
                                 request.method, shown());
      return failed;
    }
    credentials = credentials && same_origin;
    target = location;
  }
}

}  // namespace kestrelsync
