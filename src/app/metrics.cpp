/*
 * Turns the figures of one run into Prometheus text and puts that text on disk. WriteMetricsFile
 * first settles the last success time, from this run's own end or from what LastSuccessOf finds in
 * the file about to be replaced, then has MetricsText lay out the samples. The old file must be
 * read before the rename, since it is the only place that time is kept between runs.
 */
#include "app/metrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/file.hpp"
#include "core/limits.hpp"

namespace kestrelsync::app {
namespace {

// Both the writer and LastSuccessOf use this name: under a new one, the time in an existing file
// would no longer be found after a failed run.
constexpr std::string_view kLastSuccess = "kestrelsync_last_success_timestamp_seconds";

// Labels as a sample writes them: "" for none, else {a="x",b="y"}.
std::string Labels(std::string_view instance, std::string_view more = {}) {
  // The value goes in unescaped, so a quote, backslash or line break would spoil the sample;
  // ParseInstanceName lets none of them through.
  std::string inside;
  if (!instance.empty()) inside = fmt::format("{}=\"{}\"", kInstanceLabel, instance);
  if (!more.empty()) inside += (inside.empty() ? "" : ",") + std::string(more);
  return inside.empty() ? std::string() : "{" + inside + "}";
}

// Fixed notation keeps milliseconds and never turns a large Unix time into an exponent:
// 1765843200.5 becomes 1765843200.500.
std::string Number(double value) { return fmt::format("{:.3f}", value); }

Status WriteAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    // One write may take only part of the text, so the loop goes on with what is left.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

std::string MetricsText(const RunMetrics& m, std::optional<double> last_success,
                        std::string_view version) {
  std::string out;
  const std::string labels = Labels(m.instance);
  // Holds the output and the labels by reference, so each call appends to the same text in call
  // order.
  auto Gauge = [&out, &labels](std::string_view name, std::string_view help,
                               std::string_view value) {
    out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n{}{} {}\n", name, help, name, name, labels,
                       value);
  };
  Gauge("kestrelsync_last_run_timestamp_seconds", "When the last run ended, in Unix time.",
        Number(m.end_time));
  Gauge("kestrelsync_last_run_success",
        "1 when the last run reached its end with exit status 0, else 0.", m.success ? "1" : "0");
  Gauge(kLastSuccess, "When the last successful run ended, in Unix time.",
        Number(last_success.value_or(0)));
  Gauge("kestrelsync_last_run_duration_seconds", "How long the last run took.", Number(m.duration));
  Gauge("kestrelsync_firewalls_seen", "Firewalls the management server listed in the last run.",
        std::to_string(m.seen));
  Gauge("kestrelsync_records_created", "CRM records created by the last run.",
        std::to_string(m.created));
  Gauge("kestrelsync_records_updated", "CRM records updated by the last run.",
        std::to_string(m.updated));
  Gauge("kestrelsync_firewalls_failed", "Firewalls whose record the last run could not write.",
        std::to_string(m.failed));
  // An unknown figure is left out, as a 0 would read as a real count.
  if (m.api_usage) {
    Gauge("kestrelsync_crm_api_requests_used",
          "CRM API requests used in the last 24 hours, as the CRM last told.",
          std::to_string(m.api_usage->used));
    Gauge("kestrelsync_crm_api_requests_limit",
          "CRM API requests allowed in 24 hours, as the CRM last told.",
          std::to_string(m.api_usage->limit));
  }
  if (m.expiring) {
    Gauge("kestrelsync_firewalls_expiring",
          "Firewalls whose support or a licence expires within the report's window.",
          std::to_string(*m.expiring));
  }
  if (m.expired) {
    Gauge("kestrelsync_firewalls_expired", "Firewalls whose support or a licence has expired.",
          std::to_string(*m.expired));
  }
  // Written without Gauge because this sample carries a label of its own, the version, after the
  // shared one.
  out += fmt::format(
      "# HELP kestrelsync_build_info The job's version, in the label; always 1.\n"
      "# TYPE kestrelsync_build_info gauge\nkestrelsync_build_info{} 1\n",
      Labels(m.instance, fmt::format("version=\"{}\"", version)));
  return out;
}

std::optional<double> LastSuccessOf(std::string_view previous) {
  size_t start = 0;
  while (start < previous.size()) {
    size_t end = previous.find('\n', start);
    // A last line without a line break still counts; start then passes the end and the loop stops.
    if (end == std::string_view::npos) end = previous.size();
    std::string_view line = previous.substr(start, end - start);
    start = end + 1;
    // Help and type lines hold the name too, but begin with '#', so they drop out here.
    if (!line.starts_with(kLastSuccess)) continue;
    line.remove_prefix(kLastSuccess.size());
    // Labels, if any: up to the closing brace (label values here never hold
    // one).
    if (line.starts_with('{')) {
      const size_t close = line.find('}');
      if (close == std::string_view::npos) continue;
      line.remove_prefix(close + 1);
    }
    // The space must follow at once, which turns down a longer metric name that merely begins with
    // this one.
    if (line.size() < 2 || line.front() != ' ') continue;
    const std::string_view value = line.substr(1);
    double seconds = 0;
    // The number must fill the rest of the line: "7x" parses as 7 but leaves ptr short of the end.
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Only a finite time carries over: "+Inf" or "NaN" would hold the
    // staleness alert off forever.
    if (ec == std::errc() && ptr == value.data() + value.size() && std::isfinite(seconds) &&
        seconds >= 0) {
      return seconds;
    }
  }
  return std::nullopt;
}

Status WriteMetricsFile(const std::string& path, const RunMetrics& metrics,
                        std::string_view version) {
  std::optional<double> last_success;
  if (metrics.success) {
    last_success = metrics.end_time;
  } else if (Result<std::string, file::ReadError> previous = file::ReadBounded(
                 path, {.limit = limits::kMaxMetricsFileBytes, .no_follow = true, .secret = false});
             previous) {
    // When the old file cannot be read or holds no usable time, this stays empty and the gauge is
    // written as 0.
    last_success = LastSuccessOf(*previous);
  }
  const std::string text = MetricsText(metrics, last_success, version);

  // The collector reads *.prom files only, so the temporary name is never
  // read half written.
  std::string temp = path + ".XXXXXX";
  // Fills in the X's in place, so temp holds the real name for the rename and the unlink below.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("cannot create a temporary file: {}", std::strerror(errno)));
  Status written = WriteAllTo(fd, text);
  // mkostemp creates the file for its owner alone; this lets a collector running as another user
  // read it.
  if (written && ::fchmod(fd, 0644) != 0) written = Fail(std::strerror(errno));
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (written && ::fsync(fd) != 0) written = Fail(std::strerror(errno));
  // Closes whatever happened before, but keeps an earlier error over its own.
  if (::close(fd) != 0 && written) written = Fail(std::strerror(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = Fail(std::strerror(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return Fail(written.error());
  }
  return Ok();
}

}  // namespace kestrelsync::app
