#include "pano/list_decoder.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/url.hpp"

namespace kestrelsync::pano {

EntryListDecoder::EntryListDecoder()
    : reader_({"response", "result", "devices", "entry"},
              [this](const xml::Element& entry) { OnEntry(entry); }) {}

void EntryListDecoder::Feed(std::string_view chunk) {
  if (head_.size() < kMaxErrorAnswerBytes) {
    head_.append(chunk.substr(0, kMaxErrorAnswerBytes - head_.size()));
  }
  // A refusal is kept by the reader and given back by Finish.
  static_cast<void>(reader_.Feed(chunk));
}

void EntryListDecoder::SetStatus(long status, std::string request) {
  status_ = status;
  request_ = std::move(request);
}

Status EntryListDecoder::Finish() {
  Status read = reader_.Finish();
  if (!read.ok()) {
    log::Error(read.error());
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
  for (const std::string& error : date_errors_) log::Error(error);
  return Ok();
}

Status FetchList(Server& server, std::string_view command, EntryListDecoder& decoder) {
  Result<long> status = requestPan(server, "op", command, [&decoder](std::string_view chunk) {
    decoder.Feed(chunk);
    return true;
  });
  if (!status.ok()) {
    log::Error(status.error());
    return Fail(std::move(status).error());
  }
  const HttpRequest request = PanCommandRequest(server, "op", command);
  decoder.SetStatus(*status,
                    fmt::format("{} \"{}\"", request.method, url::MaskSecrets(request.url)));
  return Ok();
}

}  // namespace kestrelsync::pano
