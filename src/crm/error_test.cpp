#include "crm/error.hpp"

#include <gtest/gtest.h>

#include "crm/crm_stand_in_test.hpp"

namespace kestrelsync::crm {
namespace {

TEST(ParseCrmError, ReadsTheCrmErrorShapesAndKeepsAnyOtherBody) {
  struct Case {
    long status;
    std::string body;
    std::string text, code, message;
  } cases[] = {
      {401,
       R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"},)"
       R"({"message":"second","errorCode":"IGNORED"}])",
       "[crm] Error. http code: 401 Error Message:  Session expired or invalid Error Code: "
       "INVALID_SESSION_ID",
       "INVALID_SESSION_ID", "Session expired or invalid"},
      {400, R"([{"errorCode":"INVALID_FIELD","fields":["Modele__c"],"message":"No such column"}])",
       "[crm] Error. http code: 400 Error Message:  No such column Error Code: INVALID_FIELD",
       "INVALID_FIELD", "No such column"},
      {400, R"([{"message":"only a message"}])",
       "[crm] Error. http code: 400 Error Message:  only a message Error Code: ", "",
       "only a message"},
      {500, testing::kLoginFault,
       "[crm] Error. http code: 500 Error Message:  INVALID_LOGIN: Invalid username, password, "
       "security token; or user locked out. Error Code: sf:INVALID_LOGIN",
       "sf:INVALID_LOGIN",
       "INVALID_LOGIN: Invalid username, password, security token; or user locked out."},
      {500,
       "<Envelope><Body><Fault><faultcode>INVALID_LOGIN</faultcode><faultstring>no</faultstring>"
       "</Fault></Body></Envelope>",
       "[crm] Error. http code: 500 Error Message:  no Error Code: INVALID_LOGIN", "INVALID_LOGIN",
       "no"},
      {502, "<html><body>Bad gateway</body></html>",
       "[crm] Error. http code: 502 Error Message:   Error Code: ", "", ""},
      {503, "Service Unavailable", "Service Unavailable", "", ""},
      {404, "", "", "", ""},
      {400, "[]", "[]", "", ""},
      {400, "null", "null", "", ""},
      {400, R"({"message":"an object","errorCode":"X"})",
       R"({"message":"an object","errorCode":"X"})", "", ""},
      {400, R"([{"message":42,"errorCode":"X"}])", R"([{"message":42,"errorCode":"X"}])", "", ""},
  };
  for (const Case& c : cases) {
    CrmError error = ParseCrmError(c.status, c.body);
    EXPECT_EQ(c.text, error.text) << c.body;
    EXPECT_EQ(c.status, error.status) << c.body;
    EXPECT_EQ(c.code, error.code) << c.body;
    EXPECT_EQ(c.message, error.message) << c.body;
  }
}

}  // namespace
}  // namespace kestrelsync::crm
