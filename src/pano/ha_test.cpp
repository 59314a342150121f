/*
 * Exercises the handling of a high-availability pair from the setting to the choice of a server:
 * SplitHosts cuts the PANORAMA_HOST text into hosts, DecodeHaState turns a server's answer into an
 * HaState, RoleOf and Readable judge that state, and ChoosePeer picks the host to read. All inputs
 * are literals, so no server is contacted. Error and warning texts spelled out here are compared
 * whole, so a reworded message must be changed here too.
 */
#include "pano/ha.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrelsync::pano {
namespace {

// A lone host keeps its blanks, while the blank after the comma of a pair is dropped. An empty
// piece on either side of a comma is an error, not a fallback to the one host that was named.
TEST(SplitHosts, OneHostAsWrittenOrTwoSeparatedByAComma) {
  EXPECT_EQ(std::vector<std::string>{" pano:8443 "}, *SplitHosts(" pano:8443 "));
  EXPECT_EQ((std::vector<std::string>{"pano-a", "pano-b:8443"}),
            *SplitHosts("pano-a, pano-b:8443"));
  EXPECT_EQ(
      "invalid PANORAMA_HOST 'a,': a host is empty (one host, or the two hosts of a "
      "high-availability pair separated by a comma)",
      SplitHosts("a,").error());
  EXPECT_FALSE(SplitHosts(",b").ok());
  EXPECT_EQ(
      "invalid PANORAMA_HOST 'a,b,c': 3 hosts, at most 2 (the two of a high-availability pair)",
      SplitHosts("a,b,c").error());
}

// Where an enabled server's answer puts its own state: directly under result
// (older releases) or inside group, alone or followed by its peer's.
enum class Shape { kFlat, kGroup, kGroupWithPeer };

// Builds the answer from the inside out: the peer is appended before the group is wrapped round,
// so it lands inside the group. Its state is fixed at "passive", so with a local "active" a
// decoder that took the peer's state would be caught. The state goes in unescaped and must hold no
// markup.
std::string EnabledAnswer(Shape shape, const std::string& state) {
  std::string local = "<local-info><state>" + state + "</state></local-info>";
  if (shape == Shape::kGroupWithPeer) local += "<peer-info><state>passive</state></peer-info>";
  if (shape != Shape::kFlat) local = "<group>" + local + "</group>";
  return "<response status=\"success\"><result><enabled>yes</enabled>" + local +
         "</result></response>";
}

TEST(DecodeHaState, BothAnswerShapesAndTheirRoles) {
  struct Case {
    std::string body;
    HaRole role;
    // The server's own word, kept beside the role because several words share one: "active" and
    // "secondary-active" are both kActive.
    const char* state;
  } cases[] = {
      {"<response status=\"success\"><result><enabled>no</enabled></result></response>",
       HaRole::kDisabled, ""},
      {EnabledAnswer(Shape::kGroupWithPeer, "active"), HaRole::kActive, "active"},
      {EnabledAnswer(Shape::kGroup, "passive"), HaRole::kPassive, "passive"},
      {EnabledAnswer(Shape::kFlat, "secondary-active"), HaRole::kActive, "secondary-active"},
      {EnabledAnswer(Shape::kFlat, "primary-passive"), HaRole::kPassive, "primary-passive"},
      {EnabledAnswer(Shape::kGroup, "suspended"), HaRole::kOther, "suspended"},
      {EnabledAnswer(Shape::kGroup, "non-functional"), HaRole::kOther, "non-functional"},
      {EnabledAnswer(Shape::kFlat, "primary-initial"), HaRole::kOther, "primary-initial"},
  };
  for (const Case& c : cases) {
    Result<HaState> state = DecodeHaState(c.body);
    ASSERT_TRUE(state.ok()) << c.body << state.error();
    EXPECT_EQ(c.role, RoleOf(*state)) << c.body;
    EXPECT_EQ(c.state, state->state);
  }
  // A server with high availability disabled can be read just as an active one can.
  EXPECT_TRUE(Readable(HaRole::kDisabled));
  EXPECT_TRUE(Readable(HaRole::kActive));
  EXPECT_FALSE(Readable(HaRole::kPassive));
  EXPECT_FALSE(Readable(HaRole::kOther));
}

TEST(DecodeHaState, UnreadableAnswers) {
  struct Case {
    const char* body;
    // Null where just the failure matters and its text is left open.
    const char* error;
  } cases[] = {
      {"<response status = 'error' code = '403'><result><msg>Invalid Credential</msg></result>"
       "</response>",
       "high-availability state refused: Invalid Credential"},
      {"<response status=\"success\"><result/></response>",
       "high-availability state answer: no result/enabled yes or no"},
      {"<response status=\"success\"><result><enabled>yes</enabled></result></response>",
       "high-availability state answer: enabled, but no local state"},
      {"", nullptr},
      {"<other/>", nullptr},
  };
  for (const Case& c : cases) {
    Result<HaState> state = DecodeHaState(c.body);
    // Stops the test here, since error() is asked for next and a decoded state has none to
    // compare.
    ASSERT_FALSE(state.ok()) << c.body;
    if (c.error != nullptr) {
      EXPECT_EQ(c.error, state.error());
    }
  }
}

TEST(ChoosePeer, FirstReadablePeerAndSplitBrain) {
  const HaState active{.enabled = true, .state = "active"};
  const HaState primary_active{.enabled = true, .state = "primary-active"};
  const HaState passive{.enabled = true, .state = "passive"};
  const HaState disabled{.enabled = false, .state = ""};
  // Quotes the states as the servers gave them, not their shared role, and names the hosts in list
  // order.
  const std::string split =
      "management servers 'pano-a' and 'pano-b' are both active (high-availability states "
      "'active' and 'primary-active'): reading 'pano-a', the first named in PANORAMA_HOST; the "
      "pair's peers do not see each other (split brain)";
  struct Case {
    std::vector<Peer> peers;
    // Index into peers, or nullopt when no peer is readable, as with a passive first host and a
    // second without a state.
    std::optional<size_t> read;
    std::optional<std::string> warning;
  } cases[] = {
      {{{"pano-a", active}, {"pano-b", passive}}, 0, std::nullopt},
      {{{"pano-a", passive}, {"pano-b", active}}, 1, std::nullopt},
      {{{"pano-a", std::nullopt}, {"pano-b", active}}, 1, std::nullopt},
      {{{"pano-a", disabled}, {"pano-b", active}}, 0, std::nullopt},
      {{{"pano-a", passive}, {"pano-b", std::nullopt}}, std::nullopt, std::nullopt},
      {{{"pano-a", active}, {"pano-b", primary_active}}, 0, split},
      {{{"pano-a", active}}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const PeerChoice choice = ChoosePeer(c.peers);
    // Labels a failing case by the first host and both states, "-" for an absent one: the third
    // case gives "pano-a-active". The size is tested before peers[1] is touched because the last
    // case has a single peer.
    const std::string name =
        c.peers[0].host + (c.peers[0].state ? c.peers[0].state->state : "-") +
        (c.peers.size() > 1 && c.peers[1].state ? c.peers[1].state->state : "-");
    EXPECT_EQ(c.read, choice.read) << name;
    EXPECT_EQ(c.warning, choice.warning) << name;
  }
}

}  // namespace
}  // namespace kestrelsync::pano
