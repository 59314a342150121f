#include "pano/list_decoder.hpp"

#include "core/log.hpp"

namespace kestrelsync::pano {

EntryListDecoder::EntryListDecoder()
    : reader_({"response", "result", "devices", "entry"},
              [this](const xml::Element& entry) { OnEntry(entry); }) {}

bool EntryListDecoder::Finish() {
  if (!reader_.Finish()) {
    log::Error(reader_.error());
    return false;
  }
  for (const std::string& error : date_errors_) log::Error(error);
  return true;
}

bool FetchList(Server& server, std::string_view command, EntryListDecoder& decoder) {
  std::string error = requestPan(server, "op", command, [&decoder](std::string_view chunk) {
    decoder.Feed(chunk);
    return true;
  });
  if (!error.empty()) {
    log::Error(error);
    return false;
  }
  return true;
}

}  // namespace kestrelsync::pano
