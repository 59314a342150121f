#include "pano/list_decoder.hpp"

#include "core/limits.hpp"
#include "core/log.hpp"

namespace kestrelsync::pano {

EntryListDecoder::EntryListDecoder()
    : reader_({"response", "result", "devices", "entry"},
              [this](const xml::Element& entry) { OnEntry(entry); }) {}

bool EntryListDecoder::Finish() {
  if (!reader_.Finish()) {
    log::Error(log::Shown(reader_.error()));
    return false;
  }
  for (const std::string& error : date_errors_) log::Error(log::Shown(error));
  return true;
}

bool FetchList(Server& server, std::string_view command, EntryListDecoder& decoder) {
  // A bad answer is read on for a while, so that the connection stays usable,
  // but not without end.
  size_t discarded = 0;
  std::string error =
      requestPan(server, "op", command, [&decoder, &discarded](std::string_view chunk) {
        if (decoder.Feed(chunk)) return true;
        discarded += chunk.size();
        return discarded <= limits::kMaxDiscardedBytes;
      });
  // The decoder's refusal says more than the transfer it cut short: Finish
  // tells it.
  if (!error.empty() && !decoder.Failed()) {
    log::Error(error);
    return false;
  }
  return true;
}

}  // namespace kestrelsync::pano
