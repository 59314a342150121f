// Writing many records of one object in one request (the CRM's sObject
// Collections): up to kMaxCollectionSize records, counted by the org as a
// single API request.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "crm/record.hpp"
#include "crm/session.hpp"

namespace kestrelsync::crm {

/// The most records the CRM takes in one collection request.
inline constexpr size_t kMaxCollectionSize = 200;

/// The record as it stands in a collection request, from the body of its
/// single write (a JSON object, as RecordBody writes it; taken over, and
/// written on in place): its fields, its type under "attributes", and `id`
/// as "id" when not empty (an update).
std::string CollectionRecord(std::string body, std::string_view type, std::string_view id);
/// The same for a record: every field but Id, and its Id as "id" when it has
/// one.
std::string CollectionRecord(const CrmRecord& record);

/// The body of a collection request for records written by CollectionRecord:
/// {"allOrNone":false,"records":[...]}.
std::string CollectionBody(std::span<const std::string> records);

/// What the CRM said of one record of a collection request.
struct CollectionResult {
  bool success = false;  // "success" is the boolean true
  std::string id;        // "id", when it is a text
  // The record's errors, each as "statusCode: message", with the fields it
  // names in brackets, "; " between them; "" when there are none.
  std::string errors;
};

/// Reads a collection answer: one result per record, in order. Fails with
/// "collection answer is not JSON" (and the nesting limit's refusal, when
/// that is why) or "collection answer is not a list". The answer is read as
/// it is parsed, with no tree between; a member that appears twice counts
/// by its last occurrence, as in a parsed object.
Result<std::vector<CollectionResult>> DecodeCollectionAnswer(std::string_view answer);

/// Creates the records (written by CollectionRecord, at most
/// kMaxCollectionSize) with one POST to the collection path. Returns one
/// status per record, in order: Ok when the CRM created it (with an Id), else
/// why not. A request that fails as a whole fails every record; each failure
/// is told on the client lines.
std::vector<Status> CreateRecords(CrmSession& session, std::span<const std::string> records);

/// Updates the records (written by CollectionRecord from records that
/// UpdatableId accepts, at most kMaxCollectionSize) with one PATCH to the
/// collection path. Returns one status per record, in order: Ok when the CRM
/// updated it, else why not. A request that fails as a whole fails every
/// record; each failure is told on the client lines.
std::vector<Status> UpdateRecords(CrmSession& session, std::span<const std::string> records);

}  // namespace kestrelsync::crm
