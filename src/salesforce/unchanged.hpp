// SALESFORCE_SKIP_UNCHANGED: a firewall's update is sent only when its record
// does not already hold what the update would write.
#pragma once

#include <string_view>

#include "core/json_writer.hpp"
#include "salesforce/record_fields.hpp"
#include "salesforce/salesforce.hpp"

namespace kestrelsync::salesforce {

/// Whether the value the job sends equals the value the CRM answered for the
/// field, as the CRM stores it: an empty text is stored as no value (null), a
/// date and time is the same instant whatever its form
/// ("2024-12-31T23:59:05Z" and "2024-12-31T23:59:05.000+0000"), other values
/// are equal as they are. `stored` is nullptr when the answer held no such
/// field (it then reads as null).
bool SameAsStored(const FieldValue& sent, const json::Value* stored);

/// True when the index was read with the written fields and `plan` is an
/// update whose every field (Id aside) equals what the record holds: the
/// write would change nothing. A creation is never unchanged.
bool Unchanged(const Crm& crm, const PushPlan& plan);
/// The same, with the fields the update would write already built (an
/// update carries no account, so they are the plan's).
bool Unchanged(const Crm& crm, const PushPlan& plan, const FirewallFields& fields);

}  // namespace kestrelsync::salesforce
