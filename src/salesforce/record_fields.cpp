/*
 * Builds the field list of one firewall's CRM record and writes it out as JSON. The constructor
 * digests the licence, formats the certificate date and adds the fields in their final order; Body
 * then walks that list without sorting or filtering, so what is added, and where, is decided in
 * the constructor alone.
 */
#include "salesforce/record_fields.hpp"

#include "core/json_writer.hpp"

namespace kestrelsync::salesforce {

// With all optional values present, the Add calls fill the 19 slots of fields_ exactly, so a new
// field needs a larger array.
FirewallFields::FirewallFields(const pano::Summary& summary, const pano::LicenseInfo& licence,
                               std::string_view account)
    : support_(licence.ParseSupport()), others_(licence.ParseOthers()) {
  if (!summary.CertificateExpiryDate.IsNoDate()) {
    // Kept in a member because the field holds only a view of it; a local string would be gone
    // before Body runs.
    certificate_date_ = FormatIsoZ(summary.CertificateExpiryDate);
  }
  // In the byte order of the names.
  Add("Adresse_IP__c", summary.IpAddress);
  Add("Certificat_valide__c", summary.CertificateValid);
  // An empty account means an update, where the field's absence leaves the stored account alone.
  if (!account.empty()) Add("Compte__c", account);
  Add("Connecte__c", summary.Connected);
  if (!certificate_date_.empty()) Add("Date_expiration_certificat__c", certificate_date_);
  if (!others_.expirationFarest.empty()) Add("Derniere_expiration__c", others_.expirationFarest);
  Add("Description_du_support__c", support_.supportDescription);
  Add("Expiration_du_support__c", support_.supportExpirationDate);
  Add("Famille__c", summary.Family);
  Add("Licences_actives__c", others_.validList);
  Add("Licences_expires__c", others_.expiredList);
  Add("Modele__c", summary.Model);
  Add("Nom_dhote__c", summary.Hostname);
  Add("Numero_de_serie__c", summary.Serial);
  if (!others_.expirationClosest.empty()) {
    Add("Prochaine_expiration__c", others_.expirationClosest);
  }
  Add("Support_expire__c", support_.supportExpired);
  Add("Type_de_support__c", support_.supportType);
  Add("Uptime__c", summary.Uptime);
  Add("Version_logiciel__c", summary.Versions.Sw);
}

std::string FirewallFields::Body() const {
  std::string out;
  out.reserve(1024);
  out += '{';
  for (const Field& field : fields()) {
    // The names are the object's own, plain ASCII: written as they stand.
    if (out.size() > 1) out += ',';
    out += '"';
    out += field.name;
    out += "\":";
    if (const auto* text = std::get_if<std::string_view>(&field.value)) {
      json::AppendString(out, *text);
    } else {
      out += std::get<bool>(field.value) ? "true" : "false";
    }
  }
  out += '}';
  return out;
}

}  // namespace kestrelsync::salesforce
