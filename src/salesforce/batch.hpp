// Writing the firewalls' records many at a time, in the CRM's collection
// requests, instead of one request per firewall.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "salesforce/salesforce.hpp"

namespace kestrelsync::salesforce {

/// The most firewalls written per request, as the CRM allows.
inline constexpr int kMaxBatchSize = 200;

/// The JSON a plan's write sends for the record: the single request's body
/// (batch size 1) or the record as it stands in a collection request (larger
/// sizes), as the real run writes it.
std::string PlannedBody(const PushPlan& plan, int batch_size);

/// Whether a plan's write would be sent at all: a creation always is; an
/// update only with a usable record Id (as the single update checks it, with
/// its client line for an Id of another shape).
bool WouldSend(const PushPlan& plan);

/// Writes planned updates (`creating` false) or planned creations (`creating`
/// true) in requests of at most `batch_size` (2 to kMaxBatchSize) records
/// each, in order; each request's records are written as it is sent. Updates
/// must be ones WouldSend accepts. Returns one status per plan, in order: Ok
/// when the CRM wrote the record, else why not. A request that fails as a
/// whole fails each of its records, and the next request is sent regardless;
/// every failure is told on the client lines. Once a stop is requested
/// (core/stop.hpp), the requests left are not sent and their records fail,
/// untold.
std::vector<Status> PushBatched(Crm& crm, std::span<const PushPlan> plans, bool creating,
                                int batch_size);

}  // namespace kestrelsync::salesforce
