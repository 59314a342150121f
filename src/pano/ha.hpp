// Management server pairs: which of the hosts PANORAMA_HOST names is read.
// A passive peer answers the XML API too, but the firewalls do not report to
// it: its fleet (connection states first) may be out of date.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "pano/api.hpp"

namespace kestrelsync::pano {

/// The operational command that asks a server for its high-availability state.
inline constexpr std::string_view kHaStateCmd =
    "<show><high-availability><state></state></high-availability></show>";
/// The hosts PANORAMA_HOST may name: one server, or the two of a pair.
inline constexpr size_t kMaxHosts = 2;

/// The hosts of a PANORAMA_HOST value: the value itself when it holds no
/// comma (unchanged), else its comma-separated parts, blanks around each
/// dropped. Returns them, or the fatal start-up message (an empty part, more
/// than kMaxHosts).
Result<std::vector<std::string>> SplitHosts(std::string_view setting);

/// What a server says of itself.
struct HaState {
  bool enabled = false;  // result/enabled is "yes"
  std::string state;     // the local peer's state ("active", "primary-passive"...)
};

enum class HaRole { kDisabled, kActive, kPassive, kOther };

/// The role a state gives: kDisabled when high availability is off, kActive
/// for "active" and "*-active" (a Panorama pair's primary-active and
/// secondary-active), kPassive for "passive" and "*-passive", kOther for any
/// other state (suspended, non-functional, initial, tentative...), in any
/// case.
HaRole RoleOf(const HaState& state);

/// True when the fleet may be read from a server in that role.
inline bool Readable(HaRole role) { return role == HaRole::kDisabled || role == HaRole::kActive; }

/// One host of PANORAMA_HOST as start-up found it: its state, when it told
/// one (std::nullopt: it gave no key or no state).
struct Peer {
  std::string host;
  std::optional<HaState> state;
};

/// Which peer is read, and what is said of the choice.
struct PeerChoice {
  /// The peer read: the first, in PANORAMA_HOST's order, whose state is
  /// readable (high availability disabled, or active); std::nullopt when
  /// none is.
  std::optional<size_t> read;
  /// The warn line when two peers both say they are active (split brain:
  /// each believes the other gone, and the firewalls may report to either);
  /// std::nullopt otherwise.
  std::optional<std::string> warning;
};

/// Chooses the peer to read among the hosts of PANORAMA_HOST. With two active
/// peers the first is read, as when the pair is sound, and the warning names
/// both: "management servers 'A' and 'B' are both active (high-availability
/// states 'active' and 'primary-active'): reading 'A', the first named in
/// PANORAMA_HOST; the pair's peers do not see each other (split brain)".
PeerChoice ChoosePeer(std::span<const Peer> peers);

/// Reads a state answer: result/enabled, and the state from
/// result/group/local-info/state (a firewall-style answer) or
/// result/local-info/state (a Panorama pair's). Returns it, or why it cannot
/// be read: not a `response` document, status="error" (with its message),
/// no result/enabled, high availability enabled with no state.
Result<HaState> DecodeHaState(std::string_view body);

/// Asks the server for its state with the server's key, the answer held to
/// limits::kMaxHaAnswerBytes. Returns it, or the transport's error or
/// DecodeHaState's. Logs nothing.
Result<HaState> RequestHaState(Server& server);

}  // namespace kestrelsync::pano
