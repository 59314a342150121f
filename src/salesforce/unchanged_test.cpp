/*
 * Checks the comparison of single values, then that of whole plans. The first test is a table of
 * sent and stored pairs. The second starts from a record that holds what the plan would write, and
 * then breaks one condition at a time, on copies, so that each false result has a single cause.
 */
#include "salesforce/unchanged.hpp"

#include <gtest/gtest.h>

namespace kestrelsync::salesforce {
namespace {

TEST(SameAsStored, ComparesAsTheCrmStores) {
  const json::Value null;
  struct Case {
    const char* name;
    FieldValue sent;
    const json::Value* stored;
    bool same;
  };
  // `instant` and `paris` are one moment: 00:59:05 at +01:00 is 23:59:05 UTC of the day before.
  const json::Value empty = std::string(), text = "fw-par-01", other = "fw-par-02", yes = true,
                    no = false, instant = "2024-12-31T23:59:05.000+0000",
                    paris = "2025-01-01T00:59:05+01:00", later = "2024-12-31T23:59:06.000+0000",
                    day = "2024-12-31";
  // nullptr is a field absent from the answer, `&null` one answered as null. The last case lacks a
  // zone, so it is no instant and differs as text.
  const Case cases[] = {
      {"empty text stored as null", std::string(), &null, true},
      {"empty text stored empty", std::string(), &empty, true},
      {"empty text, field absent from the answer", std::string(), nullptr, true},
      {"text stored", "fw-par-01", &text, true},
      {"text changed", "fw-par-01", &other, false},
      {"text cleared by hand", "fw-par-01", &null, false},
      {"text where a flag is", "true", &yes, false},
      {"flag stored", true, &yes, true},
      {"flag changed", true, &no, false},
      {"flag never stored", false, &null, false},
      {"the same instant in the CRM's form", "2024-12-31T23:59:05Z", &instant, true},
      {"the same instant in another zone", "2024-12-31T23:59:05Z", &paris, true},
      {"a second later", "2024-12-31T23:59:05Z", &later, false},
      {"a day", "2024-12-31", &day, true},
      {"a day against an instant", "2024-12-31", &instant, false},
      {"no date time", "2024-12-31T23:59:05", &instant, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.same, SameAsStored(c.sent, c.stored)) << c.name;
}

TEST(Unchanged, OnlyAnUpdateEveryFieldOfWhichIsHeld) {
  Crm crm{.sfClient = crm::CrmSession("https://crm.example", "kestrelsync", "54.0"),
          .mapSerialToID = {}};
  crm.skip_unchanged = true;
  // The null uptime has to match the summary's empty text, and the three false flags a licence
  // without details.
  crm.stored_fields["0123"] =
      json::Object{{"Id", "a0X5g0000000001AAA"}, {"Numero_de_serie__c", "0123"},
                   {"Nom_dhote__c", "fw-1"},     {"Uptime__c", nullptr},
                   {"Connecte__c", false},       {"Certificat_valide__c", false},
                   {"Support_expire__c", false}, {"Prochaine_expiration__c", "2026-01-31"}};
  pano::Summary summary;
  summary.Serial = "0123";
  summary.Hostname = "fw-1";
  summary.Uptime = "";
  const pano::LicenseInfo licence{.Serial = "0123", .DeviceName = {}, .Details = {}};
  // The plan only points at the summary and the licence, so both must outlive it, as must the
  // altered summaries below.
  const PushPlan plan{.summary = &summary,
                      .licence = &licence,
                      .id = "a0X5g0000000001AAA",
                      .account = {},
                      .created = false};
  // A date the job leaves out keeps what the record holds.
  EXPECT_TRUE(Unchanged(crm, plan));

  pano::Summary renamed = summary;
  renamed.Hostname = "fw-2";
  PushPlan changed = plan;
  changed.summary = &renamed;
  EXPECT_FALSE(Unchanged(crm, changed));
  pano::Summary unknown = summary;
  // No record is stored under 0456, so the lookup ends the comparison before a field is looked at.
  unknown.Serial = "0456";
  PushPlan other = plan;
  other.summary = &unknown;
  EXPECT_FALSE(Unchanged(crm, other));
  PushPlan created = plan;
  // The data still match the record; the creation flag alone decides.
  created.created = true;
  EXPECT_FALSE(Unchanged(crm, created));
  // With the option off, even the plan found unchanged above counts as one to send.
  crm.skip_unchanged = false;
  EXPECT_FALSE(Unchanged(crm, plan));
}

}  // namespace
}  // namespace kestrelsync::salesforce
