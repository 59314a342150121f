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
/// single write (a JSON object, as RecordBody writes it): its fields, its
/// type under "attributes", and `id` as "id" when not empty (an update).
std::string CollectionRecord(std::string_view body, std::string_view type, std::string_view id);
/// The same for a record: every field but Id, and its Id as "id" when it has
/// one.
std::string CollectionRecord(const CrmRecord& record);

/// The body of a collection request for records written by CollectionRecord:
/// {"allOrNone":false,"records":[...]}.
std::string CollectionBody(std::span<const std::string> records);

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
