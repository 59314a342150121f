#include "salesforce/batch.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/error_text_test.hpp"
#include "crm/collection.hpp"
#include "crm/crm_stand_in_test.hpp"
#include "salesforce/record_fields.hpp"

namespace kestrelsync::salesforce {
namespace {

using crm::testing::Capture;
using crm::testing::ClientLines;
using crm::testing::CrmStandIn;
using crm::testing::Received;
using crm::testing::Streams;
using kestrelsync::testing::Oks;
using kestrelsync::testing::ValueOr;
using Lines = std::vector<std::string>;

// An index without records: after login the serial map is empty, and a serial counts as known only
// if a test adds it.
constexpr char kEmptyIndex[] = R"({"totalSize":0,"done":true,"records":[]})";
// The index query as it stands in the URL, spaces as plus signs and commas as %2C. A change to the
// query's fields has to be repeated here.
constexpr char kIndexTarget[] =
    "/services/data/v54.0/query?q=SELECT+Name%2C+Id%2C+Numero_de_serie__c%2C+Compte__c+FROM+"
    "PaloAlto_Firewall__c";

// The texts of the firewalls the tests make, kept as a device table keeps them.
TextStore& Texts() {
  static TextStore texts;
  return texts;
}

pano::Summary SummaryOf(const std::string& serial) {
  pano::Summary summary;
  summary.Serial = Texts().Keep(serial);
  summary.Hostname = Texts().Keep("fw-" + serial);
  return summary;
}

pano::LicenseInfo LicenceOf(const std::string& serial) {
  return pano::LicenseInfo{.Serial = Texts().Keep(serial), .DeviceName = {}, .Details = {}};
}

// Holds a logged-in session and the firewalls behind the plans. A PushPlan only points at its
// summary and licence, so both have to live in the fixture and not in Plan's locals.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in_.SetGet(kIndexTarget, {200, kEmptyIndex});
    Capture([&] {
      crm_.emplace(LoginAndSearchSalesforce(stand_in_.url(), "kestrelsync", "54.0",
                                            crm::testing::kUser, crm::testing::kPassword,
                                            crm::testing::kToken)
                       .value());
    });
    // Makes KNOWN the one serial planned as an update; others become creations until a test adds
    // them to the map.
    crm_->mapSerialToID["KNOWN"] = "a0X5g00000KNOWNAAA";
    // Drops the login and index requests, so that the tests count only what they send themselves.
    stand_in_.ClearReceived();
  }

  // Plans `serial`'s write, its licence read for `licence_serial` (the same
  // serial when empty); the firewall is kept as long as the test runs.
  std::optional<PushPlan> Plan(const std::string& serial, const std::string& licence_serial = "") {
    firewalls_.push_back(
        {SummaryOf(serial), LicenceOf(licence_serial.empty() ? serial : licence_serial)});
    return ValueOr(PlanPush(*crm_, firewalls_.back().summary, firewalls_.back().licence));
  }

  CrmStandIn stand_in_;
  std::optional<Crm> crm_;
  struct Firewall {
    pano::Summary summary;
    pano::LicenseInfo licence;
  };
  // A deque, because push_back leaves references to its elements valid; a vector could reallocate
  // and leave earlier plans with dangling pointers.
  std::deque<Firewall> firewalls_;
};

// Covers the single body, the collection record and the refusal of a mismatched licence, which
// yields no plan and one error line.
TEST_F(BatchTest, PlannedBodyIsWhatEachModeSends) {
  std::optional<PushPlan> update, creation, refused;
  Streams streams = Capture([&] {
    update = Plan("KNOWN");
    creation = Plan("NEW");
    refused = Plan("NEW", "OTHER");
  });
  ASSERT_TRUE(update && creation);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(update->created);
  EXPECT_TRUE(creation->created);
  EXPECT_EQ("a0X5g00000KNOWNAAA", update->id);
  EXPECT_EQ(FirewallFields(*update->summary, *update->licence).Body(), PlannedBody(*update, 1));
  // A creation carries Compte__c. The certificate's expiry and the two licence dates are unknown
  // here, so their three names are absent, while other empty texts are sent as "".
  EXPECT_EQ(R"({"Adresse_IP__c":"","Certificat_valide__c":false,"Compte__c":"0012p00002MLt0VAAT",)"
            R"("Connecte__c":false,"Description_du_support__c":"","Expiration_du_support__c":"",)"
            R"("Famille__c":"","Licences_actives__c":"","Licences_expires__c":"","Modele__c":"",)"
            R"("Nom_dhote__c":"fw-NEW","Numero_de_serie__c":"NEW","Support_expire__c":false,)"
            R"("Type_de_support__c":"","Uptime__c":"","Version_logiciel__c":""})",
            PlannedBody(*creation, 1));
  EXPECT_EQ(
      crm::CollectionRecord(PlannedBody(*update, 1), "PaloAlto_Firewall__c", "a0X5g00000KNOWNAAA"),
      PlannedBody(*update, 2));
  // The size chooses between two forms only: 200 gives the same shape as 2, with the attributes
  // and the Id after the last field.
  const std::string element = PlannedBody(*update, 200);
  EXPECT_EQ(R"("Version_logiciel__c":"","attributes":{"type":"PaloAlto_Firewall__c"},)"
            R"("id":"a0X5g00000KNOWNAAA"})",
            element.substr(element.find(R"("Version_logiciel__c")")));
  EXPECT_EQ(
      "[ERRO] Pushing to salesforce aborted, trying to associate wrong serial asset summary and "
      "license usage\n",
      kestrelsync::testing::WithoutStamps(streams.out));
}

// Four creations at size 2 make two requests. As both get the same answer, the statuses alternate,
// and the refusal in the first request does not keep the second from being sent.
TEST_F(BatchTest, RequestsOfAtMostTheBatchSizeInOrder) {
  // Every request is answered with one success then one refusal.
  stand_in_.SetCreate({200, R"([{"id":"a0X5g00000NEWIDAAA","success":true,"errors":[]},)"
                            R"({"success":false,"errors":[{"statusCode":"DUPLICATE_VALUE",)"
                            R"("message":"en double","fields":[]}]}])"});
  std::vector<PushPlan> plans;
  std::vector<std::string> records;
  for (const char* serial : {"A", "B", "C", "D"}) {
    plans.push_back(*Plan(serial));
    records.push_back(PlannedBody(plans.back(), 2));
  }
  std::vector<bool> written;
  Streams streams = Capture([&] { written = Oks(PushBatched(*crm_, plans, true, 2)); });
  EXPECT_EQ((std::vector<bool>{true, false, true, false}), written);
  EXPECT_EQ((Lines{"[crm] record 2 of 2 unsuccessful, DUPLICATE_VALUE: en double",
                   "[crm] record 2 of 2 unsuccessful, DUPLICATE_VALUE: en double"}),
            ClientLines(streams.err));
  std::vector<Received> received = stand_in_.received();
  ASSERT_EQ(2u, received.size());
  // A and B must be in the first body, C and D in the second: this proves both the cut and the
  // order.
  EXPECT_EQ(crm::CollectionBody(std::span(records).first(2)), received[0].body);
  EXPECT_EQ(crm::CollectionBody(std::span(records).last(2)), received[1].body);
  for (const Received& r : received) {
    EXPECT_EQ("POST /services/data/v54.0/composite/sobjects", r.Line());
  }
}

// Both odd Ids are in the map, so PlanPush makes updates of them; it does not look at an Id's
// shape. Rejecting them is left to WouldSend.
TEST_F(BatchTest, WouldSendOnlyUpdatesWithAUsableId) {
  std::optional<PushPlan> creation = Plan("NEW");
  crm_->mapSerialToID["BAD"] = "a0X/../../x";
  crm_->mapSerialToID["NONE"] = "";
  std::optional<PushPlan> bad = Plan("BAD");
  std::optional<PushPlan> none = Plan("NONE");
  std::optional<PushPlan> good = Plan("KNOWN");
  bool sends[4];
  Streams streams = Capture([&] {
    sends[0] = WouldSend(*creation);
    sends[1] = WouldSend(*bad);
    sends[2] = WouldSend(*none);
    sends[3] = WouldSend(*good);
  });
  EXPECT_TRUE(sends[0]);
  EXPECT_FALSE(sends[1]);
  EXPECT_FALSE(sends[2]);
  EXPECT_TRUE(sends[3]);
  // One line for two rejections: the malformed Id is told, the empty one is not.
  EXPECT_EQ(Lines{"[crm] record Id is not valid, update not sent"}, ClientLines(streams.err));
  // The check itself must not reach the CRM.
  EXPECT_EQ(0u, stand_in_.received().size());
}

}  // namespace
}  // namespace kestrelsync::salesforce
