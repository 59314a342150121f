// Fuzz target: the device-list answer of the management server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/quiet.hpp"
#include "pano/devices.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrelsync::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto table = kestrelsync::pano::DecodeDevices(input);
  // A refusal is a proper outcome for arbitrary bytes, and it leaves no table to read.
  if (!table.ok()) return 0;
  size_t sum = 0;
  for (const auto& [serial, s] : *table) {
    const kestrelsync::pano::SummaryVersions& v = s.Versions;
    // Key and values are read here, after decoding has returned, so a text left pointing at freed
    // storage is touched under the sanitizer.
    sum += kestrelsync::fuzz::ReadAll(serial, s.Serial, s.Hostname, s.IpAddress, s.Uptime, s.Model,
                                      s.Family, s.Tag, v.Sw, v.App, v.Av, v.DeviceDictionary,
                                      v.WildfireVersion, v.ThreatVersion, v.URLFilteringVersion,
                                      v.LogdbVersion, v.VpnclientPackageVersion,
                                      v.GlobalProtectClientPackageVersion, s.Ha.State, s.Ha.Peer);
  }
  // The write to a volatile makes the sum observable, so the optimizer cannot drop the reads
  // behind it.
  static volatile size_t kept;
  kept = sum;
  return 0;
}
