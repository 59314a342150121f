#include "core/xml.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // A reader of fields: where each element stands in a record, so that the
  // elements of the next record, written alike, are known by one comparison
  // of their names. A place is an element's name under its parent's place,
  // with the row it is (under a parent that is a field), and the place that
  // came first in it and next after it in the records read so far, as a
  // guess for the next record. Place 0 is the record. Per open element
  // inside the record, its place and its last child's, kNoPlace for none
  // (no more room for places, or names too long to keep).
  static constexpr int kNoPlace = -1;
  struct Place {
    std::string name;  // as expat gives it: namespace, separator, local name
    size_t local_at = 0;
    int parent = kNoPlace;
    int row = kNoRow;
    int first_child = kNoPlace;
    int next = kNoPlace;

    // A name under 32 bytes, its NUL and zeros, for a compare of 32 bytes at
    // once.
    alignas(16) char image[32] = {};
    uint64_t image_mask = 0;  // the bytes of `image` that must match: the name and its NUL

    void SetName(std::string_view full, size_t local_size) {
      name.assign(full);
      local_at = full.size() - local_size;
      if (full.size() < sizeof image) {
        std::memcpy(image, full.data(), full.size());
        image_mask = (uint64_t{1} << (full.size() + 1)) - 1;
      }
    }
    std::string_view Local() const { return std::string_view(name).substr(local_at); }
    bool Is(const XML_Char* other) const {
#if defined(__SSE2__)
      if (image_mask != 0 && FitsInPage(other)) [[likely]] {
        return SameBlock(other);
      }
#endif
      // The name has no NUL, so strncmp stops where `other` differs or ends.
      return std::strncmp(other, name.data(), name.size()) == 0 && other[name.size()] == '\0';
    }
#if defined(__SSE2__)
    // Whether the 32 bytes from `other` lie in the page of its first byte,
    // so that reading them cannot fault whatever follows its NUL.
    static bool FitsInPage(const XML_Char* other) {
      constexpr uintptr_t kPage = 4096;
      return (reinterpret_cast<uintptr_t>(other) & (kPage - 1)) <= kPage - sizeof image;
    }
    // Bytes past the NUL of `other` are read but not compared: the checkers
    // of memory would call that a read out of bounds.
    __attribute__((no_sanitize("address"))) bool SameBlock(const XML_Char* other) const {
      const auto* got = reinterpret_cast<const __m128i*>(other);
      const auto* want = reinterpret_cast<const __m128i*>(image);
      const auto low = static_cast<uint64_t>(static_cast<uint32_t>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(got), _mm_load_si128(want)))));
      const auto high = static_cast<uint64_t>(static_cast<uint32_t>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(got + 1), _mm_load_si128(want + 1)))));
      const uint64_t same = low | high << 16;
      return (same & image_mask) == image_mask;
    }
#endif
  };
  std::vector<Place> places;
  std::vector<int> place_slots;  // places by parent and name, as `slots`
  int place_of[limits::kMaxXmlDepth + 1] = {};
  int last_child_of[limits::kMaxXmlDepth + 1] = {};
  // A reader of fields hears character data only inside a field whose text
  // it hands over (expat reports every line break and indentation between
  // elements as a piece of its own, and most pieces are those): whether it
  // hears it now, and, for each element open inside the record, whether it
  // is such a field.
  bool text_on = false;
  bool wants_text[limits::kMaxXmlDepth + 1] = {};
  // What the open record holds, as counted against kMaxXmlRecordBytes: what
  // its tree would hold beyond its text (each element's own size, name and
  // attributes), and its size in the document so far, from its start tag
  // (at byte record_start), which bounds its text (text read is never
  // longer than it is written), whatever reader reads it and whatever it
  // keeps.
  size_t record_bytes = 0;
  uint64_t record_start = 0;
  uint64_t record_span = 0;
  // The bytes fed so far: those beyond where expat's last complete token
  // ended are an unfinished start tag (or comment), which expat holds whole
  // and reads again with every piece, so one that never ends would cost
  // time with the square of its size before any handler saw it; they are
  // not counted against the record until the token is complete.
  uint64_t fed = 0;
  Element root;  // the root element's name and attributes, without its content

  Impl(std::vector<std::string> path, RecordHandler handler, std::span<const Field> field_table,
       FieldHandler* receiver)
      : record_path(std::move(path)),
        on_record(std::move(handler)),
        fields(field_table),
        field_handler(receiver),
        first_child_in(field_table.size(), 0) {
    IndexRows();
    if (field_handler != nullptr) {
      places.reserve(64);
      places.emplace_back().row = kRecordRow;
      place_slots.assign(TableSize(limits::kMaxXmlPlaces * 2), kNoPlace);
    }
    // The protocol encoding forces UTF-8 whatever the document declares; the
    // declaration handler then refuses any other declared name, so a document
    // in another encoding never reaches a record.
    parser = XML_ParserCreateNS("UTF-8", kNamespaceSeparator);
    if (parser == nullptr) {
      error = "XML reader could not be created (out of memory)";
      return;
    }
    XML_SetUserData(parser, this);
    // One set of handlers per kind of reader, so that neither asks which it is.
    if (field_handler != nullptr) {
      XML_SetElementHandler(parser, &Impl::OnFieldsStart, &Impl::OnFieldsEnd);
    } else {
      XML_SetElementHandler(parser, &Impl::OnTreeStart, &Impl::OnTreeEnd);
      XML_SetCharacterDataHandler(parser, &Impl::OnTreeText);
    }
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

  static void XMLCALL OnFieldsStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<Impl*>(data);
    if (self->EnterInRecord(name, attributes)) self->StartField(name, attributes);
  }

  static void XMLCALL OnTreeStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<Impl*>(data);
    if (!self->EnterInRecord(name, attributes)) return;
    const std::string_view local = LocalName(name);
    self->Charge(ElementCost(local, attributes));
    Element& child = self->open.back()->children.emplace_back();
    FillElement(child, local, attributes);
    self->open.push_back(&child);
  }

  // What both readers do first with a start tag: true when the element opens
  // inside a record, for the reader to count and read.
  bool EnterInRecord(const XML_Char* name, const XML_Char** attributes) {
    if (!Open()) return false;
    if (record_depth != 0) [[likely]] {
      return true;
    }
    StartOutside(LocalName(name), attributes);
    return false;
  }

  // One level deeper; false when that is too deep. Elements nest without
  // limit in XML; a record is a tree, built and destroyed by recursion, so
  // its depth is bounded here, before it grows.
  bool Open() {
    if (++depth <= limits::kMaxXmlDepth) [[likely]] {
      return true;
    }
    RefuseDeep();
    return false;
  }

  [[gnu::noinline, gnu::cold]] void RefuseDeep() {
    Refuse(fmt::format("XML document refused: elements nested deeper than {} levels",
                       limits::kMaxXmlDepth));
  }

  // A start tag outside any record: the root, or a step of the record path.
  [[gnu::noinline]] void StartOutside(std::string_view local, const XML_Char** attributes) {
    if (depth == 1 && !record_path.empty() && !record_path[0].empty() && local != record_path[0]) {
      Refuse(fmt::format("XML document refused: root element <{}>, expected <{}>", local,
                         record_path[0]));
      return;
    }
    if (depth == 1) FillElement(root, local, attributes);
    size_t index = depth - 1;
    if (matched != index || index >= record_path.size()) return;
    if (index > 0 && local != record_path[index]) return;
    matched = depth;
    if (matched == record_path.size()) StartRecord(local, attributes);
  }

  void StartRecord(std::string_view local, const XML_Char** attributes) {
    record_depth = depth;
    record_name.assign(local);
    record_bytes = 0;
    record_start = ByteIndex();
    record_span = 0;
    Charge(ElementCost(local, attributes));
    if (field_handler != nullptr) {
      rows[0] = kRecordRow;
      wants_text[0] = false;
      opened[0] = ++last_opened;
      place_of[0] = 0;
      last_child_of[0] = kNoPlace;
      if (error.empty()) field_handler->OnRecordStart(Attributes(attributes));
    } else {
      record = Element();
      FillElement(record, local, attributes);
      open.push_back(&record);
    }
  }

  // An element inside the record, for a reader of fields: its cost, the row
  // it is, if any, and its start event. Of the children of one parent element
  // with the same row, only the first is a field, unless the row reads every
  // one.
  void StartField(const XML_Char* name, const XML_Char** attributes) {
    const size_t at = depth - record_depth;
    const int place = PlaceOf(at, name);
    const int parent = rows[at - 1];
    std::string_view local;
    int row = kNoRow;
    if (place != kNoPlace) [[likely]] {
      local = places[static_cast<size_t>(place)].Local();
      if (parent != kNoRow) row = places[static_cast<size_t>(place)].row;
    } else {
      local = LocalName(name);
      if (parent != kNoRow) row = FindRow(parent, local);
    }
    Charge(ElementCost(local, attributes));
    rows[at] = kNoRow;
    wants_text[at] = false;
    if (text_on) WantText(false);
    if (row < 0 || !error.empty()) return;
    const auto index = static_cast<size_t>(row);
    if (first_child_in[index] == opened[at - 1] && !fields[index].every) return;
    first_child_in[index] = opened[at - 1];
    rows[at] = row;
    opened[at] = ++last_opened;
    if (fields[index].text) {
      wants_text[at] = true;
      WantText(true);
    }
    field_handler->OnFieldStart(index, Attributes(attributes));
  }

  // The place of the element opening at `at` inside the record, from the
  // place its parent had: the one that followed its previous sibling (or
  // came first in its parent) in the records read before, when the name is
  // that one's; else the one of its name, found or made. kNoPlace when there
  // is no room for another, or the parent had none.
  int PlaceOf(size_t at, const XML_Char* name) {
    const int parent = place_of[at - 1];
    const int sibling = last_child_of[at - 1];
    int place = kNoPlace;
    if (parent != kNoPlace) [[likely]] {
      const auto linked = static_cast<size_t>(sibling != kNoPlace ? sibling : parent);
      place = sibling != kNoPlace ? places[linked].next : places[linked].first_child;
      if (place == kNoPlace || !places[static_cast<size_t>(place)].Is(name)) [[unlikely]] {
        // A new place moves the others: the link is found again after.
        place = FindPlace(parent, name);
        (sibling != kNoPlace ? places[linked].next : places[linked].first_child) = place;
      }
    }
    last_child_of[at - 1] = place;
    place_of[at] = place;
    last_child_of[at] = kNoPlace;
    return place;
  }

  // The place of a child `name` of place `parent`, made when new and there is
  // room; kNoPlace otherwise.
  [[gnu::noinline]] int FindPlace(int parent, const XML_Char* name) {
    const std::string_view full(name);
    const size_t mask = place_slots.size() - 1;
    size_t slot = SlotOf(parent, full) & mask;
    for (; place_slots[slot] != kNoPlace; slot = (slot + 1) & mask) {
      const Place& place = places[static_cast<size_t>(place_slots[slot])];
      if (place.parent == parent && place.name == full) return place_slots[slot];
    }
    if (places.size() >= limits::kMaxXmlPlaces || full.size() > limits::kMaxXmlPlaceName) {
      return kNoPlace;
    }
    Place& place = places.emplace_back();
    place.SetName(full, LocalName(name).size());
    place.parent = parent;
    const int parent_row = places[static_cast<size_t>(parent)].row;
    if (parent_row != kNoRow) {
      const int row = FindRow(parent_row, place.Local());
      if (row >= 0) place.row = row;
    }
    place_slots[slot] = static_cast<int>(places.size() - 1);
    return place_slots[slot];
  }

  // Whether character data is reported from here on: only inside a field
  // whose text is handed over (the innermost open element is one).
  void WantText(bool on) {
    text_on = on;
    XML_SetCharacterDataHandler(parser, on ? &Impl::OnFieldText : nullptr);
  }

  // Where the event being handled starts in the document (after a piece has
  // been parsed: where the first token not yet complete starts).
  uint64_t ByteIndex() const {
    const XML_Index at = XML_GetCurrentByteIndex(parser);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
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

  // The slots of a table by hash for `least` entries: a power of two, 16 at
  // least.
  static size_t TableSize(size_t least) { return std::bit_ceil(std::max<size_t>(least, 16)); }

  void IndexRows() {
    const size_t size = TableSize(fields.size() * 4);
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
    if (record_bytes + record_span > limits::kMaxXmlRecordBytes) [[unlikely]] {
      RefuseLargeRecord();
    }
  }

  // The open record's size in the document now reaches `end`; one that
  // passes the limit refuses the document.
  void Span(uint64_t end) {
    record_span = end - record_start;
    Charge(0);
  }

  // Out of line: every start tag charges, and keeping the formatting out of
  // the handlers keeps them small.
  [[gnu::noinline, gnu::cold]] void RefuseLargeRecord() {
    if (!error.empty()) return;
    Refuse(fmt::format("XML document refused: a <{}> element larger than {} bytes", record_name,
                       limits::kMaxXmlRecordBytes));
  }

  static void XMLCALL OnFieldsEnd(void* data, const XML_Char*) {
    auto* self = static_cast<Impl*>(data);
    if (self->record_depth != 0) {
      const size_t at = self->depth - self->record_depth;
      if (at == 0) {
        self->EndRecord();
      } else {
        const int row = self->rows[at];
        if (row >= 0 && self->error.empty()) {
          self->field_handler->OnFieldEnd(static_cast<size_t>(row));
        }
        // Back in the parent: the text of a field goes on after its children.
        if (self->wants_text[at - 1] != self->text_on) self->WantText(self->wants_text[at - 1]);
      }
    }
    self->Close();
  }

  static void XMLCALL OnTreeEnd(void* data, const XML_Char*) {
    auto* self = static_cast<Impl*>(data);
    if (self->record_depth != 0) {
      self->open.pop_back();
      if (self->depth == self->record_depth) self->EndRecord();
    }
    self->Close();
  }

  // The record's end tag: the record is handed over only once its whole size
  // is known.
  [[gnu::noinline]] void EndRecord() {
    Span(ByteIndex() + static_cast<uint64_t>(XML_GetCurrentByteCount(parser)));
    if (field_handler != nullptr) {
      if (error.empty()) field_handler->OnRecordEnd();
      if (text_on) WantText(false);
    } else if (on_record && error.empty()) {
      on_record(record);
    }
    record_depth = 0;
  }

  void Close() {
    if (matched == depth) --matched;
    --depth;
  }

  // A piece of the text of the field open innermost (the only text a reader
  // of fields hears).
  static void XMLCALL OnFieldText(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<Impl*>(data);
    const int row = self->rows[self->depth - self->record_depth];
    if (self->error.empty()) {
      self->field_handler->OnFieldText(static_cast<size_t>(row),
                                       std::string_view(text, static_cast<size_t>(length)));
    }
  }

  // Every piece of text, the blanks between elements included; what a
  // record holds is counted by its size in the document.
  static void XMLCALL OnTreeText(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<Impl*>(data);
    if (self->record_depth != 0) self->open.back()->text.append(text, static_cast<size_t>(length));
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
      if (XML_Parse(parser, bytes, static_cast<int>(piece), final_piece ? XML_TRUE : XML_FALSE) !=
          XML_STATUS_OK) {
        SyntaxError();
        return Fail(error);
      }
      // What was read up to the first token not yet complete counts against
      // the open record; that token, against the markup limit.
      fed += piece;
      const uint64_t parsed = final_piece ? fed : ByteIndex();
      if (record_depth != 0) Span(parsed);
      if (!error.empty()) return Fail(error);
      if (fed - parsed > limits::kMaxXmlTokenBytes) {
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
