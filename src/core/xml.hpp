// A strict, streaming XML reader over expat. The document is fed in pieces as
// it arrives; every element found at a given path is handed to a callback as a
// small tree, and then forgotten, so memory grows with one record, not with
// the document.
//
// Strict means: a document that is not well-formed (two roots, an undefined
// entity, a raw "<" in an attribute, text after the root, an unbound namespace
// prefix), one that declares an encoding other than UTF-8, and one carrying a
// DOCTYPE are refused, with a text that says where and why.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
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

class StreamReader {
 public:
  /// `record_path` names the elements to hand over, from the root down, by
  /// local name: {"response", "result", "devices", "entry"}. An empty first
  /// name accepts any root element; otherwise a different root element is an
  /// error. Each element at the path is handed over once its end tag is read.
  StreamReader(std::vector<std::string> record_path, RecordHandler on_record);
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
