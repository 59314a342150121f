// Writing many records of one object in one request (the CRM's sObject
// Collections): up to kMaxCollectionSize records, counted by the org as a
// single API request.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "crm/record.hpp"
#include "crm/session.hpp"

namespace kestrelsync::crm {

/// The most records the CRM takes in one collection request.
inline constexpr size_t kMaxCollectionSize = 200;

/// The record as it stands in a collection request: every field but Id, its
/// type under "attributes", and its Id as "id" when it has one (an update).
json::Object CollectionRecord(const CrmRecord& record);

/// The body of a collection request for these records, each written on its
/// own: {"allOrNone":false,"records":[...]}.
std::string CollectionBody(std::span<const CrmRecord> records);

/// Creates the records (at most kMaxCollectionSize) with one POST to the
/// collection path. Returns one flag per record, in order: true when the CRM
/// created it (with an Id). A request that fails as a whole fails every
/// record; each failure is told on the client lines.
std::vector<bool> CreateRecords(CrmSession& session, std::span<const CrmRecord> records);

/// Updates the records (at most kMaxCollectionSize) their Ids name, with one
/// PATCH to the collection path. Returns one flag per record, in order: true
/// when the CRM updated it. A record without a usable Id is not sent (as
/// UpdateRecord does) and fails; so does every record of a request that fails
/// as a whole. Each failure is told on the client lines.
std::vector<bool> UpdateRecords(CrmSession& session, std::span<const CrmRecord> records);

}  // namespace kestrelsync::crm
