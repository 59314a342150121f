// A firewall's record as the job writes it: its fields, in the order the CRM
// body holds them, read once from the firewall's summary and licences.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pano/inventory.hpp"

namespace kestrelsync::salesforce {

/// A field's value as the job writes it: a text or a boolean.
using FieldValue = std::variant<std::string_view, bool>;

/// The fields of one firewall's record, names in byte order (the order of
/// the body). Values the firewall cannot tell this time (its certificate's
/// expiry, its licences' dates) are left out rather than sent empty, so that
/// what an earlier run stored is kept. The texts are views into this value,
/// the summary and the licence: it neither moves nor outlives them.
class FirewallFields {
 public:
  struct Field {
    std::string_view name;
    FieldValue value;
  };

  /// `account` is the account a created record is filed under ("" for an
  /// update: an existing record keeps the account someone may have moved it
  /// to).
  FirewallFields(const pano::Summary& summary, const pano::LicenseInfo& licence,
                 std::string_view account = {});
  FirewallFields(const FirewallFields&) = delete;
  FirewallFields& operator=(const FirewallFields&) = delete;
  ~FirewallFields() = default;

  std::span<const Field> fields() const { return {fields_.data(), count_}; }

  /// The body of the single request that writes the record: every field, as
  /// compact JSON ({"Adresse_IP__c":"10.0.0.1",...}).
  std::string Body() const;

 private:
  void Add(std::string_view name, FieldValue value) { fields_[count_++] = {name, value}; }

  pano::SupportDigest support_;
  pano::OthersDigest others_;
  std::string certificate_date_;
  std::array<Field, 19> fields_{};
  size_t count_ = 0;
};

}  // namespace kestrelsync::salesforce
