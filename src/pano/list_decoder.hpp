// The common road of the management server's two list answers: a device
// `entry` at a time, decoded as the answer arrives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/xml.hpp"
#include "pano/api.hpp"

namespace kestrelsync::pano {

/// Reads a `response/result/devices/entry` list and hands each entry to
/// OnEntry. The date reader's complaints are held back until the whole answer
/// has decoded: an answer that fails to decode yields no record, and no line
/// about one.
class EntryListDecoder {
 public:
  EntryListDecoder();
  virtual ~EntryListDecoder() = default;
  EntryListDecoder(const EntryListDecoder&) = delete;
  EntryListDecoder& operator=(const EntryListDecoder&) = delete;

  /// A refusal is kept by the reader and given back by Finish.
  void Feed(std::string_view chunk) { static_cast<void>(reader_.Feed(chunk)); }

  /// Ends the answer. Returns Ok when it decoded (the held-back date lines are
  /// then logged), or the reader's error (logged at error level).
  Status Finish();

 protected:
  virtual void OnEntry(const xml::Element& entry) = 0;
  /// Refuses the whole answer.
  void Abort(std::string why) { reader_.Abort(std::move(why)); }
  void HoldDateError(std::string error) { date_errors_.push_back(std::move(error)); }

 private:
  xml::StreamReader reader_;
  std::vector<std::string> date_errors_;
};

/// Sends one operational command and feeds its answer to the decoder as it
/// arrives. Returns Ok when the whole answer arrived (the caller then finishes
/// the decoder), or the transport error (logged at error level).
Status FetchList(Server& server, std::string_view command, EntryListDecoder& decoder);

}  // namespace kestrelsync::pano
