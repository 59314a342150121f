/*
 * Works out which management server to read from the PANORAMA_HOST setting and from what each
 * server says of its high-availability state. SplitHosts turns the setting into hosts,
 * RequestHaState asks one server and hands the collected answer to DecodeHaState, and ChoosePeer
 * ranks the states found, using RoleOf. Failures come back as results with a message, and nothing
 * here logs: even the split-brain warning is returned to the caller.
 */
#include "pano/ha.hpp"

#include <fmt/format.h>

#include "core/limits.hpp"
#include "core/text.hpp"
#include "core/xml.hpp"
#include "pano/text_readers.hpp"

namespace kestrelsync::pano {
namespace {

// The end must start with its hyphen: dropping it gives the bare word, so "-active" matches
// "active" and "primary-active" but not "inactive".
bool EndsWithRole(std::string_view text, std::string_view end) {
  return text == end.substr(1) || (text.size() >= end.size() && text.ends_with(end));
}

}  // namespace

Result<std::vector<std::string>> SplitHosts(std::string_view setting) {
  // Without a comma nothing is trimmed or checked, so even an empty setting comes back as one
  // host.
  if (setting.find(',') == std::string_view::npos)
    return std::vector<std::string>{std::string(setting)};
  std::vector<std::string> hosts;
  size_t start = 0;
  for (;;) {
    const size_t comma = setting.find(',', start);
    const std::string_view part = TrimBlanks(setting.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Catches a trailing comma too: after "a," the search resumes at the end of the text and
    // yields an empty part.
    if (part.empty()) {
      return Fail(fmt::format(
          "invalid PANORAMA_HOST '{}': a host is empty (one host, or the two hosts of a "
          "high-availability pair separated by a comma)",
          setting));
    }
    hosts.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Counted after the loop so that the message can give the full number; an empty part is
  // therefore reported first.
  if (hosts.size() > kMaxHosts) {
    return Fail(fmt::format(
        "invalid PANORAMA_HOST '{}': {} hosts, at most {} (the two of a high-availability pair)",
        setting, hosts.size(), kMaxHosts));
  }
  return hosts;
}

HaRole RoleOf(const HaState& state) {
  if (!state.enabled) return HaRole::kDisabled;
  const std::string name = text::ToLower(state.state);
  if (EndsWithRole(name, "-active")) return HaRole::kActive;
  if (EndsWithRole(name, "-passive")) return HaRole::kPassive;
  return HaRole::kOther;
}

PeerChoice ChoosePeer(std::span<const Peer> peers) {
  PeerChoice choice;
  std::vector<size_t> active;
  for (size_t i = 0; i < peers.size(); ++i) {
    // A peer that told no state is never chosen, even if it is the only one.
    if (!peers[i].state) continue;
    const HaRole role = RoleOf(*peers[i].state);
    if (!choice.read && Readable(role)) choice.read = i;
    if (role == HaRole::kActive) active.push_back(i);
  }
  if (active.size() >= 2) {
    const Peer& first = peers[active[0]];
    const Peer& second = peers[active[1]];
    // choice.read is set by now, because an active role is also a readable one.
    choice.warning = fmt::format(
        "management servers '{}' and '{}' are both active (high-availability states '{}' and "
        "'{}'): reading '{}', the first named in PANORAMA_HOST; the pair's peers do not see "
        "each other (split brain)",
        first.host, second.host, first.state->state, second.state->state, peers[*choice.read].host);
  }
  return choice;
}

Result<HaState> DecodeHaState(std::string_view body) {
  HaState state;
  bool seen = false;
  std::string status, message, enabled;
  const Status read = xml::ReadDocument(body, {"response"}, [&](const xml::Element& response) {
    seen = true;
    status = response.Attribute("status");
    message = response.Text({"msg"});
    // The message may sit in any of three places; the first that is not empty is kept.
    if (message.empty()) message = response.Text({"result", "msg"});
    if (message.empty()) message = response.Text({"msg", "line"});
    enabled = response.Text({"result", "enabled"});
    state.state = response.Text({"result", "group", "local-info", "state"});
    if (state.state.empty()) state.state = response.Text({"result", "local-info", "state"});
  });
  if (!read.ok()) return Fail("high-availability state answer: " + read.error());
  if (!seen) return Fail("high-availability state answer: no response element");
  // Checked before the enabled flag, so a refusal is reported with the server's own message rather
  // than as a missing flag.
  if (status == "error") {
    return Fail(fmt::format("high-availability state refused: {}",
                            message.empty() ? std::string("status error") : message));
  }
  const std::string flag = text::ToLower(enabled);
  if (flag != "yes" && flag != "no") {
    return Fail("high-availability state answer: no result/enabled yes or no");
  }
  state.enabled = flag == "yes";
  if (state.enabled && state.state.empty()) {
    return Fail("high-availability state answer: enabled, but no local state");
  }
  return state;
}

Result<HaState> RequestHaState(Server& server) {
  std::string body;
  bool too_large = false;
  const Result<long> sent = requestPan(server, "op", kHaStateCmd, [&](std::string_view chunk) {
    // Tested before appending, so the body never grows past the limit; returning false asks for
    // the transfer to stop.
    if (body.size() + chunk.size() > limits::kMaxHaAnswerBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  // Comes before the check of sent, so an oversized answer is reported as such whatever the
  // stopped request returned.
  if (too_large) {
    return Fail(fmt::format("high-availability state answer larger than {} bytes",
                            limits::kMaxHaAnswerBytes));
  }
  if (!sent.ok()) return Fail(sent.error());
  return DecodeHaState(body);
}

}  // namespace kestrelsync::pano
