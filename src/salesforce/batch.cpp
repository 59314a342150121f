/*
 * Turns push plans into JSON records and writes them in collection requests. PushBatched cuts the
 * plans into slices, builds each slice with PlannedBody and appends the statuses in plan order,
 * which lets callers match them by position. WouldSend is the check to make on updates beforehand.
 */
#include "salesforce/batch.hpp"

#include <algorithm>
#include <utility>

#include "core/stop.hpp"
#include "crm/collection.hpp"
#include "salesforce/record_fields.hpp"

namespace kestrelsync::salesforce {

std::string PlannedBody(const PushPlan& plan, int batch_size) {
  std::string body = FirewallFields(*plan.summary, *plan.licence, plan.account).Body();
  if (batch_size <= 1) return body;
  return crm::CollectionRecord(std::move(body), kFirewallObject, plan.id);
}

// A creation has no Id yet, so it passes before the Id check is reached.
bool WouldSend(const PushPlan& plan) { return plan.created || crm::UpdatableId(plan.id); }

std::vector<Status> PushBatched(Crm& crm, std::span<const PushPlan> plans, bool creating,
                                int batch_size) {
  // Five plans at size 2 go out as 2, 2 and 1. The lower bound keeps PlannedBody in its collection
  // form; at 1 it would return a bare single-request body.
  const size_t size = static_cast<size_t>(std::clamp(batch_size, 2, kMaxBatchSize));
  std::vector<Status> written;
  written.reserve(plans.size());
  std::vector<std::string> records;
  for (size_t start = 0; start < plans.size(); start += size) {
    std::span<const PushPlan> batch = plans.subspan(start, std::min(size, plans.size() - start));
    // Once the run is stopping, the batches left are not sent (nor told one
    // by one): each of their records fails with the stop.
    if (stop::Requested()) {
      for (size_t i = 0; i < batch.size(); ++i)
        written.push_back(Fail("not sent: the run is stopping"));
      continue;
    }
    records.clear();
    for (const PushPlan& plan : batch) records.push_back(PlannedBody(plan, static_cast<int>(size)));
    std::vector<Status> sent = creating ? crm::CreateRecords(crm.sfClient, records)
                                        : crm::UpdateRecords(crm.sfClient, records);
    for (Status& status : sent) written.push_back(std::move(status));
  }
  return written;
}

}  // namespace kestrelsync::salesforce
