#include "salesforce/batch.hpp"

#include <algorithm>

#include "core/stop.hpp"
#include "crm/collection.hpp"

namespace kestrelsync::salesforce {

std::string PlannedBody(const PushPlan& plan, int batch_size) {
  if (batch_size <= 1) return crm::RecordBody(plan.record);
  return crm::CollectionRecord(plan.record);
}

bool WouldSend(const PushPlan& plan) { return plan.created || crm::UpdatableRecord(plan.record); }

std::vector<Status> PushBatched(Crm& crm, std::span<const std::string> records, bool creating,
                                int batch_size) {
  const size_t size = static_cast<size_t>(std::clamp(batch_size, 1, kMaxBatchSize));
  std::vector<Status> written;
  written.reserve(records.size());
  for (size_t start = 0; start < records.size(); start += size) {
    std::span<const std::string> batch =
        records.subspan(start, std::min(size, records.size() - start));
    // Once the run is stopping, the batches left are not sent (nor told one
    // by one): each of their records fails with the stop.
    if (stop::Requested()) {
      for (size_t i = 0; i < batch.size(); ++i)
        written.push_back(Fail("not sent: the run is stopping"));
      continue;
    }
    std::vector<Status> sent = creating ? crm::CreateRecords(crm.sfClient, batch)
                                        : crm::UpdateRecords(crm.sfClient, batch);
    for (Status& status : sent) written.push_back(std::move(status));
  }
  return written;
}

}  // namespace kestrelsync::salesforce
