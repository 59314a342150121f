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

// What the CRM said of one record it did not write: each error as
// "statusCode: message", with the fields it names.
std::string RecordErrors(const nlohmann::json& result) {
  std::string text;
  auto errors = result.find("errors");
  if (errors == result.end() || !errors->is_array()) return text;
  for (const nlohmann::json& error : *errors) {
    if (!error.is_object()) continue;
    if (!text.empty()) text += "; ";
    text += json::TextMember(error, "statusCode") + ": " + json::TextMember(error, "message");
    if (auto fields = error.find("fields"); fields != error.end() && fields->is_array()) {
      std::string names;
      for (const nlohmann::json& field : *fields) {
        if (!field.is_string()) continue;
        if (!names.empty()) names += ", ";
        names += field.get<std::string>();
      }
      if (!names.empty()) text += " [" + names + "]";
    }
  }
  return text;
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
  // Only a limit's refusal is quoted: the parser's own text says nothing more
  // than that the answer is not JSON.
  Result<nlohmann::json> results = json::Parse(*answer, json::ErrorDetail::kLimitOnly);
  std::string error;
  if (!results.ok()) {
    error = "collection answer is not JSON";
    if (!results.error().empty()) error += ": " + results.error();
  } else if (!results->is_array()) {
    error = "collection answer is not a list";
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
    const nlohmann::json& result = (*results)[i];
    bool success = false;
    std::string id;
    if (result.is_object()) {
      if (auto it = result.find("success"); it != result.end() && it->is_boolean()) {
        success = it->get<bool>();
      }
      if (auto it = result.find("id"); it != result.end() && it->is_string()) {
        id = it->get<std::string>();
      }
    }
    if (success && (!creating || !id.empty())) {
      written.push_back(Ok());
      continue;
    }
    std::string errors = result.is_object() ? RecordErrors(result) : std::string();
    if (errors.empty()) errors = "request was unsuccessful";
    ClientLine({fmt::format("record {} of {} unsuccessful,", i + 1, records.size()), errors});
    written.push_back(Fail(std::move(errors)));
  }
  return written;
}

}  // namespace

std::string CollectionRecord(std::string_view body, std::string_view type, std::string_view id) {
  // The body's fields, then "attributes" and "id": the byte order of names
  // that begin with a capital letter, as the CRM's fields do.
  std::string element;
  element.reserve(body.size() + type.size() + id.size() + 32);
  element.append(body.substr(0, body.size() - 1));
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
