// Fuzz target: the XML reader of fields against the reader of trees, on the
// same document. Both must give the same verdict, and the fields must be
// those the tree holds, with the same attributes and text, in the same order,
// however the entries differ from one another in shape.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/xml.hpp"
#include "core/xml_fields_test.hpp"
#include "fuzz/quiet.hpp"

namespace {

using kestrelsync::xml::Attributes;
using kestrelsync::xml::Element;
using kestrelsync::xml::Field;
using kestrelsync::xml::FieldHandler;
using kestrelsync::xml::StreamReader;

constexpr auto& kTable = kestrelsync::xml::testing::kSampleFields;
const std::vector<std::string> kPath = {"response", "result", "devices", "entry"};

// "[" per record, "<row(n)" per field that starts (n: its attribute "n"),
// ">row:text;" per field that ends, "]" per record that ends.
void TreeTrace(const Element& element, int row_of_element, std::string& out) {
  bool taken[std::size(kTable)] = {};
  for (const Element& child : element.children) {
    int row = -1;
    for (size_t r = 0; r < std::size(kTable); ++r) {
      if (kTable[r].parent == row_of_element && kTable[r].name == child.name) {
        row = static_cast<int>(r);
        break;
      }
    }
    if (row < 0) continue;
    const auto index = static_cast<size_t>(row);
    if (taken[index] && !kTable[index].every) continue;
    taken[index] = true;
    out += fmt::format("<{}({})", row, child.Attribute("n"));
    TreeTrace(child, row, out);
    out += fmt::format(">{}:{};", row, kTable[index].text ? child.text : "");
  }
}

class FieldTrace : public FieldHandler {
 public:
  void OnRecordStart(const Attributes& /*attributes*/) override { out += "["; }
  void OnFieldStart(size_t field, const Attributes& attributes) override {
    out += fmt::format("<{}({})", field, attributes.Get("n"));
    open.push_back({field, {}});
  }
  void OnFieldText(size_t field, std::string_view text) override {
    if (open.empty() || open.back().first != field || !kTable[field].text) std::abort();
    open.back().second.append(text);
  }
  void OnFieldEnd(size_t field) override {
    if (open.empty() || open.back().first != field) std::abort();
    out += fmt::format(">{}:{};", field, open.back().second);
    open.pop_back();
  }
  void OnRecordEnd() override {
    if (!open.empty()) std::abort();
    out += "]";
    complete = out.size();
  }

  std::string out;
  size_t complete = 0;  // the length of `out` at the end of the last record
  std::vector<std::pair<size_t, std::string>> open;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrelsync::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string from_tree;
  const auto tree = kestrelsync::xml::ReadDocument(input, kPath, [&](const Element& record) {
    from_tree += "[";
    TreeTrace(record, Field::kRecord, from_tree);
    from_tree += "]";
  });
  FieldTrace trace;
  StreamReader reader(kPath, kTable, trace);
  auto fields = reader.Feed(input);
  if (fields.ok()) fields = reader.Finish();
  if (tree.ok() != fields.ok()) std::abort();
  if (!tree.ok() && tree.error() != fields.error()) std::abort();
  // After an error the reader of fields may have begun a record that the
  // reader of trees never handed over.
  std::string from_fields = trace.out;
  if (!fields.ok()) from_fields.erase(trace.complete);
  if (from_tree != from_fields) std::abort();
  return 0;
}
