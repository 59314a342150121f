#include "pano/list_decoder.hpp"

#include "core/log.hpp"

namespace kestrelsync::pano {

EntryListDecoder::EntryListDecoder()
    : reader_({"response", "result", "devices", "entry"},
              [this](const xml::Element& entry) { OnEntry(entry); }) {}

Status EntryListDecoder::Finish() {
  Status read = reader_.Finish();
  if (!read.ok()) {
    log::Error(read.error());
    return read;
  }
  for (const std::string& error : date_errors_) log::Error(error);
  return Ok();
}

Status FetchList(Server& server, std::string_view command, EntryListDecoder& decoder) {
  Status fetched = requestPan(server, "op", command, [&decoder](std::string_view chunk) {
    decoder.Feed(chunk);
    return true;
  });
  if (!fetched.ok()) log::Error(fetched.error());
  return fetched;
}

}  // namespace kestrelsync::pano
