/*
 * Checks that markup characters and a line break in the fatal text are escaped in the HTML but
 * kept raw in the facts.
 */
#include "notifs/alert.hpp"

#include <gtest/gtest.h>

namespace kestrelsync::notifs {
namespace {

TEST(FailureMessage, TheFatalTextStaysTextInTheConnectorsHtml) {
  TimePoint when;
  // No offset is set, so the expected date is the UTC wall clock.
  when.unix_seconds = 1735685945;  // 2024-12-31T22:59:05Z
  const msftTeamsMessage message =
      ComposeFailureMessage("kestrelsync", "a & b <c> \"d\"\nnext line", when);
  EXPECT_EQ("Échec de la tâche kestrelsync", message.Title);
  EXPECT_EQ(
      "Erreur : <b>a &amp; b &lt;c&gt; \"d\"</br>next line</b></br>Date : <i>31-12-2024 "
      "22:59:05</i>",
      message.Text);
  ASSERT_EQ(2u, message.Facts.size());
  EXPECT_EQ("a & b <c> \"d\"\nnext line", message.Facts[0].value);
}

}  // namespace
}  // namespace kestrelsync::notifs
