/*
 * Fetches what a running sandbox holds from its control port and lays it out as tables and lines
 * for a terminal. Show reads the arguments, makes one request and passes the body to one of four
 * formatters, or prints it unchanged. Each formatter takes the raw JSON text, parses it itself and
 * returns a string, so they share no state and can be used without a control port. They read text
 * fields through one lenient lookup and leave column alignment to a common table writer.
 */
#include "sandbox/show.hpp"

#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "sandbox/server.hpp"

namespace kestrelsync::sandbox {
namespace {

using nlohmann::json;

// Display width of UTF-8 text: one column per character.
size_t Width(const std::string& text) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and add nothing: "é" is the two bytes C3
  // A9, of which only C3 counts, so its width is 1. Padding by size() would misalign columns after
  // accented text.
  size_t width = 0;
  for (unsigned char c : text) width += (c & 0xc0) != 0x80;
  return width;
}

// Makes two passes: the first finds the widest cell of each column, the second pads to it. Row 0
// is taken as the heading and underlined. Rows may differ in length, and an empty list gives an
// empty string.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // The vector only grows, so a short row after a long one keeps the widths already found.
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line = "  ";
    for (size_t i = 0; i < rows[r].size(); ++i) {
      line += rows[r][i];
      // The last cell of a row is not padded. The subtraction cannot wrap below zero, because
      // widths[i] is the maximum over this same column; a cell 4 wide in a column of 7 gets 3 + 2
      // = 5 spaces.
      if (i + 1 < rows[r].size()) line += std::string(widths[i] - Width(rows[r][i]) + 2, ' ');
    }
    out += line + "\n";
    if (r == 0) {
      std::string rule = "  ";
      for (size_t i = 0; i < widths.size(); ++i) {
        rule += std::string(widths[i], '-') + (i + 1 < widths.size() ? "  " : "");
      }
      out += rule + "\n";
    }
  }
  return out;
}

// A key that is absent, null or not a string reads as "", so callers need only test for emptiness.
// The contains() check must come first, as operator[] on a const json requires the key to exist.
std::string Text(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

// "seeded, updated x2": the record's history with repeats folded.
std::string History(const json& history) {
  std::string out;
  for (size_t i = 0; i < history.size();) {
    // j runs to the end of the group of equal neighbours that starts at i. For ["seeded",
    // "updated", "updated"], the second round has i = 1 and j = 3, hence "updated x2". Only
    // neighbours fold: the same word after a different one starts a new entry.
    size_t j = i;
    while (j < history.size() && history[j] == history[i]) ++j;
    if (!out.empty()) out += ", ";
    out += history[i].get<std::string>();
    if (j - i > 1) out += " x" + std::to_string(j - i);
    i = j;
  }
  return out;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text. Replacing "\n" by "\n    " would otherwise find
  // its own newline again and never end. `from` must not be empty, since an empty string matches
  // at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::optional<json> Parse(const std::string& text) {
  // With the last argument false, bad input gives a discarded value instead of an exception, which
  // becomes std::nullopt here.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

}  // namespace

std::string RecordsTable(const std::string& state_json) {
  std::optional<json> state = Parse(state_json);
  if (!state) return "  (the sandbox's state does not read as JSON)\n";
  // The parsed state is not const, so operator[] on an object adds a null for a missing key. A
  // null iterates as empty and has size 0, so a state without records prints just the headings and
  // a count of 0.
  const json& records = (*state)["crm"]["records"];
  std::vector<std::vector<std::string>> rows = {{"Record", "Serial", "Hostname", "Model", "PAN-OS",
                                                 "Support until", "Certificate", "History"}};
  std::set<std::string> serials;
  for (const json& record : records) {
    const json& f = record["fields"];
    std::string support = Text(f, "Type_de_support__c");
    const std::string until = Text(f, "Expiration_du_support__c");
    // Joins type and date with a space only when both exist: "Gold" and "2027-01-31" give "Gold
    // 2027-01-31", while a date alone stands without a leading space.
    if (!until.empty()) support += (support.empty() ? "" : " ") + until;
    if (f.contains("Support_expire__c") && f["Support_expire__c"] == true) support += " (expired)";
    // Keeps the date of a date-time value: "2027-03-01T00:00:00Z" becomes "2027-03-01". An empty
    // string passes through substr unharmed and turns into "-".
    std::string certificate = Text(f, "Date_expiration_certificat__c").substr(0, 10);
    if (certificate.empty()) certificate = "-";
    // The set drops repeats, so a total lower than the number of records reveals records that
    // share a serial number.
    serials.insert(Text(f, "Numero_de_serie__c"));
    rows.push_back({Text(record, "Name"), Text(f, "Numero_de_serie__c"), Text(f, "Nom_dhote__c"),
                    Text(f, "Modele__c"), Text(f, "Version_logiciel__c"),
                    support.empty() ? "-" : support, certificate, History(record["history"])});
  }
  return Table(rows) + "  " + std::to_string(records.size()) + " records, " +
         std::to_string(serials.size()) + " distinct serial numbers\n";
}

std::string LastReport(const std::string& state_json) {
  std::optional<json> state = Parse(state_json);
  if (!state) return "  (the sandbox's state does not read as JSON)\n";
  const json& reports = (*state)["webhook"]["reports"];
  // A null, left by a missing key, also counts as empty here, so back() is reached only with at
  // least one report.
  if (reports.empty()) return "  (no report received)\n";
  const json& report = reports.back();
  const std::string kind = Text(report, "kind");
  std::string out = "  (" + std::to_string(reports.size()) + " received; the last, by the " + kind +
                    " webhook, answered " + std::to_string(report["status"].get<int>()) + ")\n";
  // The report's body is a JSON string that itself holds the posted text, so it needs a second
  // parse. A body that is not JSON is shown as it came.
  std::optional<json> body = Parse(Text(report, "body"));
  if (!body) return out + "  " + Text(report, "body") + "\n";
  if (kind == "connector") {
    out += "  " + Text(*body, "title") + "\n";
    // Line breaks are turned into newlines before the other tags are dropped; the final Replace
    // then indents every line after the first to match it.
    std::string text = Replace(Text(*body, "text"), "</br>", "\n");
    for (const char* tag : {"<b>", "</b>", "<i>", "</i>"}) text = Replace(text, tag, "");
    return out + "    " + Replace(text, "\n", "\n    ") + "\n";
  }
  // A workflow webhook gets a card: a heading and a list of facts.
  const json& attachments = (*body)["attachments"];
  // A body without the expected card is dumped whole, so that the reader still sees what was
  // posted.
  if (!attachments.is_array() || attachments.empty()) return out + "  " + body->dump() + "\n";
  const json& content = attachments[0]["content"];
  if (!content.contains("body")) return out + "  " + content.dump() + "\n";
  for (const json& element : content["body"]) {
    if (Text(element, "type") == "TextBlock") out += "  " + Text(element, "text") + "\n";
    if (Text(element, "type") == "FactSet" && element["facts"].is_array()) {
      std::vector<std::vector<std::string>> rows;
      for (const json& fact : element["facts"]) {
        // Two spaces here and two from Table() set the facts four columns in, below the text
        // blocks.
        rows.push_back({"  " + Text(fact, "title"), Text(fact, "value")});
      }
      std::string table = Table(rows);
      // Table() underlines its first row; facts have no heading.
      const size_t first = table.find('\n');
      // Keeps the first line, skips the rule and appends the rest. With no facts the table is
      // empty: `first` is npos, npos + 1 wraps to 0, and both substr calls return "".
      const size_t second = table.find('\n', first + 1);
      out += table.substr(0, first + 1) + table.substr(second + 1);
    }
  }
  return out;
}

std::string HistorySummary(const std::string& state_json) {
  std::optional<json> state = Parse(state_json);
  if (!state) return "  (the sandbox's state does not read as JSON)\n";
  const json& records = (*state)["crm"]["records"];
  std::set<std::string> serials;
  std::map<std::string, int> by_history;
  std::vector<std::string> order;
  for (const json& record : records) {
    serials.insert(Text(record["fields"], "Numero_de_serie__c"));
    const std::string history = History(record["history"]);
    // The count is 0 only on first sight, so `order` holds each history once, in order of
    // appearance; walking the map would sort them alphabetically.
    if (by_history[history]++ == 0) order.push_back(history);
  }
  std::string out = "  " + std::to_string(records.size()) + " records, " +
                    std::to_string(serials.size()) + " distinct serial numbers\n";
  for (const std::string& history : order) {
    out += "  " + std::to_string(by_history[history]) + " records: " + history + "\n";
  }
  return out;
}

std::string RequestSummary(const std::string& state_json) {
  std::optional<json> state = Parse(state_json);
  if (!state) return "  (the sandbox's state does not read as JSON)\n";
  std::map<std::string, std::pair<int, std::set<int>>> by_endpoint;
  for (const json& request : (*state)["requests"]) {
    // The binding refers into the map entry, which operator[] creates with a zero count and an
    // empty set. Connection numbers go into a set, so ten requests over two connections show as 10
    // and 2.
    auto& [count, connections] = by_endpoint[Text(request, "endpoint")];
    ++count;
    connections.insert(request["connection"].get<int>());
  }
  std::vector<std::vector<std::string>> rows = {{"Endpoint", "Requests", "Connections"}};
  for (const auto& [endpoint, seen] : by_endpoint) {
    rows.push_back({endpoint, std::to_string(seen.first), std::to_string(seen.second.size())});
  }
  return Table(rows);
}

int Show(const std::vector<std::string>& args) {
  std::string what, control;
  for (size_t i = 0; i < args.size(); ++i) {
    // The value after --control is consumed by the ++i. A trailing --control without a value falls
    // through to the branches below and ends in an error; if the option is repeated, the last
    // value wins.
    if (args[i] == "--control" && i + 1 < args.size()) {
      control = args[++i];
    } else if (what.empty()) {
      what = args[i];
    } else {
      (void)std::fprintf(stderr, "kestrelsync-sandbox show: unexpected '%s'\n", args[i].c_str());
      return 1;
    }
  }
  const std::set<std::string> known = {"records",  "history", "report",
                                       "requests", "state",   "settings"};
  if (!known.count(what) || control.empty()) {
    (void)std::fprintf(
        stderr,
        "usage: kestrelsync-sandbox show records|history|report|requests|state|settings "
        "--control URL\n");
    return 1;
  }
  std::string error;
  // Only the settings have a control path of their own; the other views are all drawn from the one
  // state document.
  std::optional<std::string> body =
      FetchControl(control, what == "settings" ? "/settings" : "/state", &error);
  if (!body) {
    (void)std::fprintf(stderr, "kestrelsync-sandbox show: %s\n", error.c_str());
    return 1;
  }
  std::string out;
  if (what == "records") out = RecordsTable(*body);
  if (what == "history") out = HistorySummary(*body);
  if (what == "report") out = LastReport(*body);
  if (what == "requests") out = RequestSummary(*body);
  if (what == "state" || what == "settings") out = *body + "\n";
  (void)std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace kestrelsync::sandbox
