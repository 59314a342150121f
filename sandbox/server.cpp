#include "sandbox/server.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "sandbox/fleet.hpp"
#include "sandbox/stand_ins.hpp"
#include "sandbox/tls.hpp"

namespace kestrelsync::sandbox {
namespace {

// An empty TMPDIR counts as unset. The caller owns the folder; the sandbox's destructor removes
// it.
std::string MakeScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestrelsync-sandbox-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` must be writable and holds the real name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
  return pattern;
}

Request Convert(const httplib::Request& from) {
  Request to;
  to.method = from.method;
  to.path = from.path;
  for (const auto& [name, value] : from.params) to.params.emplace(name, value);
  for (const auto& [name, value] : from.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    to.headers.emplace(lower, value);
  }
  to.body = from.body;
  return to;
}

bool ContentFault(const std::string& kind) {
  return kind == "refuse" || kind == "status" || kind == "malformed" || kind == "encoding" ||
         kind == "http-instance" || kind == "locked";
}

const char* DefaultType(const std::string& service) {
  if (service == "pano") return "application/xml; charset=UTF-8";
  if (service == "crm") return "application/json;charset=UTF-8";
  return "text/plain; charset=utf-8";
}

// The answer padded with `bytes` of filler where its reader ignores it: an
// element just inside the root of an XML document, a member at the start of a
// JSON object. The padding is made as it is sent, never held whole.
Answer Padded(Answer answer, long long bytes) {
  // Kept behind a shared_ptr because the generator is a std::function, which may be copied: copies
  // must share one progress. Stage 0 means the head is unsent, 1 the padding is under way, 2 the
  // rest is out and only `next` remains.
  struct State {
    std::function<bool(std::string&)> next;  // the answer's own pieces, when streamed
    std::string head;                        // up to the padding, its opening included
    std::string rest;                        // the padding's end and the first piece's rest
    long long left = 0;
    int stage = 0;
    bool more = false;
  };
  auto state = std::make_shared<State>();
  std::string first;
  // The first piece is pulled right away, since the place for the padding has to be found in it.
  // `more` remembers whether the stream goes on after that piece.
  if (answer.next_piece) {
    state->more = answer.next_piece(first);
    state->next = std::move(answer.next_piece);
  } else {
    first = std::move(answer.body);
  }
  size_t cut = 0;
  std::string open = "<padding>", close = "</padding>";
  // With {"a":1} the result is {"padding":"xxx","a":1}. With {} the closing part leaves the comma
  // out, giving {"padding":"xxx"}, as a trailing comma would not be valid JSON.
  if (!first.empty() && first.front() == '{') {
    cut = 1;
    open = "\"padding\":\"";
    close = first.size() > 1 && first[1] == '}' ? "\"" : "\",";
  } else {
    // Steps over tags starting with <? or <!, so that the cut lands after the root's start tag and
    // not inside the prolog. Text without a complete tag gets the padding at its end.
    size_t start = first.find('<');
    while (start != std::string::npos && start + 1 < first.size() &&
           (first[start + 1] == '?' || first[start + 1] == '!')) {
      start = first.find('<', start + 1);
    }
    const size_t end = start == std::string::npos ? start : first.find('>', start);
    cut = end == std::string::npos ? first.size() : end + 1;
  }
  state->head = first.substr(0, cut) + open;
  state->rest = close + first.substr(cut);
  state->left = bytes;
  answer.body.clear();
  answer.next_piece = [state](std::string& out) {
    if (state->stage == 0) {
      out += state->head;
      state->stage = 1;
      return true;
    }
    if (state->left > 0) {
      // At most 64 KiB a call, so 1 MiB of padding takes 16 calls.
      const long long n = std::min<long long>(state->left, 64LL * 1024);
      out.append(static_cast<size_t>(n), 'x');
      state->left -= n;
      return true;
    }
    if (state->stage == 1) {
      out += state->rest;
      state->stage = 2;
      // For a whole body `more` is false and the answer ends here; `next` is empty then and must
      // not be called.
      return state->more;
    }
    return state->next(out);
  };
  return answer;
}

// The whole text of an answer, streamed or not.
std::string WholeBody(Answer& answer) {
  std::string body = std::move(answer.body);
  if (answer.next_piece) {
    // The call that returns false may still have appended the last piece, so the loop needs no
    // further step after it.
    while (answer.next_piece(body)) {
    }
    answer.next_piece = nullptr;
  }
  answer.body.clear();
  return body;
}

// The answer with hostile content inside its first record, where the job
// keeps what it reads: a device or licence `entry`, the `key`, a login's
// `result`, a query's first record, or the first object of any other JSON
// answer. `make` appends the next piece of that content and returns false
// after the last one; the content is made as it is sent, never held whole.
Answer Inside(Answer answer, bool json_members,
              std::function<bool(bool json, std::string& out)> make) {
  const std::string body = WholeBody(answer);
  // Decided by the first byte alone: a body starting with white space is handled as XML.
  const bool json = !body.empty() && (body.front() == '{' || body.front() == '[');
  size_t cut = 0;
  if (json) {
    size_t records = body.find("\"records\":[{");
    if (records != std::string::npos) {
      // 12 is the length of the searched text, so the cut falls just after the brace of the first
      // record. An empty records array does not match, and the first brace of the body is used
      // instead.
      cut = records + 12;
    } else {
      const size_t brace = body.find('{');
      cut = brace == std::string::npos ? 0 : brace + 1;
    }
  } else {
    // The tags are tried in order of preference, not of position: an entry wins over a key that
    // stands before it. "<entry" is left open so that tags with attributes match too. If none is
    // found the cut stays 0 and the content goes before the body.
    for (const char* open : {"<entry", "<key>", "<result>"}) {
      const size_t at = body.find(open);
      if (at == std::string::npos) continue;
      const size_t end = body.find('>', at);
      if (end != std::string::npos) {
        cut = end + 1;
        break;
      }
    }
  }
  struct State {
    std::string head, tail;
    std::function<bool(bool, std::string&)> make;
    int stage = 0;
  };
  auto state = std::make_shared<State>();
  state->head = body.substr(0, cut);
  state->tail = body.substr(cut);
  // A JSON member needs a comma after it unless it is the object's last.
  if (json && json_members && !state->tail.empty() && state->tail.front() != '}') {
    // Cutting {"a":1} after its brace leaves "a":1} as the tail, which needs the comma once a
    // member is put before it. From {} only the brace is left, and it needs none.
    state->tail.insert(0, ",");
  }
  state->make = std::move(make);
  answer.next_piece = [state, json](std::string& out) {
    if (state->stage == 0) {
      out += state->head;
      state->stage = 1;
      return true;
    }
    if (state->stage == 1) {
      if (state->make(json, out)) return true;
      state->stage = 2;
      // The end of the made content is not the end of the answer: returning true brings one more
      // call, which sends the tail.
      return true;
    }
    out += state->tail;
    return false;
  };
  return answer;
}

// N nested elements or arrays.
Answer Deep(Answer answer, long long levels) {
  auto left = std::make_shared<long long>(levels);
  auto closing = std::make_shared<long long>(levels);
  auto opened = std::make_shared<bool>(false);
  return Inside(std::move(answer), true, [=](bool json, std::string& out) {
    if (json && !*opened) out += "\"deep\":";
    *opened = true;
    constexpr long long kPiece = 16LL * 1024;
    if (*left > 0) {
      const long long n = std::min(*left, kPiece);
      for (long long i = 0; i < n; ++i) out += json ? "[" : "<d>";
      *left -= n;
      // Returns true even when the last opening has just gone out, as the closings start with the
      // next call.
      return true;
    }
    const long long n = std::min(*closing, kPiece);
    for (long long i = 0; i < n; ++i) out += json ? "]" : "</d>";
    *closing -= n;
    return *closing > 0;
  });
}

// `bytes` of empty elements or of one member's text; negative: without end.
Answer Wide(Answer answer, long long bytes) {
  auto left = std::make_shared<long long>(bytes);
  auto opened = std::make_shared<bool>(false);
  return Inside(std::move(answer), true, [=](bool json, std::string& out) {
    if (json && !*opened) out += "\"wide\":\"";
    *opened = true;
    constexpr long long kPiece = 64LL * 1024;
    // A negative size is never counted down, so it stays negative and every call makes a full
    // piece.
    const long long n = *left < 0 ? kPiece : std::min(*left, kPiece);
    if (json) {
      out.append(static_cast<size_t>(n), 'x');
    } else {
      // Whole elements of 4 bytes only. 64 KiB divides evenly, so just the last piece can fall
      // short: 10 bytes give two elements, 8 bytes.
      for (long long i = 0; i + 4 <= n; i += 4) out += "<w/>";
    }
    if (*left < 0) return true;
    *left -= n;
    if (*left > 0) return true;
    // The string is opened in the first call and closed in the last one, so an endless member
    // stays an unfinished string.
    if (json) out += "\"";
    return false;
  });
}

// One start tag holding `bytes` of attributes, inside the first record of an
// XML answer.
Answer LongTag(Answer answer, long long bytes) {
  auto left = std::make_shared<long long>(bytes);
  auto made = std::make_shared<long long>(0);
  // Passes false for `json_members`, because what is added is an element and no comma may follow
  // it.
  return Inside(std::move(answer), false, [=](bool, std::string& out) {
    if (*made == 0) out += "<t";
    const size_t start = out.size();
    while (*left > 0 && out.size() - start < size_t{64} * 1024) {
      const size_t before = out.size();
      // The running number gives each attribute its own name, as XML forbids the same name twice
      // in a tag. The format pads an empty string to 100 x's, so the first attribute takes 106
      // bytes. The size is checked before an attribute is added, so the total can overshoot by
      // less than one attribute.
      fmt::format_to(std::back_inserter(out), " a{}=\"{:x>100}\"", ++*made, "");
      *left -= static_cast<long long>(out.size() - before);
    }
    if (*left > 0) return true;
    out += "/>";
    return false;
  });
}

// The list with `count` short entries of serials of their own (MANY...) at
// its head, made as they are sent.
Answer MoreEntries(Answer answer, long long count) {
  struct State {
    std::function<bool(std::string&)> next;  // the list's own pieces
    std::string rest;                        // the first piece after the list's opening
    long long made = 0;
    long long count = 0;
    bool more = false;
    int stage = 0;
  };
  auto state = std::make_shared<State>();
  std::string first;
  if (answer.next_piece) {
    state->more = answer.next_piece(first);
    state->next = std::move(answer.next_piece);
  } else {
    first = std::move(answer.body);
  }
  const size_t devices = first.find("<devices>");
  // 9 is the length of the tag. Without it the cut is 0 and the entries come before the text.
  const size_t cut = devices == std::string::npos ? 0 : devices + 9;
  std::string head = first.substr(0, cut);
  state->rest = first.substr(cut);
  state->count = count;
  answer.body.clear();
  answer.next_piece = [state, head](std::string& out) {
    if (state->stage == 0) {
      out += head;
      state->stage = 1;
      return true;
    }
    if (state->made < state->count) {
      const size_t start = out.size();
      // Stops at the count or at about 64 KiB, whichever comes first; `made` carries over to the
      // next call. The number is padded to ten digits, so the first serial is MANY0000000001.
      while (state->made < state->count && out.size() - start < size_t{64} * 1024) {
        const long long n = ++state->made;
        fmt::format_to(std::back_inserter(out),
                       "\n    <entry name=\"MANY{0:010}\"><serial>MANY{0:010}</serial>"
                       "<serial-no>MANY{0:010}</serial-no></entry>",
                       n);
      }
      return true;
    }
    // Reached once the entries are used up, or at once when `count` is 0.
    if (state->stage == 1) {
      out += state->rest;
      state->stage = 2;
      return state->more;
    }
    return state->next(out);
  };
  return answer;
}

// A query page that is never the last: `records` new records, a new
// next-batch URL, and a totalSize that does not stop it.
Answer EndlessPage(int records) {
  // Static and atomic: requests served at the same time draw different page numbers, so the next
  // URL is a new one on each page.
  static std::atomic<long long> pages{0};
  const long long page = ++pages;
  std::string out = "{\"totalSize\":1000000000,\"done\":false,\"nextRecordsUrl\":";
  out += fmt::format("\"/services/data/v54.0/query/01gPAGES{:010}-2000\",\"records\":[", page);
  for (int i = 0; i < records; ++i) {
    if (i > 0) out += ',';
    // The doubled braces are literal braces to fmt. Record 7 of page 3 gets the number 300007 in
    // its Id and the serial PAGE0000000003000007. Ids stay distinct between pages as long as a
    // page holds no more than 100,000 records.
    out += fmt::format(
        "{{\"attributes\":{{\"type\":\"PaloAlto_Firewall__c\"}},\"Id\":\"a0X{:015}\","
        "\"Name\":\"page {}\",\"Numero_de_serie__c\":\"PAGE{:010}{:06}\",\"Compte__c\":null}}",
        page * 100'000 + i, page, page, i);
  }
  out += "]}";
  return Answer(200, "application/json;charset=UTF-8", std::move(out));
}

}  // namespace

struct Sandbox::Impl {
  struct Port {
    std::unique_ptr<StandIn> stand_in;
    std::unique_ptr<httplib::Server> server;
    int port = 0;
    std::thread thread;
  };
  struct LogEntry {
    // Serve() fills an entry by position, from `service` to `status`: keep the order of these
    // members.
    std::string service, endpoint, method, path, fault, body;
    int connection = 0;
    int status = 0;
    int records = -1;                    // records in a collection call's body
    int peer = 0;                        // the server of a pair (1 or 2); 0: no pair
    std::string target{};                // with --log-exchanges: as sent, query included
    std::vector<std::string> headers{};  // with --log-exchanges: "Name: value"
  };

  explicit Impl(const Options& opts);
  // Runs on the server library's worker threads, several at a time; what lies below `mutex` may be
  // touched only while holding it.
  void Serve(StandIn& stand_in, const httplib::Request& request, httplib::Response& response);
  void Send(Answer answer, httplib::Response& response, bool drop);
  /// Waits `ms` milliseconds, or until the sandbox stops (ms < 0: until then).
  void Wait(long long ms);
  // For TLS ports only. The control port, and the webhook when it runs without TLS, build their
  // own http URLs.
  std::string Url(int port) const {
    return "https://" + options.listen + ":" + std::to_string(port);
  }

  Options options;
  Fleet fleet;
  std::string dir;
  std::string ca_file;
  ManagementServer* pano = nullptr;
  std::string jwt_key_file;  // with --login jwt
  CrmOrg* crm = nullptr;
  Webhook* webhook = nullptr;
  // pano, crm, webhook, the second pano of a pair, then the control port (no
  // stand-in).
  std::vector<Port> ports;

  // Mutable because StateJson() is const and still has to lock it.
  mutable std::mutex mutex;  // guards what follows
  // Signals both `stopping` and `released`, so each waiter must test its own condition on waking.
  std::condition_variable stopping_cv;
  bool stopping = false;
  bool released = false;  // GET /release came: held requests go on
  int held = 0;           // requests waiting for it now
  // One counter for each entry of options.faults, at the same index.
  std::vector<int> fault_hits;
  long long crm_requests = 0;  // the org's API usage, as --api-limit tells it
  std::map<std::string, std::map<int, int>> connections;  // service -> remote port -> number
  std::vector<LogEntry> log;
};

// Binds the ports but runs no server. `options.ha` must hold at least one element, since its front
// configures the first management server.
Sandbox::Impl::Impl(const Options& opts) : options(opts), fleet(opts.fleet), dir(MakeScratchDir()) {
  fault_hits.assign(options.faults.size(), 0);
  KeyPair ca = MakeCa();
  LeafOptions leaf;
  // Clients compare the address in the URL with those in the certificate, so another listen
  // address has to be listed there.
  if (options.listen != "127.0.0.1") leaf.ip_addresses.push_back(options.listen);
  KeyPair server = MakeLeaf(ca, leaf);
  // A file named by the options lies outside the scratch folder, unless its path points there, and
  // so outlives the sandbox.
  ca_file = options.ca_file.empty() ? dir + "/ca.pem" : options.ca_file;
  const std::string cert = dir + "/server.pem", key = dir + "/server.key";
  // The files must exist before the TLS servers are made below, which load them by path.
  if (!WriteFile(ca_file, ca.cert_pem) || !WriteFile(cert, server.cert_pem) ||
      !WriteFile(key, server.key_pem)) {
    throw std::runtime_error("cannot write the certificates to " + dir);
  }

  auto pano_owned =
      std::make_unique<ManagementServer>(fleet, options.credentials, options.ha.front(), 1);
  auto crm_owned =
      std::make_unique<CrmOrg>(fleet, options.credentials, options.known, options.page_size);
  if (options.known_current) crm_owned->MakeKnownCurrent(fleet, options.known);
  crm_owned->SeedDuplicateRecords(options.duplicate_records);
  crm_owned->set_session_requests(options.session_requests);
  crm_owned->SeedStaleRecords(options.orphans, options.orphans_without_serial);
  std::set<std::string> refused;
  // The option holds positions in the fleet; the org is given serials. Naming a device twice
  // changes nothing, as this is a set.
  for (int n : options.refuse_writes) refused.insert(fleet.Serial(n));
  crm_owned->RefuseWrites(std::move(refused));
  if (options.login == "jwt") {
    // The connected app's certificate: the org keeps the key pair, the job
    // gets the private half as a file readable by its user only.
    jwt_key_file = dir + "/jwt-private-key.pem";
    const std::string key_pem = MakeRsaKeyPem();
    if (!WriteFile(jwt_key_file, key_pem) || chmod(jwt_key_file.c_str(), 0600) != 0) {
      throw std::runtime_error("cannot write the private key to " + dir);
    }
    crm_owned->set_jwt_key(key_pem);
    crm_owned->set_jwt_audience(options.jwt_audience);
  }
  auto webhook_owned =
      std::make_unique<Webhook>(options.credentials, options.fleet.seed, options.teams_tenant);
  // Taken before the owners are moved away and left null. Moving a unique_ptr does not move the
  // object, so the pointers stay valid.
  pano = pano_owned.get();
  crm = crm_owned.get();
  webhook = webhook_owned.get();
  std::vector<std::unique_ptr<StandIn>> stand_ins;
  stand_ins.push_back(std::move(pano_owned));
  stand_ins.push_back(std::move(crm_owned));
  stand_ins.push_back(std::move(webhook_owned));
  // The second server of a pair: the same fleet, its own port and state.
  if (options.ha.size() > 1) {
    stand_ins.push_back(
        std::make_unique<ManagementServer>(fleet, options.credentials, options.ha[1], 2));
  }
  for (auto& stand_in : stand_ins) {
    Port p;
    const std::string service = stand_in->service();
    std::string cert_path = cert, key_path = key;
    // Looks for certificate faults aimed at this service. With several, the last one decides which
    // files the server loads.
    for (const Fault& f : options.faults) {
      if (f.kind != "cert" || f.target != service) continue;
      // A certificate the job must refuse: from a CA it does not trust, for
      // another name, or out of date.
      LeafOptions odd = leaf;
      KeyPair signer = ca;
      if (f.arg == "untrusted") {
        // A fresh CA that is not written to `ca_file`: the names and dates are right and only the
        // chain of trust fails.
        signer = MakeCa();
      } else if (f.arg == "wrong-host") {
        odd.dns_names = {"wrong-host.invalid"};
        odd.ip_addresses = {"127.0.0.2"};
      } else {
        // Any other argument ends here: valid from 60 days ago until one day ago, at 86400 seconds
        // a day.
        odd.not_before_seconds = -86400L * 60;
        odd.not_after_seconds = -86400L;
      }
      KeyPair pair = MakeLeaf(signer, odd);
      cert_path = dir + "/" + service + "-" + f.arg + ".pem";
      key_path = dir + "/" + service + "-" + f.arg + ".key";
      if (!WriteFile(cert_path, pair.cert_pem) || !WriteFile(key_path, pair.key_pem)) {
        throw std::runtime_error("cannot write the certificates to " + dir);
      }
    }
    if (service == "webhook" && options.webhook_http) {
      // Plain HTTP needs no certificate, so a certificate fault for the webhook has no effect in
      // this mode.
      p.server = std::make_unique<httplib::Server>();
    } else {
      auto ssl = std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str());
      // The library's constructor reports a bad certificate or key through is_valid(), not by
      // throwing.
      if (!ssl->is_valid()) throw std::runtime_error("cannot load the server certificate");
      p.server = std::move(ssl);
    }
    p.stand_in = std::move(stand_in);
    ports.push_back(std::move(p));
  }
  ports.push_back(Port{nullptr, std::make_unique<httplib::Server>(), 0, {}});

  for (Port& p : ports) {
    httplib::Server& s = *p.server;
    // No cap on the requests of one connection; an idle one is closed after
    // a few seconds, as common web servers do (stopping waits for them).
    s.set_keep_alive_max_count(1000000000);
    s.set_keep_alive_timeout(5);
    s.set_read_timeout(60);
    s.set_payload_max_length(size_t{64} * 1024 * 1024);
    // Accepted sockets inherit these. Without TCP_NODELAY the body of an
    // answer waits for the client's delayed acknowledgement of its headers,
    // some 40 ms per request.
    s.set_socket_options([](socket_t sock) {
      int yes = 1;
      // Setting socket options replaces the library's default callback, so address reuse has to be
      // asked for here.
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    // The system picks the port; the number is kept because every URL handed out is built from it.
    p.port = s.bind_to_any_port(options.listen);
    if (p.port <= 0) throw std::runtime_error("cannot bind a port on " + options.listen);
    if (p.stand_in) {
      StandIn* stand_in = p.stand_in.get();
      auto handler = [this, stand_in](const httplib::Request& req, httplib::Response& res) {
        Serve(*stand_in, req, res);
      };
      s.Get(".*", handler).Post(".*", handler).Patch(".*", handler).Put(".*", handler);
      s.Delete(".*", handler).Options(".*", handler);
    }
  }
  // Possible only after the loop, since the URL contains the port that was just bound.
  crm->set_instance_url(Url(ports[1].port));
}

// The mutex is released while waiting, so other requests go on. A /release also wakes this wait,
// but the condition looks at `stopping` alone and sends it back to sleep.
void Sandbox::Impl::Wait(long long ms) {
  std::unique_lock lock(mutex);
  if (ms < 0) {
    stopping_cv.wait(lock, [this] { return stopping; });
  } else {
    stopping_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
  }
}

void Sandbox::Impl::Serve(StandIn& stand_in, const httplib::Request& http_request,
                          httplib::Response& response) {
  const Request request = Convert(http_request);
  const std::string endpoint = stand_in.Endpoint(request);
  long long latency_ms = 0;
  std::optional<Fault> fault;
  int connection = 0;
  {
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < options.faults.size(); ++i) {
      const Fault& f = options.faults[i];
      if (!f.Covers(endpoint)) continue;
      // Counts every request the fault covers, even when another fault is already chosen. With
      // `only_request` at 2, the first covered request passes and the second is hit.
      const int hit = ++fault_hits[i];
      if (f.only_request > 0 && hit != f.only_request) continue;
      if (f.kind == "latency") {
        // Delays add up, so 100 and 200 make 300 ms, and they combine with one other fault: the
        // first that applies, in the order of the options.
        latency_ms += std::stoll(f.arg);
      } else if (!fault) {
        fault = f;
      }
    }
    // Connections are told apart by the client's port. A port seen before keeps its number; a new
    // one gets the map's size after insertion, so the third distinct port becomes connection 3.
    auto& by_port = connections[stand_in.service()];
    auto [it, added] = by_port.emplace(http_request.remote_port, 0);
    if (added) it->second = static_cast<int>(by_port.size());
    connection = it->second;
  }
  // Must stay outside the block above: Wait() locks the same mutex, which is not recursive.
  if (latency_ms > 0) Wait(latency_ms);
  // The argument is in seconds; without one the request waits until the sandbox stops. Afterwards
  // it is answered in the normal way.
  if (fault && fault->kind == "stall")
    Wait(fault->arg.empty() ? -1 : std::stoll(fault->arg) * 1000);
  if (fault && fault->kind == "hold") {
    std::unique_lock lock(mutex);
    ++held;
    // The flag stays set once /release has come, so later held requests pass straight through.
    // Testing `stopping` as well lets Stop() finish while requests are held. `held` lets a test
    // see in the state how many are waiting.
    stopping_cv.wait(lock, [this] { return stopping || released; });
    --held;
  }

  Answer answer;
  if (fault && ContentFault(fault->kind)) {
    // The request itself is not passed on, only its endpoint and the fault.
    answer = stand_in.Faulty(endpoint, *fault);
  } else if (fault && fault->kind == "reply") {
    // "503:busy" gives status 503 with the body "busy"; "503" alone gives an empty body.
    const size_t colon = fault->arg.find(':');
    answer.status = std::stoi(fault->arg.substr(0, colon));
    answer.content_type = DefaultType(stand_in.service());
    if (colon != std::string::npos) answer.body = fault->arg.substr(colon + 1);
  } else if (fault && fault->kind == "redirect") {
    answer = {307, "text/plain; charset=utf-8", "redirected\n"};
  } else if (fault && fault->kind == "deep") {
    answer = Deep(stand_in.Handle(request, endpoint), std::stoll(fault->arg));
  } else if (fault && fault->kind == "wide") {
    // The argument is in MiB: 3 << 20 is 3145728 bytes.
    answer = Wide(stand_in.Handle(request, endpoint), std::stoll(fault->arg) << 20);
  } else if (fault && fault->kind == "endless") {
    answer = Wide(stand_in.Handle(request, endpoint), -1);
  } else if (fault && fault->kind == "tag") {
    answer = LongTag(stand_in.Handle(request, endpoint), std::stoll(fault->arg) << 20);
  } else if (fault && fault->kind == "entries") {
    answer = MoreEntries(stand_in.Handle(request, endpoint), std::stoll(fault->arg));
  } else if (fault && fault->kind == "pages" && endpoint == "crm.query") {
    // Applies to queries only; on other endpoints this fault falls through to the normal answer.
    answer = EndlessPage(fault->arg.empty() ? 1 : std::stoi(fault->arg));
  } else if (fault && fault->kind == "trickle") {
    answer = stand_in.Handle(request, endpoint);
    // The body is collected first so that it can be handed out one byte a call. At the default 500
    // ms, a body of 100 bytes takes 50 seconds.
    auto body = std::make_shared<std::string>(WholeBody(answer));
    auto at = std::make_shared<size_t>(0);
    const long long ms = fault->arg.empty() ? 500 : std::stoll(fault->arg);
    answer.next_piece = [this, body, at, ms](std::string& out) {
      if (*at >= body->size()) return false;
      // Returns at once when the sandbox is stopping, so the remaining bytes go out without delay
      // and Stop() is not held up.
      Wait(ms);
      out += (*body)[(*at)++];
      return *at < body->size();
    };
  } else if (fault && fault->kind == "huge") {
    answer = Padded(stand_in.Handle(request, endpoint), std::stoll(fault->arg) << 20);
  } else if (fault && fault->kind == "body") {
    auto file = std::make_shared<std::ifstream>(fault->arg, std::ios::binary);
    if (!*file) {
      answer = {500, "text/plain", "the sandbox cannot read " + fault->arg + "\n"};
    } else {
      answer.content_type = DefaultType(stand_in.service());
      answer.next_piece = [file](std::string& out) {
        char buf[64 * 1024];
        file->read(buf, sizeof buf);
        // A short read sets the stream's fail state but still counts its bytes, so the last part
        // is kept. A file of exactly 64 KiB needs a second call, which adds nothing and ends the
        // answer.
        out.append(buf, static_cast<size_t>(file->gcount()));
        return static_cast<bool>(*file);
      };
    }
  } else {
    answer = stand_in.Handle(request, endpoint);
  }

  // A lost answer is logged with status 0, because the client sees none.
  LogEntry entry{stand_in.service(),
                 endpoint,
                 request.method,
                 request.path,
                 fault ? fault->Text() : "",
                 "",
                 connection,
                 fault && fault->kind == "lost" ? 0 : answer.status};
  // Only for a pair; otherwise `peer` stays 0 and the state leaves it out.
  if (auto* server = dynamic_cast<ManagementServer*>(&stand_in); server && options.ha.size() > 1) {
    entry.peer = server->peer();
  }
  // The webhook's path is its secret: the log names the endpoint instead.
  if (stand_in.service() == "webhook") entry.path = "/***";
  // A token request's body holds the client secret: it is not kept.
  if (endpoint == "crm.create" || endpoint == "crm.update" ||
      (stand_in.service() == "webhook" && endpoint != "webhook.token")) {
    entry.body = request.body;
  }
  if (endpoint.rfind("crm.collection.", 0) == 0) {
    entry.body = request.body;
    // Parsing without exceptions: a broken body gives a discarded value, which is not an object,
    // so `records` keeps its -1.
    const nlohmann::json doc = nlohmann::json::parse(request.body, nullptr, false);
    if (doc.is_object() && doc.contains("records") && doc["records"].is_array()) {
      entry.records = static_cast<int>(doc["records"].size());
    }
  }
  if (options.log_exchanges) {
    entry.target = http_request.target;
    entry.body = request.body;
    for (const auto& [name, value] : http_request.headers) {
      // What the server library adds itself, and what a client computes.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT" || strcasecmp(name.c_str(), "host") == 0 ||
          strcasecmp(name.c_str(), "content-length") == 0) {
        continue;
      }
      entry.headers.push_back(std::string(name).append(": ").append(value));
    }
  }
  if (options.verbose) {
    (void)std::fprintf(
        stderr, "sandbox: %s %s %s%s (connection %d) -> %d%s\n", entry.endpoint.c_str(),
        entry.method.c_str(), entry.path.c_str(),
        entry.records >= 0 ? (" (" + std::to_string(entry.records) + " records)").c_str() : "",
        connection, answer.status, fault ? (" [" + fault->Text() + "]").c_str() : "");
  }
  {
    std::lock_guard lock(mutex);
    // Moves the entry away, so the printing above has to come first.
    log.push_back(std::move(entry));
  }
  if (fault && fault->kind == "lost") {
    // The request was carried out; its answer never leaves: the connection
    // closes before a byte of it is written.
    if (http_request.ssl != nullptr) ::shutdown(SSL_get_fd(http_request.ssl), SHUT_RDWR);
    return;
  }
  // Saved now, since the answer is moved into Send() and the headers below depend on it. They can
  // still be added after Send(), as the library writes the response once this handler returns.
  const int status = answer.status;
  Send(std::move(answer), response, fault && fault->kind == "drop");
  // Points back at the same target. A client that follows it repeats the request, so with
  // `only_request` at 1 it is redirected once and then served.
  if (fault && fault->kind == "redirect") response.set_header("Location", http_request.target);
  // A negative setting means no header; 0 is sent as a value.
  if (options.retry_after >= 0 && (status == 429 || status == 503)) {
    response.set_header("Retry-After", std::to_string(options.retry_after));
  }
  if (options.api_limit > 0 && stand_in.service() == "crm" && endpoint != "crm.login" &&
      endpoint != "crm.token") {
    long long used = 0;
    {
      std::lock_guard lock(mutex);
      // Includes this request: with a limit of 100, the first one reports api-usage=1/100. Login
      // and token calls are not counted.
      used = ++crm_requests;
    }
    response.set_header("Sforce-Limit-Info", "api-usage=" + std::to_string(used) + "/" +
                                                 std::to_string(options.api_limit));
  }
}

// A generator becomes a chunked answer of unknown length; a whole body is sent with its length.
// `drop` cuts either of them short.
void Sandbox::Impl::Send(Answer answer, httplib::Response& response, bool drop) {
  response.status = answer.status;
  for (const auto& [name, value] : answer.headers) response.set_header(name, value);
  if (answer.next_piece) {
    // The provider may be copied by the library, so the copies share one generator and its
    // progress.
    auto next = std::make_shared<std::function<bool(std::string&)>>(std::move(answer.next_piece));
    response.set_chunked_content_provider(
        answer.content_type, [next, drop](size_t, httplib::DataSink& sink) {
          std::string piece;
          const bool more = (*next)(piece);
          // An empty piece is skipped, because a zero-length chunk marks the end in chunked
          // coding. A failed write means the client is gone, and false ends the answer.
          if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
          // A dropped answer ends after its first piece, without the closing chunk.
          if (drop) return false;
          // Writes the closing chunk that tells the client the answer is complete.
          if (!more) sink.done();
          return true;
        });
  } else if (drop) {
    auto body = std::make_shared<std::string>(std::move(answer.body));
    response.set_content_provider(body->size(), answer.content_type,
                                  [body](size_t offset, size_t, httplib::DataSink& sink) {
                                    // The headers announce the full size but half is sent: of 100
                                    // bytes the client gets 50 before the connection ends. A body
                                    // of one byte is not sent at all.
                                    if (offset == 0 && body->size() > 1)
                                      sink.write(body->data(), body->size() / 2);
                                    return false;
                                  });
  } else if (!answer.body.empty() || !answer.content_type.empty()) {
    response.set_content(answer.body, answer.content_type.c_str());
  }
}

// The routes are added here, before Start(), because the library does not lock its handler lists
// while serving.
Sandbox::Sandbox(const Options& options) : impl_(std::make_unique<Impl>(options)) {
  Impl& impl = *impl_;
  httplib::Server& control = *impl.ports.back().server;
  control.Get("/state", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(StateJson(), "application/json");
  });
  control.Get("/release", [this](const httplib::Request&, httplib::Response& res) {
    {
      // Set under the lock, so that a request cannot test the flag, miss the change and then sleep
      // through the notification.
      std::lock_guard lock(impl_->mutex);
      impl_->released = true;
    }
    impl_->stopping_cv.notify_all();
    res.set_content("released\n", "text/plain");
  });
  control.Get("/settings", [this](const httplib::Request&, httplib::Response& res) {
    json::Object object;
    for (const auto& [name, value] : JobSettings()) object[name] = value;
    res.set_content(json::Write(object), "application/json");
  });
}

Sandbox::~Sandbox() {
  // Comes first so that no server thread is left when the folder and the members go.
  Stop();
  std::error_code ignored;
  // The form with an error code, because an exception must not leave a destructor.
  std::filesystem::remove_all(impl_->dir, ignored);
}

// The ports were bound by the constructor, so each thread only has to accept and serve.
void Sandbox::Start() {
  for (Impl::Port& p : impl_->ports) {
    httplib::Server* server = p.server.get();
    p.thread = std::thread([server] { server->listen_after_bind(); });
  }
  // The sockets already accept connections; waiting until every server runs
  // makes a later Stop() certain to reach it.
  for (Impl::Port& p : impl_->ports) {
    while (!p.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Sandbox::Stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // Raised before the servers are told to stop: a worker still waiting in a request would
    // otherwise block the joins below.
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  for (Impl::Port& p : impl_->ports) {
    // A joinable thread means Start() ran and no Stop() has joined it yet, so a second call, such
    // as the destructor's, has nothing left to do.
    if (p.thread.joinable()) p.server->stop();
  }
  // Separate from the loop above so that the servers wind down side by side, not one after
  // another.
  for (Impl::Port& p : impl_->ports) {
    if (p.thread.joinable()) p.thread.join();
  }
}

// Needs only the bound ports and the options, so it works before Start().
Settings Sandbox::JobSettings() const {
  const Impl& impl = *impl_;
  const Credentials& c = impl.options.credentials;
  const bool workflow = impl.options.webhook_kind == "workflow";
  const std::string webhook_base =
      impl.options.webhook_http
          ? "http://" + impl.options.listen + ":" + std::to_string(impl.ports[2].port)
          : impl.Url(impl.ports[2].port);
  std::string pano_hosts = impl.options.listen + ":" + std::to_string(impl.ports[0].port);
  if (impl.options.ha.size() > 1) {
    pano_hosts += "," + impl.options.listen + ":" + std::to_string(impl.ports[3].port);
  }
  Settings settings = {
      {"PANORAMA_HOST", pano_hosts},
      {"PANORAMA_USERNAME", c.pano_user},
      {"PANORAMA_PASSWORD", c.pano_password},
      {"TEAMS_URL", webhook_base + (workflow ? impl.webhook->WorkflowPathAndQuery()
                                             : impl.webhook->ConnectorPath())},
  };
  // A workflow webhook on loopback cannot be told by its host.
  if (workflow) settings.emplace_back("TEAMS_WEBHOOK_KIND", "workflow");
  // Tokens are fetched from the webhook's own port, which is why the authority host is the same
  // base URL.
  if (impl.options.teams_tenant) {
    settings.insert(settings.end(), {{"TEAMS_TENANT_ID", c.teams_tenant},
                                     {"TEAMS_CLIENT_ID", c.teams_client_id},
                                     {"TEAMS_CLIENT_SECRET", c.teams_client_secret},
                                     {"AZURE_AUTHORITY_HOST", webhook_base}});
  }
  settings.insert(settings.end(), {
                                      {"SALESFORCE_LOGIN_URL", impl.Url(impl.ports[1].port)},
                                      {"SALESFORCE_CLIENT_ID", c.crm_client_id},
                                  });
  if (!impl.options.api_version.empty()) {
    settings.emplace_back("SALESFORCE_API_VERSION", impl.options.api_version);
  }
  // Each way of logging in gets its own settings; any value other than oauth or jwt means user,
  // password and security token.
  if (impl.options.login == "oauth") {
    settings.emplace_back("SALESFORCE_CLIENT_SECRET", c.crm_client_secret);
  } else if (impl.options.login == "jwt") {
    settings.insert(settings.end(), {{"SALESFORCE_USER", c.crm_user},
                                     {"SALESFORCE_PRIVATE_KEY_FILE", impl.jwt_key_file}});
  } else {
    settings.insert(settings.end(), {
                                        {"SALESFORCE_USER", c.crm_user},
                                        {"SALESFORCE_PWD", c.crm_password},
                                        {"SALESFORCE_SECURITY_TOKEN", c.crm_token},
                                    });
  }
  settings.emplace_back("SSL_CERT_FILE", impl.ca_file);
  return settings;
}

std::string Sandbox::StateJson() const {
  const Impl& impl = *impl_;
  std::string out = "{\"fleet\":{";
  impl.pano->AppendState(out);
  out += "},\"crm\":{";
  impl.crm->AppendState(out);
  out += "},\"webhook\":{";
  impl.webhook->AppendState(out);
  out += "},\"connections\":{";
  std::lock_guard lock(impl.mutex);
  // A fixed list, so a service nobody has connected to still appears, with 0.
  const char* services[] = {"pano", "crm", "webhook"};
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, services[i]);
    auto it = impl.connections.find(services[i]);
    out += ':' + std::to_string(it == impl.connections.end() ? 0 : it->second.size());
  }
  out += "},\"held\":" + std::to_string(impl.held);
  out += ",\"requests\":[";
  for (size_t i = 0; i < impl.log.size(); ++i) {
    const Impl::LogEntry& e = impl.log[i];
    if (i > 0) out += ',';
    json::Object object{{"service", e.service}, {"endpoint", e.endpoint},     {"method", e.method},
                        {"path", e.path},       {"connection", e.connection}, {"status", e.status}};
    // Optional members are written only when set. An empty collection still shows 0 records, as -1
    // is the mark for none.
    if (!e.fault.empty()) object["fault"] = e.fault;
    if (!e.body.empty()) object["body"] = e.body;
    if (e.records >= 0) object["records"] = e.records;
    if (e.peer > 0) object["peer"] = e.peer;
    if (!e.target.empty()) object["target"] = e.target;
    if (!e.headers.empty()) object["headers"] = json::Array(e.headers.begin(), e.headers.end());
    json::Append(out, object);
  }
  return out + "]}";
}

std::string Sandbox::control_url() const {
  return "http://" + impl_->options.listen + ":" + std::to_string(impl_->ports.back().port);
}

// `error` must not be null: it is written on failure and left alone on success. Any status other
// than 200 counts as a failure.
std::optional<std::string> FetchControl(const std::string& control_url, const std::string& path,
                                        std::string* error) {
  httplib::Client client(control_url);
  // The control port may need time to write a long log, so the wait for data is set to 60 seconds.
  client.set_read_timeout(60);
  httplib::Result result = client.Get(path.c_str());
  if (!result) {
    *error =
        "cannot reach the sandbox at " + control_url + ": " + httplib::to_string(result.error());
    return std::nullopt;
  }
  if (result->status != 200) {
    *error = "the sandbox answered " + std::to_string(result->status) + " for " + path;
    return std::nullopt;
  }
  return result->body;
}

}  // namespace kestrelsync::sandbox
