#include "crm/collection.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace kestrelsync::crm {
namespace {

std::string CollectionUrl(const CrmSession& session) {
  return fmt::format("{}/services/data/v{}/composite/sobjects", session.instance_url(),
                     session.api_version());
}

// Sends the records in one collection request and reads one result per
// record. A creation counts only with the Id the CRM gave the record.
std::vector<Status> SendCollection(CrmSession& session, std::string_view method,
                                   std::span<const std::string> records, bool creating) {
  std::vector<Status> written;
  written.reserve(records.size());
  auto all_failed = [&](const std::string& why) {
    written.assign(records.size(), Fail(why));
    return written;
  };
  if (records.empty()) return written;
  CrmResult<std::string> answer =
      session.SendRestRequest(method, CollectionUrl(session), CollectionBody(records),
                              kCollectionAnswerLimit, /*repeatable=*/!creating);
  if (!answer.ok()) {
    ClientLine({"failed to process http request,", answer.error().text});
    return all_failed(answer.error().text);
  }

  // A list of another length cannot be paired with the records: none of them
  // is known to be written.
  Result<std::vector<CollectionResult>> results = DecodeCollectionAnswer(*answer);
  std::string error;
  if (!results.ok()) {
    error = results.error();
  } else if (results->size() != records.size()) {
    error = fmt::format("collection answer holds {} results for {} records", results->size(),
                        records.size());
  }
  if (!error.empty()) {
    ClientLine({"failed to process response data,", error});
    ClientLine({"failed to parse response,", error});
    return all_failed(error);
  }

  for (size_t i = 0; i < records.size(); ++i) {
    CollectionResult& result = (*results)[i];
    if (result.success && (!creating || !result.id.empty())) {
      written.push_back(Ok());
      continue;
    }
    std::string errors = std::move(result.errors);
    if (errors.empty()) errors = "request was unsuccessful";
    ClientLine({fmt::format("record {} of {} unsuccessful,", i + 1, records.size()), errors});
    written.push_back(Fail(std::move(errors)));
  }
  return written;
}

// Reads a collection answer's events into its results. What is open is
// kept on a stack, each level saying what it is to the answer; only the
// members a result is read by are looked at.
class CollectionAnswerReader final : public json::EventReader {
 public:
  std::vector<CollectionResult> results;
  bool is_list = false;

  bool null() override { return Scalar(Kind::kOther, false, nullptr); }
  bool boolean(bool value) override { return Scalar(Kind::kBoolean, value, nullptr); }
  bool number_integer(number_integer_t /*value*/) override {
    return Scalar(Kind::kOther, false, nullptr);
  }
  bool number_unsigned(number_unsigned_t /*value*/) override {
    return Scalar(Kind::kOther, false, nullptr);
  }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override {
    return Scalar(Kind::kOther, false, nullptr);
  }
  bool string(string_t& value) override { return Scalar(Kind::kText, false, &value); }
  bool start_object(size_t /*elements*/) override { return Open(/*object=*/true); }
  bool start_array(size_t /*elements*/) override { return Open(/*object=*/false); }
  bool key(string_t& name) override {
    if (levels_.empty()) return true;
    Level& level = levels_.back();
    level.member = Member::kOther;
    if (level.what == What::kResult) {
      CollectionResult& result = results.back();
      // A later member of the same name replaces an earlier one.
      if (name == "success") {
        level.member = Member::kSuccess;
        result.success = false;
      } else if (name == "id") {
        level.member = Member::kId;
        result.id.clear();
      } else if (name == "errors") {
        level.member = Member::kErrors;
        result.errors.clear();
      }
    } else if (level.what == What::kError) {
      if (name == "statusCode") {
        level.member = Member::kStatusCode;
        error_.status_code.clear();
      } else if (name == "message") {
        level.member = Member::kMessage;
        error_.message.clear();
      } else if (name == "fields") {
        level.member = Member::kFields;
        error_.fields.clear();
      }
    }
    return true;
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  void Restart() override { *this = CollectionAnswerReader(); }

 private:
  enum class Kind { kBoolean, kText, kOther };
  // What an open object or array is to the answer.
  enum class What { kList, kResult, kErrors, kError, kFields, kOther };
  enum class Member { kSuccess, kId, kErrors, kStatusCode, kMessage, kFields, kOther };
  struct Level {
    What what;
    Member member = Member::kOther;  // the member whose value comes next, in an object
  };
  // The error object being read.
  struct Error {
    std::string status_code, message, fields;
  };

  bool Scalar(Kind kind, bool value, std::string* text) {
    if (levels_.empty()) return true;  // the whole answer: not a list
    const Level& level = levels_.back();
    switch (level.what) {
      case What::kList:
        results.emplace_back();  // not an object: unsuccessful, without errors
        break;
      case What::kResult:
        if (level.member == Member::kSuccess && kind == Kind::kBoolean) {
          results.back().success = value;
        } else if (level.member == Member::kId && kind == Kind::kText) {
          results.back().id = std::move(*text);
        }
        break;
      case What::kError:
        if (level.member == Member::kStatusCode && kind == Kind::kText) {
          error_.status_code = std::move(*text);
        } else if (level.member == Member::kMessage && kind == Kind::kText) {
          error_.message = std::move(*text);
        }
        break;
      case What::kFields:
        if (kind == Kind::kText) {
          if (!error_.fields.empty()) error_.fields += ", ";
          error_.fields += *text;
        }
        break;
      default:
        break;
    }
    return true;
  }

  bool Open(bool object) {
    What what = What::kOther;
    if (levels_.empty()) {
      is_list = !object;
      if (is_list) what = What::kList;
    } else {
      const Level& level = levels_.back();
      switch (level.what) {
        case What::kList:
          results.emplace_back();
          if (object) what = What::kResult;
          break;
        case What::kResult:
          if (level.member == Member::kErrors && !object) what = What::kErrors;
          break;
        case What::kErrors:
          if (object) {
            error_ = Error();
            what = What::kError;
          }
          break;
        case What::kError:
          if (level.member == Member::kFields && !object) what = What::kFields;
          break;
        default:
          break;
      }
    }
    levels_.push_back(Level{.what = what});
    return true;
  }

  bool Close() {
    const What closed = levels_.back().what;
    levels_.pop_back();
    if (closed == What::kError) {
      std::string& errors = results.back().errors;
      if (!errors.empty()) errors += "; ";
      errors += error_.status_code + ": " + error_.message;
      if (!error_.fields.empty()) errors += " [" + error_.fields + "]";
    }
    return true;
  }

  std::vector<Level> levels_;
  Error error_;
};

}  // namespace

Result<std::vector<CollectionResult>> DecodeCollectionAnswer(std::string_view answer) {
  CollectionAnswerReader reader;
  // Only a limit's refusal is quoted: the parser's own text says nothing more
  // than that the answer is not JSON.
  if (Status read = json::ReadEvents(answer, reader, json::ErrorDetail::kLimitOnly); !read.ok()) {
    std::string error = "collection answer is not JSON";
    if (!read.error().empty()) error += ": " + read.error();
    return Fail(std::move(error));
  }
  if (!reader.is_list) return Fail("collection answer is not a list");
  return std::move(reader.results);
}

std::string CollectionRecord(std::string body, std::string_view type, std::string_view id) {
  // The body's fields, then "attributes" and "id": the byte order of names
  // that begin with a capital letter, as the CRM's fields do.
  std::string element = std::move(body);
  if (!element.empty()) element.pop_back();  // its closing brace
  element.reserve(element.size() + type.size() + id.size() + 32);
  if (element.size() > 1) element += ',';
  element += R"("attributes":{"type":)";
  json::AppendString(element, type);
  element += '}';
  if (!id.empty()) {
    element += R"(,"id":)";
    json::AppendString(element, id);
  }
  element += '}';
  return element;
}

std::string CollectionRecord(const CrmRecord& record) {
  return CollectionRecord(RecordBody(record), record.type, RecordId(record));
}

std::string CollectionBody(std::span<const std::string> records) {
  // The keys in byte order, as the JSON writer puts them.
  size_t size = 40;
  for (const std::string& record : records) size += record.size() + 1;
  std::string body;
  body.reserve(size);
  body += R"({"allOrNone":false,"records":[)";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) body += ',';
    body += records[i];
  }
  body += "]}";
  return body;
}

std::vector<Status> CreateRecords(CrmSession& session, std::span<const std::string> records) {
  return SendCollection(session, "POST", records, true);
}

std::vector<Status> UpdateRecords(CrmSession& session, std::span<const std::string> records) {
  return SendCollection(session, "PATCH", records, false);
}

}  // namespace kestrelsync::crm
