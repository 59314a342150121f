#include "core/xml.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/limits.hpp"
#include "core/text.hpp"

namespace kestrelsync::xml {

namespace {

// Expat joins a namespace URI and a local name with this byte; it cannot occur
// in an XML name, so the local name is whatever follows the last one.
constexpr char kNamespaceSeparator = '\x01';

std::string_view LocalName(const XML_Char* name) {
  // Every start tag comes through here: the C library's vector searches.
  const std::string_view full(name);
  const void* cut = memrchr(full.data(), kNamespaceSeparator, full.size());
  return cut == nullptr ? full : full.substr(static_cast<const char*>(cut) - full.data() + 1);
}

bool IsUtf8Name(std::string_view encoding) {
  if (encoding.size() != 5) return false;
  static constexpr std::string_view kUtf8 = "utf-8";
  for (size_t i = 0; i < 5; ++i) {
    char c = encoding[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUtf8[i]) return false;
  }
  return true;
}

}  // namespace

const Element* Element::Child(std::string_view child_name) const {
  for (const Element& child : children) {
    if (child.name == child_name) return &child;
  }
  return nullptr;
}

const Element* Element::Find(std::initializer_list<std::string_view> path) const {
  const Element* at = this;
  for (std::string_view step : path) {
    at = at->Child(step);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::string Element::Text(std::initializer_list<std::string_view> path) const {
  const Element* at = Find(path);
  return at == nullptr ? std::string() : at->text;
}

std::string Element::Attribute(std::string_view attribute_name) const {
  for (const auto& [key, value] : attributes) {
    if (key == attribute_name) return value;
  }
  return {};
}

std::string_view Attributes::Get(std::string_view local_name) const {
  for (const char** at = pairs_; at[0] != nullptr; at += 2) {
    if (LocalName(at[0]) == local_name) return at[1];
  }
  return {};
}

struct StreamReader::Impl {
  std::vector<std::string> record_path;
  RecordHandler on_record;
  // A reader of fields: the table, and who receives the events.
  std::span<const Field> fields;
  FieldHandler* field_handler = nullptr;
  XML_Parser parser = nullptr;
  std::string error;
  bool finished = false;

  // Depth of the element being read (1 for the root), how many of the open
  // elements follow the record path from the root, and the depth of the open
  // record (0 while none is open).
  size_t depth = 0;
  size_t matched = 0;
  size_t record_depth = 0;
  std::string record_name;
  // A reader of trees: the open record, and the chain of its open elements
  // (the record itself first).
  Element record;
  std::vector<Element*> open;
  // A reader of fields: for each element open inside the record (the record
  // itself first), the row of the table it is, kRecordRow or kNoRow, and the
  // number it was given when it opened (elements with a row are numbered in
  // the order they open, from 1); per row, the number of the parent element
  // in which its first such child was read, so that a new parent has had
  // none without clearing anything.
  static constexpr int kRecordRow = Field::kRecord;
  static constexpr int kNoRow = -2;
  int rows[limits::kMaxXmlDepth + 1] = {};
  uint64_t opened[limits::kMaxXmlDepth + 1] = {};
  uint64_t last_opened = 0;
  std::vector<uint64_t> first_child_in;
  // The rows by parent and name, for a lookup that costs the same however
  // long the table: open addressing in a power of two at least four times
  // the rows, -1 for a free slot.
  std::vector<int> slots;
  // What the open record holds, as counted against kMaxXmlRecordBytes.
  size_t record_bytes = 0;
  // Handler calls so far, and the bytes fed since a piece in which one
  // happened: expat holds an unfinished start tag (or comment) whole and
  // reads it again with every piece, so one that never ends costs time with
  // the square of its size before any handler sees it.
  size_t events = 0;
  size_t quiet_bytes = 0;
  Element root;  // the root element's name and attributes, without its content

  Impl(std::vector<std::string> path, RecordHandler handler, std::span<const Field> field_table,
       FieldHandler* receiver)
      : record_path(std::move(path)),
        on_record(std::move(handler)),
        fields(field_table),
        field_handler(receiver),
        first_child_in(field_table.size(), 0) {
    IndexRows();
    // The protocol encoding forces UTF-8 whatever the document declares; the
    // declaration handler then refuses any other declared name, so a document
    // in another encoding never reaches a record.
    parser = XML_ParserCreateNS("UTF-8", kNamespaceSeparator);
    if (parser == nullptr) {
      error = "XML reader could not be created (out of memory)";
      return;
    }
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Impl::OnStart, &Impl::OnEnd);
    XML_SetCharacterDataHandler(parser,
                                field_handler != nullptr ? &Impl::OnFieldsText : &Impl::OnTreeText);
    XML_SetXmlDeclHandler(parser, &Impl::OnDeclaration);
    XML_SetStartDoctypeDeclHandler(parser, &Impl::OnDoctype);
  }

  ~Impl() {
    if (parser != nullptr) XML_ParserFree(parser);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Refuse(std::string why) {
    if (!error.empty()) return;
    error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  void SyntaxError() {
    if (!error.empty()) return;
    error = fmt::format("XML syntax error on line {}, column {}: {}",
                        XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1,
                        XML_ErrorString(XML_GetErrorCode(parser)));
  }

  static void XMLCALL OnDeclaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
    auto* self = static_cast<Impl*>(data);
    if (encoding != nullptr && !IsUtf8Name(encoding)) {
      self->Refuse(
          fmt::format("XML document refused: it declares the encoding \"{}\", only UTF-8 "
                      "is read",
                      encoding));
    }
  }

  static void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                int) {
    // No answer of the peers this reads carries a DTD; refusing them keeps
    // entity declarations (and their expansion) out entirely.
    static_cast<Impl*>(data)->Refuse("XML document refused: a DOCTYPE declaration is not accepted");
  }

  static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<Impl*>(data);
    std::string_view local = LocalName(name);
    ++self->depth;
    ++self->events;
    // Elements nest without limit in XML; a record is a tree, built and
    // destroyed by recursion, so its depth is bounded here, before it grows.
    if (self->depth > limits::kMaxXmlDepth) {
      self->Refuse(fmt::format("XML document refused: elements nested deeper than {} levels",
                               limits::kMaxXmlDepth));
      return;
    }
    if (self->record_depth != 0) {
      self->Charge(ElementCost(local, attributes));
      if (self->field_handler != nullptr) {
        self->StartField(local, attributes);
      } else {
        Element& child = self->open.back()->children.emplace_back();
        FillElement(child, local, attributes);
        self->open.push_back(&child);
      }
      return;
    }
    if (self->depth == 1 && !self->record_path.empty() && !self->record_path[0].empty() &&
        local != self->record_path[0]) {
      self->Refuse(fmt::format("XML document refused: root element <{}>, expected <{}>", local,
                               self->record_path[0]));
      return;
    }
    if (self->depth == 1) FillElement(self->root, local, attributes);
    size_t index = self->depth - 1;
    if (self->matched != index || index >= self->record_path.size()) return;
    if (index > 0 && local != self->record_path[index]) return;
    self->matched = self->depth;
    if (self->matched == self->record_path.size()) self->StartRecord(local, attributes);
  }

  void StartRecord(std::string_view local, const XML_Char** attributes) {
    record_depth = depth;
    record_name.assign(local);
    record_bytes = 0;
    Charge(ElementCost(local, attributes));
    if (field_handler != nullptr) {
      rows[0] = kRecordRow;
      opened[0] = ++last_opened;
      if (error.empty()) field_handler->OnRecordStart(Attributes(attributes));
    } else {
      record = Element();
      FillElement(record, local, attributes);
      open.push_back(&record);
    }
  }

  // An element inside the record, for a reader of fields: the row it is, if
  // any, and its start event. Of the children of one parent element with the
  // same row, only the first is a field, unless the row reads every one.
  void StartField(std::string_view local, const XML_Char** attributes) {
    const size_t at = depth - record_depth;
    rows[at] = kNoRow;
    const int parent = rows[at - 1];
    if (parent == kNoRow || !error.empty()) return;
    const int row = FindRow(parent, local);
    if (row < 0) return;
    const auto index = static_cast<size_t>(row);
    if (first_child_in[index] == opened[at - 1] && !fields[index].every) return;
    first_child_in[index] = opened[at - 1];
    rows[at] = row;
    opened[at] = ++last_opened;
    field_handler->OnFieldStart(index, Attributes(attributes));
  }

  static size_t SlotOf(int parent, std::string_view name) {
    size_t hash = static_cast<size_t>(parent + 2) * 0x9E3779B1U + name.size() * 31U;
    if (!name.empty()) {
      hash += static_cast<unsigned char>(name.front()) * 131U +
              static_cast<unsigned char>(name[name.size() / 2]) * 17U +
              static_cast<unsigned char>(name.back());
    }
    return hash;
  }

  void IndexRows() {
    size_t size = 16;
    while (size < fields.size() * 4) size *= 2;
    slots.assign(size, -1);
    for (size_t row = 0; row < fields.size(); ++row) {
      size_t slot = SlotOf(fields[row].parent, fields[row].name) & (size - 1);
      while (slots[slot] >= 0) slot = (slot + 1) & (size - 1);
      slots[slot] = static_cast<int>(row);
    }
  }

  // The first row of the table (in table order) for a child `name` of an
  // element of row `parent`, or -1.
  int FindRow(int parent, std::string_view name) const {
    const size_t mask = slots.size() - 1;
    for (size_t slot = SlotOf(parent, name) & mask; slots[slot] >= 0; slot = (slot + 1) & mask) {
      const Field& field = fields[static_cast<size_t>(slots[slot])];
      if (field.parent == parent && field.name == name) return slots[slot];
    }
    return -1;
  }

  // What an element would hold in a record's tree. A record is bounded by
  // its tree's size whether it is read as a tree or as fields, so that the
  // two readers accept and refuse the same records.
  static size_t ElementCost(std::string_view local, const XML_Char** attributes) {
    size_t cost = sizeof(Element) + local.size();
    for (const XML_Char** at = attributes; at[0] != nullptr; at += 2) {
      cost += 64 + LocalName(at[0]).size() + std::strlen(at[1]);
    }
    return cost;
  }

  // Counts what the open record holds; one that passes the limit refuses the
  // document.
  void Charge(size_t bytes) {
    record_bytes += bytes;
    if (record_bytes > limits::kMaxXmlRecordBytes) [[unlikely]] {
      RefuseLargeRecord();
    }
  }

  // Out of line: every event charges, and keeping the formatting out of the
  // handlers keeps them small.
  [[gnu::noinline, gnu::cold]] void RefuseLargeRecord() {
    if (!error.empty()) return;
    Refuse(fmt::format("XML document refused: a <{}> element larger than {} bytes", record_name,
                       limits::kMaxXmlRecordBytes));
  }

  static void XMLCALL OnEnd(void* data, const XML_Char*) {
    auto* self = static_cast<Impl*>(data);
    ++self->events;
    if (self->record_depth != 0) {
      const bool record_ends = self->depth == self->record_depth;
      if (self->field_handler != nullptr) {
        const int row = self->rows[self->depth - self->record_depth];
        if (self->error.empty() && record_ends) {
          self->field_handler->OnRecordEnd();
        } else if (self->error.empty() && row >= 0) {
          self->field_handler->OnFieldEnd(static_cast<size_t>(row));
        }
      } else {
        self->open.pop_back();
        if (record_ends && self->on_record) self->on_record(self->record);
      }
      if (record_ends) self->record_depth = 0;
    }
    if (self->matched == self->depth) --self->matched;
    --self->depth;
  }

  // Called for every piece of text, the blanks between elements included: the
  // common road (text outside a field) returns before anything needs saving.
  // One handler per kind of reader, so that neither asks which it is.
  static void XMLCALL OnFieldsText(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<Impl*>(data);
    ++self->events;
    if (self->record_depth == 0) return;
    const auto size = static_cast<size_t>(length);
    self->Charge(size);
    const int row = self->rows[self->depth - self->record_depth];
    if (row >= 0 && self->fields[static_cast<size_t>(row)].text) {
      self->FieldText(static_cast<size_t>(row), std::string_view(text, size));
    }
  }

  static void XMLCALL OnTreeText(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<Impl*>(data);
    ++self->events;
    if (self->record_depth != 0) self->TreeText(text, static_cast<size_t>(length));
  }

  [[gnu::noinline]] void TreeText(const XML_Char* text, size_t size) {
    open.back()->text.append(text, size);
    Charge(size);
  }

  [[gnu::noinline]] void FieldText(size_t row, std::string_view text) {
    if (error.empty()) field_handler->OnFieldText(row, text);
  }

  static void FillElement(Element& element, std::string_view local, const XML_Char** attributes) {
    element.name.assign(local);
    for (const XML_Char** at = attributes; at[0] != nullptr; at += 2) {
      element.attributes.emplace_back(std::string(LocalName(at[0])), std::string(at[1]));
    }
  }

  Status Parse(const char* bytes, size_t size, bool last) {
    if (!error.empty()) return Fail(error);
    if (finished) {
      error = "XML document refused: data fed after its end";
      return Fail(error);
    }
    // Expat takes an int length, and reads a document held whole in memory a
    // third faster in pieces of the size a network read gives.
    constexpr size_t kMaxPiece = size_t{64} * 1024;
    do {
      size_t piece = size > kMaxPiece ? kMaxPiece : size;
      bool final_piece = last && piece == size;
      const size_t events_before = events;
      if (XML_Parse(parser, bytes, static_cast<int>(piece), final_piece ? XML_TRUE : XML_FALSE) !=
          XML_STATUS_OK) {
        SyntaxError();
        return Fail(error);
      }
      quiet_bytes = events == events_before ? quiet_bytes + piece : 0;
      if (quiet_bytes > limits::kMaxXmlTokenBytes) {
        Refuse(fmt::format("XML document refused: a start tag or other markup longer than {} bytes",
                           limits::kMaxXmlTokenBytes));
        return Fail(error);
      }
      bytes += piece;
      size -= piece;
    } while (size > 0);
    if (last) finished = true;
    if (!error.empty()) return Fail(error);
    return Ok();
  }
};

StreamReader::StreamReader(std::vector<std::string> record_path, RecordHandler on_record)
    : impl_(std::make_unique<Impl>(std::move(record_path), std::move(on_record),
                                   std::span<const Field>(), nullptr)) {}

StreamReader::StreamReader(std::vector<std::string> record_path, std::span<const Field> fields,
                           FieldHandler& handler)
    : impl_(std::make_unique<Impl>(std::move(record_path), nullptr, fields, &handler)) {}

StreamReader::~StreamReader() = default;
// Expat holds the address of the Impl, which a move leaves where it is.
StreamReader::StreamReader(StreamReader&& other) noexcept = default;
StreamReader& StreamReader::operator=(StreamReader&& other) noexcept = default;

Status StreamReader::Feed(std::string_view piece) {
  return impl_->Parse(piece.data(), piece.size(), false);
}

Status StreamReader::Finish() { return impl_->Parse("", 0, true); }

const std::string& StreamReader::error() const { return impl_->error; }

void StreamReader::Abort(std::string why) { impl_->Refuse(std::move(why)); }

std::string StreamReader::RootAttribute(std::string_view attribute_name) const {
  return impl_->root.Attribute(attribute_name);
}

Status ReadDocument(std::string_view document, std::vector<std::string> record_path,
                    const RecordHandler& on_record) {
  StreamReader reader(std::move(record_path), on_record);
  if (Status fed = reader.Feed(document); !fed.ok()) return fed;
  return reader.Finish();
}

namespace {

constexpr text::Substitutions kXmlText = {
    {'&', "&amp;"}, {'\'', "&#39;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}};

}  // namespace

std::string Escape(std::string_view text) { return text::Substitute(text, kXmlText); }

}  // namespace kestrelsync::xml
