// A strict, streaming XML reader over expat. The document is fed in pieces as
// it arrives; every element found at a given path (a record) is handed to a
// callback as a small tree, and then forgotten, so memory grows with one
// record, not with the document. A reader of long lists takes the fields of
// each record as events instead, and no tree is built.
//
// Strict means: a document that is not well-formed (two roots, an undefined
// entity, a raw "<" in an attribute, text after the root, an unbound namespace
// prefix), one that declares an encoding other than UTF-8, and one carrying a
// DOCTYPE are refused, with a text that says where and why.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kestrelsync::xml {

/// `text` with the five characters that may change a document's structure
/// written as references (&amp; &lt; &gt; &#34; &#39;), for a value placed in
/// XML or HTML.
std::string Escape(std::string_view text);

/// One element: its local name (namespace prefix and URI dropped), its
/// attributes by local name, its character data (entities decoded, not
/// trimmed; the pieces between its children joined) and its child elements in
/// document order.
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<Element> children;

  /// The first child of that local name, or nullptr.
  const Element* Child(std::string_view child_name) const;
  /// The element reached by following local names from here (first match at
  /// each step), or nullptr when any step is missing. An empty path gives this.
  const Element* Find(std::initializer_list<std::string_view> path) const;
  /// The text of the element reached by following local names from here;
  /// "" when any step is missing.
  std::string Text(std::initializer_list<std::string_view> path) const;
  /// The value of an attribute, "" when absent.
  std::string Attribute(std::string_view attribute_name) const;
};

using RecordHandler = std::function<void(const Element& record)>;

/// The attributes of a start tag, read where expat holds them (valid during
/// the call they are handed to).
class Attributes {
 public:
  explicit Attributes(const char** pairs) : pairs_(pairs) {}
  /// The value of the first attribute of that local name, "" when absent.
  std::string_view Get(std::string_view local_name) const;

 private:
  const char** pairs_;  // name, value, name, value, ..., nullptr
};

/// A row of a list's field table: the elements of local name `name` that are
/// children of the elements of row `parent` (kRecord: of the record element).
/// Of such children, only the first within each parent is a field, as
/// Element::Find follows a path, unless `every` is set.
struct Field {
  static constexpr int kRecord = -1;
  std::string_view name;
  int parent = kRecord;
  bool every = false;
  // Whether the field's own character data is handed over: false for an
  // element read only for its children (the blanks between them are
  // still counted against the record's size limit).
  bool text = true;
};

/// Receives each record as events, for the fields of its table only: the
/// character data of any other element, and the elements themselves, are
/// passed over (but still counted against the record's size limit).
class FieldHandler {
 public:
  virtual ~FieldHandler() = default;
  /// A record's start tag was read.
  virtual void OnRecordStart(const Attributes& /*attributes*/) {}
  /// The start tag of a field (`field`: its row in the table) was read.
  virtual void OnFieldStart(size_t /*field*/, const Attributes& /*attributes*/) {}
  /// A piece of the character data directly inside a field (entities
  /// decoded): a field's text is the pieces joined, those between its
  /// children included, as Element::text holds it.
  virtual void OnFieldText(size_t /*field*/, std::string_view /*text*/) {}
  /// A field's end tag was read.
  virtual void OnFieldEnd(size_t /*field*/) {}
  /// The record's end tag was read.
  virtual void OnRecordEnd() {}
};

class StreamReader {
 public:
  /// `record_path` names the elements to hand over, from the root down, by
  /// local name: {"response", "result", "devices", "entry"}. An empty first
  /// name accepts any root element; otherwise a different root element is an
  /// error. Each element at the path is handed over once its end tag is read.
  StreamReader(std::vector<std::string> record_path, RecordHandler on_record);
  /// The same document rules and limits, each record handed over as the
  /// events of the fields of `fields` (a table that outlives the reader) to
  /// `handler`. No event follows the first error.
  StreamReader(std::vector<std::string> record_path, std::span<const Field> fields,
               FieldHandler& handler);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  /// The moved-from reader must not be used again.
  StreamReader(StreamReader&& other) noexcept;
  StreamReader& operator=(StreamReader&& other) noexcept;

  /// Feeds the next piece. Returns Ok while the document may still be good,
  /// or why it was refused once it is known to be bad: "XML syntax error on
  /// line 3, column 7: not well-formed (invalid token)".
  Status Feed(std::string_view piece);
  /// Ends the document. Returns Ok, or why it is bad or incomplete (an empty
  /// document included).
  Status Finish();
  /// Stops the reading from inside the record handler (a record that makes
  /// the whole document unusable): Feed and Finish fail with `why` from then
  /// on. The first error wins.
  void Abort(std::string why);
  /// Why the document was refused; "" while it may still be good.
  const std::string& error() const;
  /// The value of an attribute of the root element, once its start tag has
  /// been read; "" when absent.
  std::string RootAttribute(std::string_view attribute_name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Reads a whole document held in memory. Returns Ok, or the reader's error.
Status ReadDocument(std::string_view document, std::vector<std::string> record_path,
                    const RecordHandler& on_record);

}  // namespace kestrelsync::xml
