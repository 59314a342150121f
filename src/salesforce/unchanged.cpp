/*
 * Decides whether an update would leave a CRM record as it is, by comparing the fields to be
 * written with the values read into the index. The record is found by serial, and the comparison
 * ends at the first field that differs. Texts that differ are compared once more as instants, both
 * reduced to milliseconds since the epoch. Whatever cannot be matched gives false, so that doubt
 * leads to a write and not to a skipped one.
 */
#include "salesforce/unchanged.hpp"

#include <cctype>
#include <cstdint>
#include <optional>

#include "core/clock.hpp"

namespace kestrelsync::salesforce {
namespace {

// A range that runs past the end gives false, so callers may probe without checking the length
// first.
bool DigitsAt(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return false;
  for (size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Checks nothing itself: DigitsAt must have accepted the same range before.
int64_t NumberAt(std::string_view text, size_t at, size_t count) {
  int64_t n = 0;
  for (size_t i = at; i < at + count; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

// Milliseconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.f{1,3}](Z|+HHMM|+HH:MM)";
// std::nullopt for any other text.
std::optional<int64_t> InstantMillis(std::string_view text) {
  // Twenty characters are the 19 up to the seconds and at least one of the zone, so text[19] can
  // be read below.
  if (!DigitsAt(text, 0, 4) || text.size() < 20 || text[4] != '-' || !DigitsAt(text, 5, 2) ||
      text[7] != '-' || !DigitsAt(text, 8, 2) || text[10] != 'T' || !DigitsAt(text, 11, 2) ||
      text[13] != ':' || !DigitsAt(text, 14, 2) || text[16] != ':' || !DigitsAt(text, 17, 2)) {
    return std::nullopt;
  }
  const int64_t year = NumberAt(text, 0, 4);
  const auto month = static_cast<unsigned>(NumberAt(text, 5, 2));
  const auto day = static_cast<unsigned>(NumberAt(text, 8, 2));
  if (!IsValidDate(year, month, day)) return std::nullopt;
  int64_t millis = ((DaysFromCivil(year, month, day) * 24 + NumberAt(text, 11, 2)) * 60 +
                    NumberAt(text, 14, 2)) *
                       60 +
                   NumberAt(text, 17, 2);
  millis *= 1000;
  size_t at = 19;
  if (text[at] == '.') {
    size_t digits = 0;
    int64_t fraction = 0;
    // Stops after three digits: a fourth is left to the zone, which then matches no form.
    while (at + 1 + digits < text.size() && digits < 3 && DigitsAt(text, at + 1 + digits, 1)) {
      fraction = fraction * 10 + (text[at + 1 + digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    // Scales to milliseconds: ".5" is read as 5 and becomes 500.
    for (size_t i = digits; i < 3; ++i) fraction *= 10;
    millis += fraction;
    at += 1 + digits;
  }
  std::string_view zone = text.substr(at);
  if (zone == "Z") return millis;
  if (zone.size() != 5 && zone.size() != 6) return std::nullopt;
  if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
  const size_t minutes_at = zone.size() == 6 ? 4 : 3;
  if (!DigitsAt(zone, 1, 2) || (zone.size() == 6 && zone[3] != ':') ||
      !DigitsAt(zone, minutes_at, 2)) {
    return std::nullopt;
  }
  // Local time ahead of UTC is brought back: 00:59:05+01:00 is 23:59:05Z of the day before.
  const int64_t offset = (NumberAt(zone, 1, 2) * 60 + NumberAt(zone, minutes_at, 2)) * 60000;
  return zone[0] == '+' ? millis - offset : millis + offset;
}

}  // namespace

bool SameAsStored(const FieldValue& sent, const json::Value* stored) {
  static const json::Value kNull;
  const json::Value& held = stored != nullptr ? *stored : kNull;
  // A flag equals only a stored flag: false against null is a difference.
  if (const auto* flag = std::get_if<bool>(&sent)) {
    const auto* held_flag = std::get_if<bool>(&held.v);
    return held_flag != nullptr && *held_flag == *flag;
  }
  const std::string_view text = std::get<std::string_view>(sent);
  if (text.empty()) {
    return std::holds_alternative<json::Null>(held.v) ||
           (std::holds_alternative<std::string>(held.v) && std::get<std::string>(held.v).empty());
  }
  const auto* held_text = std::get_if<std::string>(&held.v);
  if (held_text == nullptr) return false;
  if (*held_text == text) return true;
  const std::optional<int64_t> a = InstantMillis(text);
  const std::optional<int64_t> b = InstantMillis(*held_text);
  // Both must be instants; two unreadable texts do not count as equal.
  return a && b && *a == *b;
}

bool Unchanged(const Crm& crm, const PushPlan& plan, const FirewallFields& fields) {
  if (!crm.skip_unchanged || plan.created) return false;
  auto stored = crm.stored_fields.find(plan.summary->Serial);
  if (stored == crm.stored_fields.end()) return false;
  // Runs over the fields to be sent, so what else the record holds has no say.
  for (const FirewallFields::Field& field : fields.fields()) {
    auto held = stored->second.find(field.name);
    if (!SameAsStored(field.value, held == stored->second.end() ? nullptr : &held->second)) {
      return false;
    }
  }
  return true;
}

bool Unchanged(const Crm& crm, const PushPlan& plan) {
  // Tested here as well, so that the fields are not built when the answer is already false.
  if (!crm.skip_unchanged || plan.created || !crm.stored_fields.contains(plan.summary->Serial)) {
    return false;
  }
  return Unchanged(crm, plan, FirewallFields(*plan.summary, *plan.licence));
}

}  // namespace kestrelsync::salesforce
