#include "pano/list_decoder.hpp"

#include <fmt/format.h>

#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/url.hpp"

namespace kestrelsync::pano {

EntryListDecoder::EntryListDecoder(std::string list_name, std::span<const xml::Field> fields)
    : list_name_(std::move(list_name)),
      reader_({"response", "result", "devices", "entry"}, fields, *this) {}

void EntryListDecoder::OnRecordEnd() {
  // Each entry is bounded by the reader; what is kept of them all is bounded
  // here.
  if (++entries_ > limits::kMaxListEntries) {
    Abort(fmt::format("{} refused: more than {} entries, the limit", list_name_,
                      limits::kMaxListEntries));
    return;
  }
  OnEntry();
}

bool EntryListDecoder::Feed(std::string_view chunk) {
  if (head_.size() < limits::kMaxRefusalHeadBytes) {
    head_.append(chunk.substr(0, limits::kMaxRefusalHeadBytes - head_.size()));
  }
  return reader_.Feed(chunk).ok();
}

void EntryListDecoder::SetStatus(long status, std::string request) {
  status_ = status;
  request_ = std::move(request);
}

Status EntryListDecoder::Finish() {
  Status read = reader_.Finish();
  if (!read.ok()) {
    log::Error(log::Shown(read.error()));
    return read;
  }
  // A refused command's answer is a `response` without entries: read as a
  // list, it would pass for a server that manages no firewall.
  if (status_ < 200 || status_ > 299 || reader_.RootAttribute("status") == "error") {
    const std::string message = ServerMessage(head_);
    const std::string why = status_ < 200 || status_ > 299
                                ? fmt::format("refused with HTTP status {}", status_)
                                : std::string("refused (status=\"error\")");
    std::string refusal = fmt::format("{}{}{}{}{}", request_, request_.empty() ? "" : ": ", why,
                                      message.empty() ? "" : ": ", message);
    log::Error(refusal);
    return Fail(std::move(refusal));
  }
  for (const std::string& error : date_errors_) log::Error(log::Shown(error));
  return Ok();
}

ListTry FetchList(Server& server, std::string_view command, EntryListDecoder& decoder) {
  // A bad answer is read on for a while, so that the connection stays usable,
  // but not without end.
  size_t discarded = 0;
  Result<HttpResult> sent =
      SendPanRequest(server, "op", command, [&decoder, &discarded](std::string_view chunk) {
        if (decoder.Feed(chunk)) return true;
        discarded += chunk.size();
        return discarded <= limits::kMaxDiscardedBytes;
      });
  if (!sent.ok()) return ListTry{.fetched = Fail(std::move(sent).error()), .again = {}};
  std::optional<RetryCause> again = TransientFailure(*sent);
  // The decoder's refusal says more than the transfer it cut short: Finish
  // tells it.
  if (!sent->ok() && !decoder.Failed()) {
    return ListTry{.fetched = Fail(std::move(sent->error)), .again = std::move(again)};
  }
  const HttpRequest request = PanCommandRequest(server, "op", command);
  decoder.SetStatus(sent->ok() ? sent->status : 0,
                    fmt::format("{} \"{}\"", request.method, url::MaskSecrets(request.url)));
  return ListTry{.fetched = Ok(), .again = std::move(again)};
}

}  // namespace kestrelsync::pano
