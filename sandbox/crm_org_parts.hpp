// What the CRM org stand-in's files share: the object's schema, the org's
// error answers, record ids and stored values. Not for use outside crm_org*.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/crm_org.hpp"

namespace kestrelsync::sandbox::crm_org {

inline constexpr std::string_view kObject = "PaloAlto_Firewall__c";
inline constexpr std::string_view kAccountId = "0012p00002MLt0VAAT";
inline constexpr std::string_view kUserId = "0055g00000Ab1CdAAJ";
inline constexpr std::string_view kJsonType = "application/json;charset=UTF-8";

enum class FieldType { kId, kAutoNumber, kReference, kText, kBool, kDate, kDateTime };
struct FieldDef {
  const char* name;
  FieldType type;
};
// The custom object as the org defines it.
inline constexpr FieldDef kSchema[] = {
    {"Id", FieldType::kId},
    {"Name", FieldType::kAutoNumber},
    {"Compte__c", FieldType::kReference},
    {"Numero_de_serie__c", FieldType::kText},
    {"Nom_dhote__c", FieldType::kText},
    {"Adresse_IP__c", FieldType::kText},
    {"Connecte__c", FieldType::kBool},
    {"Uptime__c", FieldType::kText},
    {"Famille__c", FieldType::kText},
    {"Modele__c", FieldType::kText},
    {"Version_logiciel__c", FieldType::kText},
    {"Type_de_support__c", FieldType::kText},
    {"Expiration_du_support__c", FieldType::kDate},
    {"Support_expire__c", FieldType::kBool},
    {"Description_du_support__c", FieldType::kText},
    {"Licences_expires__c", FieldType::kText},
    {"Licences_actives__c", FieldType::kText},
    {"Certificat_valide__c", FieldType::kBool},
    {"Date_expiration_certificat__c", FieldType::kDateTime},
    {"Derniere_expiration__c", FieldType::kDate},
    {"Prochaine_expiration__c", FieldType::kDate},
};

/// The field a name names, matched without regard to case as the org does; nullptr when none.
const FieldDef* FindField(std::string_view name);

/// The org's error list: [{"message","errorCode"[,"fields"]}].
std::string CrmErrorList(std::string_view code, std::string_view message,
                         std::string_view field = {});
Answer CrmJson(int status, std::string body);
Answer InvalidSession();
Answer NotFound();
std::string SoapFault(std::string_view code, std::string_view message, bool login_fault);
Answer SoapAnswer(int status, std::string body);
/// The token endpoint's error answer, as the OAuth 2.0 framework shapes it.
Answer OAuthError(int status, std::string_view error, std::string_view description);
Answer InvalidClient();
Answer InvalidLogin();

/// A record id: 15 or 18 letters and digits starting with the object's prefix.
bool IsRecordId(std::string_view text, std::string_view prefix);
/// The three-character suffix that makes a 15-character id case-insensitive, appended.
std::string WithChecksum(std::string id);
std::string Base62(uint64_t n, size_t width);
void AppendValue(std::string& out, const CrmOrg::Value& value);
CrmOrg::Value Text(std::string text);

}  // namespace kestrelsync::sandbox::crm_org
