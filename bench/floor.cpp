// floor: the physical limit of a synchronization run on this machine. It makes
// exactly the HTTP exchanges a recorded run of kestrelsync made (same methods,
// targets, headers and bodies, in the same order), one kept-alive connection
// per service, and reads every answer without looking at it. Whatever the job
// spends beyond this is its own.
//
//   floor EXCHANGES --cacert CA pano=https://H:P crm=https://H:P webhook=https://H:P
//
// EXCHANGES is the file the bench runner writes from a sandbox's request log:
// per request a line "SERVICE METHOD HEADER_COUNT BODY_BYTES", the target line,
// the header lines, then the body bytes and a line feed. Exits 0 when every
// answer arrived (whatever its status), 1 on a transport error, 2 on bad input.
//
// Deliberately nothing but libcurl and the C++ library: no decoding, no
// logging, no JSON.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Views into the file's text, which lives as long as the run.
struct Exchange {
  std::string service;
  std::string method;
  std::string_view target;
  std::vector<std::string_view> headers;
  std::string_view body;
};

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

bool ReadLine(std::string_view text, size_t& at, std::string_view& line) {
  const size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return false;
  line = text.substr(at, end - at);
  at = end + 1;
  return true;
}

bool ReadExchanges(std::string_view text, std::vector<Exchange>& exchanges) {
  size_t at = 0;
  std::string_view line;
  while (at < text.size()) {
    Exchange e;
    char service[32], method[16];
    size_t header_count = 0, body_bytes = 0;
    if (!ReadLine(text, at, line) ||
        std::sscanf(std::string(line).c_str(), "%31s %15s %zu %zu", service, method, &header_count,
                    &body_bytes) != 4 ||
        !ReadLine(text, at, e.target)) {
      return false;
    }
    e.service = service;
    e.method = method;
    for (size_t i = 0; i < header_count; ++i) {
      if (!ReadLine(text, at, line)) return false;
      e.headers.push_back(line);
    }
    if (at + body_bytes + 1 > text.size() || text[at + body_bytes] != '\n') return false;
    e.body = text.substr(at, body_bytes);
    at += body_bytes + 1;
    exchanges.push_back(std::move(e));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Exchange> exchanges;
  std::map<std::string, std::string> bases;
  std::string ca_file;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cacert" && i + 1 < argc) {
      ca_file = argv[++i];
    } else if (const size_t eq = arg.find('='); eq != std::string::npos) {
      bases[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
  }
  std::string text;
  if (argc >= 2) {
    std::ifstream file(argv[1], std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  if (text.empty() || !ReadExchanges(text, exchanges)) {
    (void)std::fprintf(stderr, "floor: cannot read the exchanges (see the header of floor.cpp)\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::map<std::string, CURL*> handles;  // one per service: one connection each
  for (const Exchange& e : exchanges) {
    auto base = bases.find(e.service);
    if (base == bases.end()) {
      (void)std::fprintf(stderr, "floor: no base URL for service %s\n", e.service.c_str());
      return 2;
    }
    CURL*& curl = handles[e.service];
    if (curl == nullptr) {
      curl = curl_easy_init();
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    }
    const std::string url = base->second + std::string(e.target);
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (std::string_view h : e.headers)
      headers = curl_slist_append(headers, std::string(h).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (e.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, e.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(e.body.size()));
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                       e.method == "POST" ? static_cast<const char*>(nullptr) : e.method.c_str());
    }
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
      (void)std::fprintf(stderr, "floor: %s %.*s: %s\n", e.method.c_str(),
                         static_cast<int>(e.target.size()), e.target.data(),
                         curl_easy_strerror(code));
      return 1;
    }
  }
  for (auto& [service, curl] : handles) curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
