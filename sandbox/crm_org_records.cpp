// The CRM org stand-in's records: SOQL queries with paging, creations and
// updates one at a time or in sObject Collections, the validation rule.
#include <algorithm>
#include <cctype>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"

#include "core/json_writer.hpp"
#include "sandbox/crm_org.hpp"
#include "sandbox/crm_org_parts.hpp"

namespace kestrelsync::sandbox {
using namespace crm_org;
namespace {

// The length is checked before any character is read, so a text that is too short gives false.
bool Digits(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size()) return false;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// std::stoi throws when there is no number to read, so callers check the same span with Digits
// first.
int Number(std::string_view text, size_t pos, size_t count) {
  return std::stoi(std::string(text.substr(pos, count)));
}

// Looks at the first ten characters and leaves the rest alone, which lets IsDateTime pass its
// whole text.
bool IsDate(std::string_view text) {
  if (text.size() < 10 || !Digits(text, 0, 4) || text[4] != '-' || !Digits(text, 5, 2) ||
      text[7] != '-' || !Digits(text, 8, 2)) {
    return false;
  }
  const int year = Number(text, 0, 4), month = Number(text, 5, 2), day = Number(text, 8, 2);
  // February is listed with 29 days and the leap year test below takes the last one back:
  // 2023-02-29 and 1900-02-29 fail, 2000-02-29 passes. The month is checked before it is used as
  // an index.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

bool IsDateTime(std::string_view text) {
  static const std::regex kForm(
      R"(\d{4}-\d{2}-\d{2}T([01]\d|2[0-3]):[0-5]\d:[0-5]\d(\.\d{1,3})?(Z|[+-]\d{2}:?\d{2}))");
  // Both tests are needed: the pattern alone would accept 2023-02-30, and IsDate does not look at
  // the time or the zone.
  return IsDate(text) && std::regex_match(std::string(text), kForm);
}

// A date and time in the form the org answers it: UTC with milliseconds,
// "2024-12-31T23:59:05.000+0000"; `text` unchanged when it does not read.
std::string OrgDateTime(const std::string& text) {
  // Groups 1 to 6 are the date and time, 7 the fraction, 8 the whole zone, and 9 to 11 its sign,
  // hours and minutes, which are empty for Z.
  static const std::regex kForm(
      R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,3}))?(Z|([+-])(\d{2}):?(\d{2})))");
  std::smatch m;
  if (!std::regex_match(text, m, kForm)) return text;
  auto n = [&](int i) { return std::stoll(m[i].str()); };
  int64_t seconds =
      DaysFromCivil(n(1), static_cast<unsigned>(n(2)), static_cast<unsigned>(n(3))) * 86400 +
      n(4) * 3600 + n(5) * 60 + n(6);
  // Local time ahead of UTC is brought back, hence the reversed sign. "2025-01-01T01:30:00+02:00"
  // is 5400 seconds into its day; less 7200 that is -1800, so the answer reads
  // 2024-12-31T23:30:00.000+0000.
  if (m[8].str() != "Z") {
    const int64_t offset = n(10) * 3600 + n(11) * 60;
    seconds += m[9].str() == "+" ? -offset : offset;
  }
  std::string millis = m[7].matched ? m[7].str() : "";
  // Zeros go on the right because the digits are a fraction: ".5" becomes "500", not "005".
  millis.resize(3, '0');
  // Rounds down for negative totals too, where plain division would round towards zero and leave a
  // negative time of day. For -1 second, days is -1 and in_day is 86399, the last second of the
  // day before.
  const int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const int64_t in_day = seconds - days * 86400;
  const CivilDate date = CivilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{}+0000", date.year, date.month, date.day,
                     in_day / 3600, in_day / 60 % 60, in_day % 60, millis);
}

// A stored value as a query answers it: an empty text as null (the org
// stores none), a date and time in the org's own form.
void AppendQueried(std::string& out, FieldType type, const CrmOrg::Value& value) {
  // ReadFields keeps an empty text in a text field as it is, so the change to null happens on
  // reading.
  if (value.kind == CrmOrg::Value::kText && value.text.empty()) {
    out += "null";
  } else if (value.kind == CrmOrg::Value::kText && type == FieldType::kDateTime) {
    json::AppendString(out, OrgDateTime(value.text));
  } else {
    AppendValue(out, value);
  }
}

}  // namespace

Answer CrmOrg::Query(const std::string& soql, const std::string& version) {
  // The match must span the whole query, so anything after the object's name, such as a WHERE or
  // LIMIT clause, is answered as MALFORMED_QUERY. The lazy group takes the field list up to FROM.
  static const std::regex kSelect(R"(\s*SELECT\s+(.+?)\s+FROM\s+(\w+)\s*)", std::regex::icase);
  std::smatch match;
  if (!std::regex_match(soql, match, kSelect)) {
    return CrmJson(400, CrmErrorList("MALFORMED_QUERY", "unexpected token: '" + soql + "'"));
  }
  if (Lower(match[2].str()) != Lower(kObject)) {
    return CrmJson(400, CrmErrorList("INVALID_TYPE",
                                     "sObject type '" + match[2].str() + "' is not supported."));
  }
  Cursor cursor;
  cursor.version = version;
  const std::string list = match[1].str();
  // The bound includes list.size() so that a trailing comma yields one more, empty name, which is
  // then refused as an unknown column. For "Id, Name" start goes 0, 3, 9 and the loop ends, as 9
  // is past the length 8.
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string name = list.substr(start, comma - start);
    name.erase(0, name.find_first_not_of(" \t\n"));
    name.erase(name.find_last_not_of(" \t\n") + 1);
    const FieldDef* def = FindField(name);
    if (def == nullptr) {
      return CrmJson(400,
                     CrmErrorList("INVALID_FIELD", "No such column '" + name + "' on entity '" +
                                                       std::string(kObject) + "'."));
    }
    // Stores the schema's spelling, not the query's, because Page compares it with "Id" and "Name"
    // and looks it up in the record's fields.
    cursor.fields.emplace_back(def->name);
    start = comma + 1;
  }
  std::string locator;
  {
    // The cursor keeps the positions of the records that exist now. Records created later stay out
    // of its pages, while the values are read when a page is built and so show later updates. The
    // block ends before Page is called, as Page takes the mutex itself.
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < records_.size(); ++i) cursor.rows.push_back(i);
    // Nine fixed characters and six digits make the 15 that WithChecksum needs. The counter goes
    // up with each query, so each gives Mix a different input.
    locator = WithChecksum("01g5g0000" + Base62(Mix(seed_, 300, ++cursor_count_) % 916132832, 6));
    cursors_[locator] = std::move(cursor);
  }
  return Page(locator, 0);
}

// Takes the tail of the nextRecordsUrl that Page writes, the locator and the next offset joined by
// a dash. The version argument is ignored because the cursor remembers the one it was opened with.
Answer CrmOrg::QueryMore(const std::string& locator_and_offset, const std::string&) {
  const size_t dash = locator_and_offset.rfind('-');
  size_t offset = 0;
  bool ok = dash != std::string::npos && dash + 1 < locator_and_offset.size();
  if (ok) {
    const std::string digits = locator_and_offset.substr(dash + 1);
    // At most nine digits are let through, which keeps std::stoul from throwing on a number out of
    // range.
    ok = std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(c); }) &&
         digits.size() < 10;
    if (ok) offset = std::stoul(digits);
  }
  if (ok) {
    std::lock_guard lock(mutex_);
    auto it = cursors_.find(locator_and_offset.substr(0, dash));
    // An offset equal to the row count is accepted and gives an empty page marked done.
    ok = it != cursors_.end() && offset <= it->second.rows.size();
  }
  if (!ok) return CrmJson(400, CrmErrorList("INVALID_QUERY_LOCATOR", "invalid query locator"));
  return Page(locator_and_offset.substr(0, dash), offset);
}

Answer CrmOrg::Page(const std::string& locator, size_t offset) {
  std::lock_guard lock(mutex_);
  // at() throws for an unknown locator, so both callers make sure that the cursor exists before
  // they come here.
  const Cursor& cursor = cursors_.at(locator);
  const size_t total = cursor.rows.size();
  // With 5 rows and pages of 2, offset 2 ends at 4 and links to "-4"; offset 4 ends at min(5, 6) =
  // 5, is done and has no link.
  const size_t end = std::min(total, offset + static_cast<size_t>(page_size_));
  const std::string sobjects =
      "/services/data/v" + cursor.version + "/sobjects/" + std::string(kObject) + "/";
  std::string out = "{";
  Member(out, "totalSize", static_cast<long long>(total), true);
  out += end < total ? ",\"done\":false" : ",\"done\":true";
  if (end < total) {
    Member(out, "nextRecordsUrl",
           "/services/data/v" + cursor.version + "/query/" + locator + "-" + std::to_string(end));
  }
  out += ",\"records\":[";
  for (size_t i = offset; i < end; ++i) {
    const Record& record = records_[cursor.rows[i]];
    if (i > offset) out += ',';
    out += "{\"attributes\":{";
    Member(out, "type", kObject, true);
    Member(out, "url", sobjects + record.id);
    out += '}';
    for (const std::string& field : cursor.fields) {
      // Id and Name are members of the record itself; the other columns live in its fields map,
      // where a field that was not set is missing and is answered as null.
      if (field == "Id") {
        Member(out, field, record.id);
      } else if (field == "Name") {
        Member(out, field, record.name);
      } else {
        out += ',';
        json::AppendString(out, field);
        out += ':';
        auto it = record.fields.find(field);
        AppendQueried(out, FindField(field)->type,
                      it == record.fields.end() ? Value{} : it->second);
      }
    }
    out += '}';
  }
  out += "]}";
  return CrmJson(200, std::move(out));
}

// Returns the error list for the first field refused, or "" when all pass. Fields read before a
// refusal are already in the map, so callers drop it on error. Values are stored under the
// schema's names, so two spellings of one field share a slot and the later one wins.
std::string CrmOrg::ReadFields(const std::string& body, bool creating,
                               std::map<std::string, Value>* fields) const {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    return CrmErrorList("JSON_PARSER_ERROR",
                        "Unexpected character: was expecting a JSON value at [line:1, column:1]");
  }
  if (!doc.is_object()) {
    return CrmErrorList("JSON_PARSER_ERROR",
                        "Cannot deserialize instance of PaloAlto_Firewall__c from a non-object");
  }
  for (const auto& [key, value] : doc.items()) {
    // attributes describes the record's type and is not a column, so it must not reach the schema
    // lookup.
    if (key == "attributes") continue;
    const FieldDef* def = FindField(key);
    if (def == nullptr) {
      return CrmErrorList("INVALID_FIELD", "No such column '" + key + "' on sobject of type " +
                                               std::string(kObject));
    }
    if (def->type == FieldType::kId || def->type == FieldType::kAutoNumber) {
      return CrmErrorList("INVALID_FIELD_FOR_INSERT_UPDATE",
                          std::string("Unable to ") + (creating ? "create" : "update") +
                              " fields: " + def->name +
                              ". Please check the security settings of this field and verify "
                              "that it is read/write for your profile or permission set.",
                          def->name);
    }
    const std::string shown = value.dump();
    auto cannot = [&](const char* type) {
      return CrmErrorList("JSON_PARSER_ERROR", std::string("Cannot deserialize instance of ") +
                                                   type + " from VALUE " + shown +
                                                   " or request may be missing a required field");
    };
    Value stored;
    if (value.is_null()) {
      // null is accepted for any writable field, flags included. It is stored rather than skipped,
      // so that an update clears the old value.
      stored = Value{};
    } else if (def->type == FieldType::kBool) {
      if (!value.is_boolean()) return cannot("boolean");
      stored = Value{Value::kBool, value.get<bool>(), ""};
    } else if (value.is_string()) {
      const std::string text = value.get<std::string>();
      if (def->type == FieldType::kDate && !text.empty() && !IsDate(text)) return cannot("date");
      if (def->type == FieldType::kDateTime && !text.empty() && !IsDateTime(text)) {
        return cannot("datetime");
      }
      // Unlike a date, an empty text gets no exception here and is refused for its length; a
      // reference is cleared with null.
      if (def->type == FieldType::kReference && !IsRecordId(text, "001")) {
        return CrmErrorList("FIELD_INTEGRITY_EXCEPTION",
                            "Compte: id value of incorrect type: " + text, def->name);
      }
      // Empty dates are stored as no value, as the org does.
      const bool empty_date =
          text.empty() && (def->type == FieldType::kDate || def->type == FieldType::kDateTime);
      stored = empty_date ? Value{} : Text(text);
    } else if (value.is_number() && def->type == FieldType::kText) {
      // A number sent to a text field is kept as its JSON text: 42 becomes "42" and 1.50 becomes
      // "1.5".
      stored = Text(shown);
    } else {
      return cannot(def->type == FieldType::kText ? "text" : "this field");
    }
    (*fields)[def->name] = stored;
  }
  return "";
}

Answer CrmOrg::Create(const std::string& body) {
  std::map<std::string, Value> fields;
  if (std::string error = ReadFields(body, true, &fields); !error.empty()) {
    return CrmJson(400, error);
  }
  if (std::string error = Refusal(fields, nullptr); !error.empty()) return CrmJson(400, error);
  std::lock_guard lock(mutex_);
  Record record;
  // Must run before the record's id is used below as the key and in the answer.
  Number(record);
  record.fields = std::move(fields);
  record.history.push_back("created");
  // The size before the push is the position the new record will take: with 3 records stored, it
  // goes to index 3. The id is copied next because the record is moved away before the answer is
  // written.
  by_id_[record.id] = records_.size();
  const std::string id = record.id;
  records_.push_back(std::move(record));
  ++created_;
  std::string out = "{";
  Member(out, "id", id, true);
  out += ",\"errors\":[],\"success\":true}";
  return CrmJson(201, std::move(out));
}

Answer CrmOrg::Update(const std::string& id, const std::string& body) {
  {
    std::lock_guard lock(mutex_);
    // This early lookup makes an unknown id answer 404 even when the body is bad too. The mutex is
    // released while the body is read, so the record is looked up again afterwards instead of
    // keeping a pointer across the gap.
    if (Find(id) == nullptr) return NotFound();
  }
  std::map<std::string, Value> fields;
  if (std::string error = ReadFields(body, false, &fields); !error.empty()) {
    return CrmJson(400, error);
  }
  std::lock_guard lock(mutex_);
  Record* record = Find(id);
  if (record == nullptr) return NotFound();
  if (std::string error = Refusal(fields, record); !error.empty()) return CrmJson(400, error);
  // Fields that the body leaves out keep their stored values.
  for (auto& [name, value] : fields) record->fields[name] = std::move(value);
  record->history.push_back("updated");
  ++updated_;
  return {204, "", ""};
}

// Judges the serial the record would have after the write: the one sent, or else the stored one.
// An update that touches just Uptime__c is therefore refused if the stored serial is on the list,
// while one that sends an allowed serial or null passes. "" means no objection.
std::string CrmOrg::Refusal(const std::map<std::string, Value>& fields,
                            const Record* stored) const {
  if (refused_serials_.empty()) return "";
  auto serial = fields.find("Numero_de_serie__c");
  if (serial == fields.end() && stored != nullptr) {
    serial = stored->fields.find("Numero_de_serie__c");
    // serial now points into the stored record's map, so it is compared with that map's end, not
    // with that of fields.
    if (serial == stored->fields.end()) return "";
  } else if (serial == fields.end()) {
    return "";
  }
  if (serial->second.kind != Value::kText || !refused_serials_.count(serial->second.text))
    return "";
  return CrmErrorList("FIELD_CUSTOM_VALIDATION_EXCEPTION",
                      "Ce pare-feu est exclu de la synchronisation (règle de validation "
                      "Pare_feu_exclu)",
                      "Numero_de_serie__c");
}

namespace {

// One failed result of a collection call, from an error list as the single
// calls answer it ([{"message","errorCode","fields"}]).
std::string CollectionFailure(const std::string& error_list) {
  std::string out = "{\"success\":false,\"errors\":[";
  // The single calls' error text is parsed again so that both kinds of call share their checks and
  // messages; errorCode is renamed statusCode, and fields becomes an empty list when absent.
  const nlohmann::json errors = nlohmann::json::parse(error_list, nullptr, false);
  bool first = true;
  for (const nlohmann::json& error : errors.is_array() ? errors : nlohmann::json::array()) {
    if (!first) out += ',';
    first = false;
    out += '{';
    Member(out, "statusCode", error.value("errorCode", ""), true);
    Member(out, "message", error.value("message", ""));
    out += ",\"fields\":" + error.value("fields", nlohmann::json::array()).dump() + "}";
  }
  return out + "]}";
}

std::string CollectionSuccess(const std::string& id) {
  std::string out = "{";
  Member(out, "id", id, true);
  return out + ",\"success\":true,\"errors\":[]}";
}

}  // namespace

// Works in two passes under one lock: the first checks every record and writes nothing, the second
// writes and builds the results in request order. A fault in the envelope is answered 400 for the
// whole call, a fault in one record becomes its entry in a 200 answer.
Answer CrmOrg::Collection(const std::string& body, bool creating) {
  constexpr size_t kLimit = 200;
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    return CrmJson(400, CrmErrorList("JSON_PARSER_ERROR",
                                     "Unexpected character: was expecting a JSON value at "
                                     "[line:1, column:1]"));
  }
  if (!doc.is_object() || !doc.contains("records") || !doc["records"].is_array()) {
    return CrmJson(400, CrmErrorList("INVALID_FIELD", "The request body must hold a records list"));
  }
  const nlohmann::json& records = doc["records"];
  if (records.size() > kLimit) {
    return CrmJson(400, CrmErrorList("EXCEEDED_ID_LIMIT",
                                     "record limit reached. cannot submit more than 200 records "
                                     "into this call"));
  }
  const bool all_or_none = doc.value("allOrNone", false);

  std::lock_guard lock(mutex_);
  struct Write {
    std::string failure;  // the result of a refused record, "" when it passes
    // Points into records_ and is set for updates alone. It stays good until the second pass
    // because the lock is held and an update adds no records.
    Record* target = nullptr;
    std::map<std::string, Value> fields;
  };
  std::vector<Write> writes(records.size());
  bool any_failed = false;
  for (size_t i = 0; i < records.size(); ++i) {
    const nlohmann::json& item = records[i];
    Write& write = writes[i];
    auto fail = [&](const std::string& error_list) {
      write.failure = CollectionFailure(error_list);
      any_failed = true;
    };
    if (!item.is_object()) {
      fail(CrmErrorList("JSON_PARSER_ERROR", "A record is not a JSON object"));
      continue;
    }
    auto attributes = item.find("attributes");
    const bool typed = attributes != item.end() && attributes->is_object() &&
                       attributes->contains("type") && (*attributes)["type"].is_string() &&
                       Lower((*attributes)["type"].get<std::string>()) == Lower(kObject);
    if (!typed) {
      fail(CrmErrorList("INVALID_TYPE", "Every record names its sObject type " +
                                            std::string(kObject) + " in attributes"));
      continue;
    }
    // Works on a copy, since the id has to be taken out before ReadFields, which refuses Id as a
    // field that cannot be written.
    nlohmann::json fields = item;
    fields.erase("attributes");
    nlohmann::json id = nullptr;
    // JSON keys are matched exactly, so each way of writing the two letters is tried. If several
    // are present, the last in this list counts.
    for (const char* key : {"id", "Id", "ID", "iD"}) {
      if (fields.contains(key)) {
        id = fields[key];
        fields.erase(key);
      }
    }
    // An id sent as null counts as not given, so it does not stop a creation.
    if (creating && !id.is_null()) {
      fail(CrmErrorList("INVALID_FIELD", "cannot specify Id in an insert call", "Id"));
      continue;
    }
    if (!creating) {
      if (!id.is_string()) {
        fail(CrmErrorList("MISSING_ARGUMENT", "Id not specified in an update call", "Id"));
        continue;
      }
      const std::string text = id.get<std::string>();
      if (!IsRecordId(text, "a0X")) {
        fail(
            CrmErrorList("MALFORMED_ID", "Firewall ID: id value of incorrect type: " + text, "Id"));
        continue;
      }
      write.target = Find(text);
      if (write.target == nullptr) {
        fail(CrmErrorList("INVALID_CROSS_REFERENCE_KEY", "invalid cross reference id", "Id"));
        continue;
      }
    }
    if (std::string error = ReadFields(fields.dump(), creating, &write.fields); !error.empty()) {
      fail(error);
      continue;
    }
    // Nothing has been written yet, so the stored serial is the one from before this call, even if
    // an earlier entry names the same record.
    if (std::string error = Refusal(write.fields, write.target); !error.empty()) fail(error);
  }

  std::string out = "[";
  for (size_t i = 0; i < writes.size(); ++i) {
    Write& write = writes[i];
    if (i > 0) out += ',';
    // A record's own error comes before the rollback message. With three records and a bad second
    // one, allOrNone gives rollback, own error, rollback; without it the first and third are
    // written. There is nothing to undo, as writing starts in this pass.
    if (!write.failure.empty()) {
      out += write.failure;
      continue;
    }
    if (all_or_none && any_failed) {
      out += CollectionFailure(CrmErrorList(
          "ALL_OR_NONE_OPERATION_ROLLED_BACK",
          "Record rolled back because not all records were valid and the request was using "
          "AllOrNone header"));
      continue;
    }
    if (creating) {
      Record record;
      Number(record);
      record.fields = std::move(write.fields);
      record.history.push_back("created");
      by_id_[record.id] = records_.size();
      // The result is built before the record is moved into the list, while its id can still be
      // read.
      out += CollectionSuccess(record.id);
      records_.push_back(std::move(record));
      ++created_;
    } else {
      for (auto& [name, value] : write.fields) write.target->fields[name] = std::move(value);
      write.target->history.push_back("updated");
      out += CollectionSuccess(write.target->id);
      ++updated_;
    }
  }
  // The status is 200 even if each record failed, so a client has to read the success flags. An
  // empty records list is answered with "[]".
  return CrmJson(200, out + "]");
}

}  // namespace kestrelsync::sandbox
