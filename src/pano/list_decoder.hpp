// The common road of the management server's two list answers: a device
// `entry` at a time, decoded as the answer arrives.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/result.hpp"
#include "core/retry.hpp"
#include "core/xml.hpp"
#include "pano/api.hpp"

namespace kestrelsync::pano {

/// Reads a `response/result/devices/entry` list and hands each entry to its
/// subclass as the events of the fields it keeps (xml::FieldHandler), then
/// calls OnEntry once the entry has ended and been counted. The date reader's
/// complaints are held back until the whole answer has decoded: an answer
/// that fails to decode yields no record, and no line about one. A list of
/// more than limits::kMaxListEntries entries is refused ("<list name>
/// refused: more than 50000 entries, the limit").
class EntryListDecoder : public xml::FieldHandler {
 public:
  /// `list_name` names the list in a refusal ("device list"); `fields` is
  /// the table of what an entry keeps, rows below the entry element.
  EntryListDecoder(std::string list_name, std::span<const xml::Field> fields);
  ~EntryListDecoder() override = default;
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
  /// The entry whose fields were handed over since OnRecordStart has ended.
  virtual void OnEntry() = 0;
  /// Refuses the whole answer.
  void Abort(std::string why) { reader_.Abort(std::move(why)); }
  void HoldDateError(std::string error) { date_errors_.push_back(std::move(error)); }

 private:
  void OnRecordEnd() final;

  std::string list_name_;
  size_t entries_ = 0;
  xml::StreamReader reader_;
  std::vector<std::string> date_errors_;
  std::string head_;  // the answer's first kMaxRefusalHeadBytes, for a refusal's message
  long status_ = 200;
  std::string request_;
};

/// What one try of a list came to.
struct ListTry {
  /// Ok when the whole answer arrived (the caller then finishes the
  /// decoder), or the transport error.
  Status fetched;
  /// Set when another try may fare better: a transient transport failure,
  /// an answer of status 5xx or 429.
  std::optional<RetryCause> again;
};

/// Sends one operational command and feeds its answer to the decoder as it
/// arrives. Returns what the try came to. Logs nothing.
ListTry FetchList(Server& server, std::string_view command, EntryListDecoder& decoder);

/// Reads one list with a fresh decoder of type `Decoder` per try, trying again
/// after a transient failure as the server's retry setting allows (a warn
/// line each). Returns the decoder's table, or the error of the last try,
/// which is logged at error level (the transport's error here, a decoding
/// error or refusal by the decoder's Finish).
template <typename Decoder>
auto ReadList(Server& server, std::string_view command, std::string_view kind)
    -> decltype(std::declval<Decoder&>().Table()) {
  Retrier retrier(server.http.options().retries, kind);
  for (;;) {
    Decoder decoder;
    ListTry tried = FetchList(server, command, decoder);
    if (tried.again && retrier.Again(tried.again->text, tried.again->retry_after)) continue;
    if (!tried.fetched.ok()) {
      log::Error(tried.fetched.error());
      return Fail(std::move(tried.fetched).error());
    }
    return decoder.Table();
  }
}

}  // namespace kestrelsync::pano
