#include "app/metrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace kestrelsync::app {
namespace {

constexpr std::string_view kLastSuccess = "kestrelsync_last_success_timestamp_seconds";

void Gauge(std::string& out, std::string_view name, std::string_view help, std::string_view value,
           std::string_view labels = {}) {
  out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n{}{} {}\n", name, help, name, name, labels,
                     value);
}

std::string Number(double value) { return fmt::format("{:.3f}", value); }

// The whole of a small file; std::nullopt when it cannot be read or is too big.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxMetricsFileBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

Status WriteAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

std::string MetricsText(const RunMetrics& m, std::optional<double> last_success,
                        std::string_view version) {
  std::string out;
  Gauge(out, "kestrelsync_last_run_timestamp_seconds", "When the last run ended, in Unix time.",
        Number(m.end_time));
  Gauge(out, "kestrelsync_last_run_success",
        "1 when the last run reached its end with exit status 0, else 0.", m.success ? "1" : "0");
  if (last_success) {
    Gauge(out, kLastSuccess, "When the last successful run ended, in Unix time.",
          Number(*last_success));
  }
  Gauge(out, "kestrelsync_last_run_duration_seconds", "How long the last run took.",
        Number(m.duration));
  Gauge(out, "kestrelsync_firewalls_seen",
        "Firewalls the management server listed in the last run.", std::to_string(m.seen));
  Gauge(out, "kestrelsync_records_created", "CRM records created by the last run.",
        std::to_string(m.created));
  Gauge(out, "kestrelsync_records_updated", "CRM records updated by the last run.",
        std::to_string(m.updated));
  Gauge(out, "kestrelsync_firewalls_failed", "Firewalls whose record the last run could not write.",
        std::to_string(m.failed));
  if (m.api_usage) {
    Gauge(out, "kestrelsync_crm_api_requests_used",
          "CRM API requests used in the last 24 hours, as the CRM last told.",
          std::to_string(m.api_usage->used));
    Gauge(out, "kestrelsync_crm_api_requests_limit",
          "CRM API requests allowed in 24 hours, as the CRM last told.",
          std::to_string(m.api_usage->limit));
  }
  if (m.expiring) {
    Gauge(out, "kestrelsync_firewalls_expiring",
          "Firewalls whose support or a licence expires within the report's window.",
          std::to_string(*m.expiring));
  }
  if (m.expired) {
    Gauge(out, "kestrelsync_firewalls_expired", "Firewalls whose support or a licence has expired.",
          std::to_string(*m.expired));
  }
  Gauge(out, "kestrelsync_build_info", "The job's version, in the label; always 1.", "1",
        fmt::format("{{version=\"{}\"}}", version));
  return out;
}

std::optional<double> LastSuccessOf(std::string_view previous) {
  size_t start = 0;
  while (start < previous.size()) {
    size_t end = previous.find('\n', start);
    if (end == std::string_view::npos) end = previous.size();
    std::string_view line = previous.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with(kLastSuccess) || line.size() <= kLastSuccess.size() + 1 ||
        line[kLastSuccess.size()] != ' ') {
      continue;
    }
    std::string_view value = line.substr(kLastSuccess.size() + 1);
    double seconds = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc() && ptr == value.data() + value.size() && seconds >= 0) return seconds;
  }
  return std::nullopt;
}

Status WriteMetricsFile(const std::string& path, const RunMetrics& metrics,
                        std::string_view version) {
  std::optional<double> last_success;
  if (metrics.success) {
    last_success = metrics.end_time;
  } else if (std::optional<std::string> previous = ReadSmallFile(path)) {
    last_success = LastSuccessOf(*previous);
  }
  const std::string text = MetricsText(metrics, last_success, version);

  // The collector reads *.prom files only, so the temporary name is never
  // read half written.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("cannot create a temporary file: {}", std::strerror(errno)));
  Status written = WriteAllTo(fd, text);
  if (written && ::fchmod(fd, 0644) != 0) written = Fail(std::strerror(errno));
  if (written && ::fsync(fd) != 0) written = Fail(std::strerror(errno));
  if (::close(fd) != 0 && written) written = Fail(std::strerror(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = Fail(std::strerror(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return Fail(written.error());
  }
  return Ok();
}

}  // namespace kestrelsync::app
