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
/// about one. A list of more than limits::kMaxListEntries entries is refused
/// ("<list name> refused: more than 50000 entries, the limit").
class EntryListDecoder {
 public:
  /// `list_name` names the list in a refusal ("device list").
  explicit EntryListDecoder(std::string list_name);
  virtual ~EntryListDecoder() = default;
  EntryListDecoder(const EntryListDecoder&) = delete;
  EntryListDecoder& operator=(const EntryListDecoder&) = delete;

  /// Feeds the next piece; false once the answer is known to be bad.
  bool Feed(std::string_view chunk);
  /// True once the answer is known to be bad (Finish then logs why).
  bool Failed() const { return !reader_.error().empty(); }

  /// The HTTP status the answer came with, and how the request is named in a
  /// line (`POST "https://host/api/"`). An answer held in memory has none and
  /// is judged by its document alone.
  void SetStatus(long status, std::string request);

  /// Ends the answer. Returns Ok when it decoded into a list (the held-back
  /// date lines are then logged); the error when it did not, or when it is a
  /// refusal: a status outside 2xx, or a root `status="error"` (the reader's
  /// error, or the refusal with the server's message, is logged).
  Status Finish();

 protected:
  virtual void OnEntry(const xml::Element& entry) = 0;
  /// Refuses the whole answer.
  void Abort(std::string why) { reader_.Abort(std::move(why)); }
  void HoldDateError(std::string error) { date_errors_.push_back(std::move(error)); }

 private:
  void CountEntry(const xml::Element& entry);

  std::string list_name_;
  size_t entries_ = 0;
  xml::StreamReader reader_;
  std::vector<std::string> date_errors_;
  std::string head_;  // the answer's first kMaxErrorAnswerBytes, for a refusal's message
  long status_ = 200;
  std::string request_;
};

/// Sends one operational command and feeds its answer to the decoder as it
/// arrives. Returns Ok when the whole answer arrived (the caller then finishes
/// the decoder), or the transport error (logged at error level).
Status FetchList(Server& server, std::string_view command, EntryListDecoder& decoder);

}  // namespace kestrelsync::pano
