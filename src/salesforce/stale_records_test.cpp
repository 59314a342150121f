/*
 * Checks the order in which the index lists serials, and the search for records whose serial the
 * device table lacks. The first test feeds a two-page query answer through the login, so that the
 * index comes from parsed answers. The others build an index and a device table by hand from the
 * same count, so that a position's parity decides whether both hold its serial. Each result is
 * then compared as a list, a count or a warning text.
 */
#include "salesforce/stale_records.hpp"

#include <gtest/gtest.h>

#include "crm/crm_stand_in_test.hpp"

namespace kestrelsync::salesforce {
namespace {

using Lines = std::vector<std::string>;
using Shown = std::vector<std::pair<std::string, std::string>>;

constexpr char kIndexTarget[] =
    "/services/data/v54.0/query?q=SELECT+Name%2C+Id%2C+Numero_de_serie__c%2C+Compte__c+FROM+"
    "PaloAlto_Firewall__c";

// `serial` is pasted in as raw JSON, so the caller brings the quotes: R"("S9")" gives a text, null
// gives a JSON null.
std::string IndexRecord(const std::string& id, const std::string& serial) {
  return R"({"attributes":{"type":"PaloAlto_Firewall__c"},"Name":"fw","Id":")" + id +
         R"(","Numero_de_serie__c":)" + serial + R"(,"Compte__c":"0012p00002MLt0VAAT"})";
}

TEST(IndexOrder, SerialsOnceEachInTheOrderOfTheAnswers) {
  crm::testing::CrmStandIn stand_in;
  const std::string page2 = "/services/data/v54.0/query/01g5g00000ABCDE-3";
  // This page says "done":false and points at `page2`, so the index is complete only once that
  // second path has been read too.
  stand_in.SetGet(kIndexTarget,
                  {200, R"({"totalSize":6,"done":false,"nextRecordsUrl":")" + page2 +
                            R"(","records":[)" + IndexRecord("a1", R"("S9")") + "," +
                            IndexRecord("a2", "null") + "," + IndexRecord("a3", R"("S1")") + "]}"});
  stand_in.SetGet(
      page2,
      {200, R"({"totalSize":6,"done":true,"records":[)" + IndexRecord("a4", R"("S9")") + "," +
                IndexRecord("a5", R"("S5")") + "," + IndexRecord("a6", R"("")") + "]}"});
  std::optional<Crm> crm;
  crm::testing::Capture([&] {
    crm.emplace(LoginAndSearchSalesforce(stand_in.url(), "kestrelsync", "54.0", crm::testing::kUser,
                                         crm::testing::kPassword, crm::testing::kToken)
                    .value());
  });
  // S9 keeps the place of a1 although a4 later replaces its Id. The null of a2 and the empty text
  // of a6 are one serial, placed where a2 came.
  EXPECT_EQ((Lines{"S9", "", "S1", "S5"}), crm->index_order);
  EXPECT_EQ("a4", crm->mapSerialToID.at("S9"));
  // Records without a serial are never matched; the last one is named among
  // the records without a firewall.
  EXPECT_FALSE(crm->mapSerialToID.contains(""));
  EXPECT_EQ("a6", crm->id_without_serial);
  // With no devices at all, each serial of the index is stale, so the result shows the whole
  // order.
  const StaleRecords stale = FindStaleRecords(*crm, {});
  EXPECT_EQ((Shown{{"S9", "a4"}, {"", "a6"}, {"S1", "a3"}, {"S5", "a5"}}), stale.first);
}

// A count of 5 gives FW0, GONE1, FW2, GONE3 and the empty serial.
Crm IndexOf(int count) {
  Crm crm{.sfClient = crm::CrmSession("https://crm.example", "kestrelsync", "54.0"),
          .mapSerialToID = {}};
  for (int i = 0; i < count; ++i) {
    // Known firewalls and gone ones alternate; the last one has no serial.
    std::string serial = i + 1 == count ? "" : (i % 2 ? "GONE" : "FW") + std::to_string(i);
    crm.mapSerialToID[serial] = "a0X" + std::to_string(i);
    crm.index_order.push_back(serial);
  }
  return crm;
}

pano::DeviceTable DevicesOf(int count) {
  pano::DeviceTable devices;
  // The Serial field is a plain "FW" for each of them, so a match with the index can come only
  // from the key.
  for (int i = 0; i < count; i += 2)
    devices[devices.texts.Keep("FW" + std::to_string(i))].Serial = "FW";
  // A device without a record must not add to the count.
  devices["NEW"].Serial = "NEW";
  return devices;
}

TEST(StaleRecords, NamesTheFirstOnesInIndexOrder) {
  struct Case {
    int index_size;
    size_t count;
    Shown first;
    std::string message;
  } cases[] = {
      {0, 0, {}, ""},
      {1, 1, {{"", "a0X0"}}, "1 CRM record has no firewall on the management server: '' (a0X0)"},
      {5,
       3,
       {{"GONE1", "a0X1"}, {"GONE3", "a0X3"}, {"", "a0X4"}},
       "3 CRM records have no firewall on the management server: 'GONE1' (a0X1), 'GONE3' "
       "(a0X3), '' (a0X4)"},
  };
  for (const Case& c : cases) {
    const StaleRecords stale = FindStaleRecords(IndexOf(c.index_size), DevicesOf(c.index_size));
    EXPECT_EQ(c.count, stale.count) << c.index_size;
    EXPECT_EQ(c.first, stale.first) << c.index_size;
    if (c.count > 0) {
      EXPECT_EQ(c.message, StaleRecordsMessage(stale)) << c.index_size;
    }
  }
}

TEST(StaleRecords, BeyondTwentyTheRestIsCounted) {
  // The stale ones are GONE1 to GONE47, 24 odd positions, and the empty serial at 49. The
  // twentieth is GONE39, which leaves five to be counted.
  const StaleRecords stale = FindStaleRecords(IndexOf(50), DevicesOf(50));
  EXPECT_EQ(25u, stale.count);
  ASSERT_EQ(20u, stale.first.size());
  EXPECT_EQ((std::pair<std::string, std::string>("GONE39", "a0X39")), stale.first.back());
  const std::string message = StaleRecordsMessage(stale);
  EXPECT_EQ(0u, message.rfind("25 CRM records have no firewall on the management server: 'GONE1' "
                              "(a0X1), 'GONE3' (a0X3), ",
                              0))
      << message;
  const std::string tail = "'GONE37' (a0X37), 'GONE39' (a0X39), ... and 5 more";
  EXPECT_EQ(tail, message.substr(message.size() - tail.size())) << message;
}

}  // namespace
}  // namespace kestrelsync::salesforce
