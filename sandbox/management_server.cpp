/*
 * Plays the XML API of a firewall management server on top of a Fleet. Endpoint turns a request
 * into a label, and Handle takes that label with the request, checks them in a fixed order and
 * answers. The two long lists are not built in memory: Handle hands a ListWriter to the answer,
 * which produces them piece by piece. Faulty makes deliberately bad answers for the same labels,
 * and AppendState writes the whole fleet as JSON for comparison.
 */
#include "sandbox/management_server.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/json_writer.hpp"

namespace kestrelsync::sandbox {
namespace {

// A soft limit: a piece ends after the entry that crosses it, so it can be somewhat longer.
constexpr size_t kPieceSize = size_t{64} * 1024;

// Commands are compared character for character, so the same XML with a space or a self-closing
// tag is labelled pano.other.
constexpr std::string_view kDevicesCmd = "<show><devices><all></all></devices></show>";
constexpr std::string_view kLicencesCmd =
    "<request><batch><license><info></info></license></batch></request>";
constexpr std::string_view kXmlType = "application/xml; charset=UTF-8";
constexpr std::string_view kHaCmd =
    "<show><high-availability><state></state></high-availability></show>";

// A state answer as the server writes it: a firewall-style group for plain
// states, a Panorama pair's local-info for the primary-/secondary- ones.
std::string HaAnswer(const std::string& state) {
  if (state == "disabled") {
    return "<response status=\"success\"><result><enabled>no</enabled></result></response>";
  }
  // Any state that does not contain the word active gets an active peer. The value is used only in
  // the group form at the end.
  const std::string peer = state.find("active") != std::string::npos ? "passive" : "active";
  // rfind from position 0 is a prefix test. For secondary-passive the priority becomes secondary,
  // while the state element keeps the whole word.
  if (state.rfind("primary-", 0) == 0 || state.rfind("secondary-", 0) == 0) {
    return "<response status=\"success\"><result><enabled>yes</enabled><local-info>"
           "<priority>" +
           std::string(state.rfind("primary-", 0) == 0 ? "primary" : "secondary") +
           "</priority><state>" + XmlEscape(state) +
           "</state><mgmt-ip>10.0.0.5</mgmt-ip></local-info><peer-info><conn-status>up"
           "</conn-status></peer-info></result></response>";
  }
  return "<response status=\"success\"><result><enabled>yes</enabled><group><mode>"
         "Active-Passive</mode><local-info><state>" +
         XmlEscape(state) +
         "</state><state-duration>86400</state-duration></local-info>"
         "<peer-info><state>" +
         peer + "</state></peer-info></group></result></response>";
}

std::string PanError(int code, std::string_view message) {
  return "<response status = 'error' code = '" + std::to_string(code) + "'><result><msg>" +
         XmlEscape(message) + "</msg></result></response>";
}

Answer PanRefusal() { return {403, std::string(kXmlType), PanError(403, "Invalid Credential")}; }

// Writes an answer entry by entry, in pieces of about kPieceSize bytes.
// Each call appends one piece to `out`, which may already hold the pieces
// before it (an answer read whole), so the piece is measured from where
// this call began.
class ListWriter {
 public:
  // Keeps a reference, so the fleet must outlive the writer. The position is kept between calls,
  // so each answer needs a writer of its own.
  ListWriter(const Fleet& fleet, bool devices) : fleet_(fleet), devices_(devices) {}
  bool operator()(std::string& out) {
    const std::vector<EntryRef>& entries =
        devices_ ? fleet_.device_entries() : fleet_.licence_entries();
    const size_t start = out.size();
    // The opening is far shorter than a piece, so the first call moves past at least one entry and
    // cannot be taken for the first again. An empty list gets its opening and closing in one call.
    if (next_ == 0) out += "<response status=\"success\"><result>\n  <devices>\n";
    while (out.size() - start < kPieceSize && next_ < entries.size()) {
      if (devices_) {
        fleet_.AppendDeviceEntry(out, entries[next_++]);
      } else {
        fleet_.AppendLicenceEntry(out, entries[next_++]);
      }
    }
    // True asks for another call; the closing tags are written only once the last entry is out.
    if (next_ < entries.size()) return true;
    out += "  </devices>\n</result></response>\n";
    return false;
  }

 private:
  const Fleet& fleet_;
  bool devices_;
  size_t next_ = 0;
};

}  // namespace

ManagementServer::ManagementServer(const Fleet& fleet, const Credentials& credentials,
                                   std::string ha_state, int peer)
    : fleet_(fleet), credentials_(credentials), ha_state_(std::move(ha_state)), peer_(peer) {}

// Looks at path, type and command only. Method and credentials are left to Handle, so a request
// that will be refused still has its proper label.
std::string ManagementServer::Endpoint(const Request& request) const {
  if (request.path != "/api" && request.path != "/api/") return "pano.other";
  const std::string type = request.Param("type");
  if (type == "keygen") return "pano.keygen";
  if (type == "op" && request.Param("cmd") == kDevicesCmd) return "pano.devices";
  if (type == "op" && request.Param("cmd") == kLicencesCmd) return "pano.licenses";
  if (type == "op" && request.Param("cmd") == kHaCmd) return "pano.ha";
  return "pano.other";
}

Answer ManagementServer::Handle(const Request& request, const std::string& endpoint) {
  if (request.path != "/api" && request.path != "/api/") {
    return {404, "text/html", "<html><body><h1>404 Not Found</h1></body></html>\n"};
  }
  if (request.method != "GET" && request.method != "POST") {
    return {405, "text/html", "<html><body><h1>405 Method Not Allowed</h1></body></html>\n"};
  }
  // Comes before the key check because a client asking for a key has none to show yet.
  if (endpoint == "pano.keygen") {
    if (request.Param("user") != credentials_.pano_user ||
        request.Param("password") != credentials_.pano_password) {
      return PanRefusal();
    }
    return {200, std::string(kXmlType),
            "<response status = 'success'><result><key>" + XmlEscape(credentials_.pano_key) +
                "</key></result></response>"};
  }
  // The header takes precedence: the parameter is read only when the header is empty, so a wrong
  // header is refused even beside a right parameter.
  std::string key = request.Header("X-PAN-KEY");
  if (key.empty()) key = request.Param("key");
  if (key != credentials_.pano_key) return PanRefusal();
  if (request.Param("type") != "op") {
    return {400, std::string(kXmlType), PanError(400, "Invalid type")};
  }
  // With the type known to be op, this label can only mean a command that Endpoint did not
  // recognise.
  if (endpoint == "pano.other") {
    return {400, std::string(kXmlType),
            "<response status=\"error\" code=\"17\"><msg><line><![CDATA[ " + request.Param("cmd") +
                " is unexpected]]></line></msg></response>"};
  }
  if (endpoint == "pano.ha") return {200, std::string(kXmlType), HaAnswer(ha_state_)};
  Answer answer{200, std::string(kXmlType), ""};
  // The body stays empty and the writer supplies it. Whatever is not pano.devices gets the licence
  // list here, so a new label must be answered further up.
  answer.next_piece = ListWriter(fleet_, endpoint == "pano.devices");
  return answer;
}

// Sees only the label, so the fault applies whether or not the request carried a valid key. For
// the status kind, arg must begin with a number, or stoi throws.
Answer ManagementServer::Faulty(const std::string& endpoint, const Fault& fault) const {
  const std::string type(kXmlType);
  if (fault.kind == "refuse") return PanRefusal();
  if (fault.kind == "status") {
    const int status = std::stoi(fault.arg);
    return {status, type, PanError(status, status == 503 ? "Server busy" : "Internal error")};
  }
  // Both openings follow the form of the good answers. The list one stops inside the entry tag,
  // and the branches below continue from there.
  const std::string open = endpoint == "pano.keygen"
                               ? "<response status = 'success'><result><key>"
                               : "<response status=\"success\"><result>\n  <devices>\n    <entry";
  if (fault.kind == "malformed") {
    // Cut in the middle of the first record.
    std::string body = open;
    if (endpoint == "pano.keygen") {
      // The key itself arrives, then the document breaks off: a client that
      // prints what it could not read would show the key.
      body += XmlEscape(credentials_.pano_key) + "</ke";
    } else {
      body += " name=\"0212\">\n      <serial>0212</serial>\n      <hostname>fw-pa";
    }
    return {200, type, body};
  }
  // encoding: a document declared, and written, in Latin-1.
  std::string body = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + open;
  // A lone 0xE9 byte is an accented e in Latin-1 but not valid UTF-8, so a reader that ignores the
  // declaration fails or garbles the text. The character after each hex escape must not be a hex
  // digit, or it would be read as part of the escape.
  if (endpoint == "pano.keygen") {
    body += "cl\xe9</key></result></response>\n";
  } else {
    body +=
        " name=\"021299999999\">\n      <serial>021299999999</serial>\n"
        "      <hostname>pare-feu-\xe9t\xe9</hostname>\n    </entry>\n  </devices>\n"
        "</result></response>\n";
  }
  return {200, "application/xml; charset=ISO-8859-1", body};
}

// Appends one member without surrounding braces, which the caller has to supply. It walks distinct
// numbers rather than list entries, so a duplicated firewall appears once, with the values of its
// first listing.
void ManagementServer::AppendState(std::string& out) const {
  const FleetOptions& options = fleet_.options();
  out += "\"firewalls\":[";
  for (int n = 0; n < fleet_.total(); ++n) {
    const Firewall fw = fleet_.Make(n);
    if (n > 0) out += ',';
    out += '{';
    TextMembers(out, {{"serial", fw.serial},
                      {"hostname", fw.hostname},
                      {"ip_address", fw.ip_address},
                      {"model", fw.model},
                      {"family", fw.family},
                      {"sw_version", fw.sw_version},
                      {"connected", fw.connected},
                      {"uptime", fw.uptime},
                      {"cert_present", fw.cert_present},
                      {"cert_expiry", fw.cert_expiry},
                      {"ha_state", fw.ha_state}});
    out += ",\"in_devices\":";
    out += fleet_.InDevices(n) ? "true" : "false";
    out += ",\"in_licences\":";
    out += fleet_.InLicences(n) ? "true" : "false";
    out += ",\"listed_twice\":";
    // Second listings are given to the lowest numbers, so with duplicates 2 this is true for 0 and
    // 1.
    out += n < options.duplicates ? "true" : "false";
    out += ",\"licences\":[";
    for (size_t i = 0; i < fw.licences.size(); ++i) {
      const Licence& licence = fw.licences[i];
      if (i > 0) out += ',';
      out += '{';
      // The expiry is given both as the server writes it and as a sortable day, 3/4/2027 and
      // 2027-03-04.
      TextMembers(out, {{"name", licence.name},
                        {"type", licence.type},
                        {"description", licence.description},
                        {"expiry", licence.expiry},
                        {"expiry_day", IsoDay(licence.expiry)},
                        {"warning", licence.warning}});
      out += '}';
    }
    out += "]}";
  }
  out += ']';
}

}  // namespace kestrelsync::sandbox
