// CrmRecord: one record of a CRM object, as a map from field name to value.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/json_writer.hpp"

namespace kestrelsync::crm {

struct CrmRecord {
  /// The object type ("PaloAlto_Firewall__c") of a record built for a write;
  /// empty on records read from a query.
  std::string type;
  /// Field values by name, in byte order. A queried record holds what the
  /// answer holds (attributes included unless the query left them out); a
  /// built one holds texts and booleans.
  json::Object fields;

  void Set(std::string name, json::Value value) { fields[std::move(name)] = std::move(value); }

  /// The field's text, or nullptr when the field is absent or not a text.
  const std::string* Text(std::string_view name) const {
    auto it = fields.find(name);
    if (it == fields.end()) return nullptr;
    return std::get_if<std::string>(&it->second.v);
  }
};

/// The record's Id field, or "" when it has none or it is not a text.
inline std::string RecordId(const CrmRecord& record) {
  const std::string* id = record.Text("Id");
  return id ? *id : std::string();
}

/// The body that writes the record: every field but Id (which travels in the
/// URL), as compact JSON with keys in byte order. The type is not in it.
inline std::string RecordBody(const CrmRecord& record) {
  // Written straight from the record's own map (already in byte order): one
  // request per firewall, so a copy of the map only to leave out the Id shows.
  std::string out = "{";
  for (const auto& [name, value] : record.fields) {
    if (name == "Id") continue;
    if (out.size() > 1) out += ',';
    json::AppendString(out, name);
    out += ':';
    json::Append(out, value);
  }
  out += '}';
  return out;
}

}  // namespace kestrelsync::crm
