// basXML: the binary XML form of a call's parameters, and the element tree
// that the asXML value codec builds and reads.
//
// Token stream: "BXML", then one-byte tokens with operands (varints shaped
// like UTF-8 of 1..4 bytes carrying up to 21 bits, strings as a varint
// length and UTF-8 bytes, string ids, namespace ids):
//   ?  declaration (name, value)      +  defines the next string id (from 2)
//   :  declares the next namespace    *  namespace id, validated only
//   <  opens an element (name, ns)    @  attribute name (name, ns), then A
//   A  attribute value (string)       T  text chunk (1..16384 bytes)
//   B  binary content                 >  closes the open element
// The document is asx:abap (with a version attribute) holding asx:values,
// whose children are the parameters.
//
// The tree is compact: a document owns flat arrays of element and attribute
// records (24 and 20 bytes), one table of interned names, and one byte pool
// for texts, binary contents and attribute values. Elements refer to names
// by id and to their children by index links. A reader may be told what to
// keep (BasxmlSelection): what it leaves out is checked as it is read and
// costs nothing, so a parsed reply costs what its decoding reads, and what
// it stores is taken from the reply's expansion budget (wire/expansion.hpp).
// `Element`, `Attr` and `Content` are light views into their document,
// valid while it lives and is not modified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wire/bytes.hpp"
#include "wire/expansion.hpp"
#include "wire/result.hpp"

namespace quib::wire {

// ---------------------------------------------------------------------------
// Constants of the format

inline constexpr std::string_view kBasxmlMagic = "BXML";
// The namespace of the ABAP XML serialisation format ("asx") and its hint
// namespace ("asxhint"). The prefix is not consulted when reading.
inline constexpr std::string_view kAsxNamespaceUri = "http://www.sap.com/abapxml";
inline constexpr std::string_view kHintNamespaceUri = "http://www.sap.com/abapxml/hint";

inline constexpr std::uint8_t kTokenDeclaration = 0x3F;  // ?
inline constexpr std::uint8_t kTokenString = 0x2B;       // +
inline constexpr std::uint8_t kTokenNamespace = 0x3A;    // :
inline constexpr std::uint8_t kTokenDefaultNs = 0x2A;    // *
inline constexpr std::uint8_t kTokenOpen = 0x3C;         // <
inline constexpr std::uint8_t kTokenAttrName = 0x40;     // @
inline constexpr std::uint8_t kTokenAttrValue = 0x41;    // A
inline constexpr std::uint8_t kTokenText = 0x54;         // T
inline constexpr std::uint8_t kTokenBinary = 0x42;       // B
inline constexpr std::uint8_t kTokenClose = 0x3E;        // >

inline constexpr std::size_t kBasxmlTextChunk = 16384;
inline constexpr std::size_t kBasxmlMaxDepth = 128;            // open elements, the root included
inline constexpr std::uint32_t kBasxmlVarintLimit = 1u << 21;  // varints carry 21 bits
// Payloads of 4 GiB or more are refused by both sides (positions are 32-bit).
inline constexpr std::uint64_t kBasxmlMaxPayload = 0xFFFFFFFFull;
// The bytes of names a payload may make its reader materialize: a name
// counts at every element that opens with it and every attribute that
// carries it, and a payload of n bytes may hold 32 n of them beside 4096.
inline constexpr std::uint64_t kBasxmlNameBytesPerPayloadByte = 32;
inline constexpr std::uint64_t kBasxmlNameAllowance = 4096;
// `payload_bytes` is at most kBasxmlMaxPayload.
constexpr std::uint64_t basxml_name_budget(std::uint64_t payload_bytes) {
  return kBasxmlNameBytesPerPayloadByte * payload_bytes + kBasxmlNameAllowance;
}

// ---------------------------------------------------------------------------
// Errors

struct BasxmlError {
  enum class Kind : std::uint8_t {
    BadMagic,
    EndedMidToken,
    InvalidVarint,
    InvalidUtf8,
    UnknownToken,
    UndefinedId,
    UnknownNamespace,
    Malformed,
    UnexpectedShape,
    ResourceLimit,
    // The writer's refusal of a document its reader would reject.
    Unwritable,
    // The owner of the expansion budget said stop (not a fault of the data).
    Stopped,
  };

  Kind kind = Kind::BadMagic;
  std::uint64_t offset =
      0;  // InvalidVarint, InvalidUtf8, UnknownToken, UndefinedId, Malformed, ResourceLimit
  std::uint8_t token = 0;  // UnknownToken
  std::uint32_t id = 0;    // UndefinedId
  std::string text;        // UnknownNamespace: the URI; otherwise the reason

  static BasxmlError bad_magic();
  static BasxmlError ended_mid_token();
  static BasxmlError invalid_varint(std::uint64_t offset);
  static BasxmlError invalid_utf8(std::uint64_t offset);
  static BasxmlError unknown_token(std::uint8_t token, std::uint64_t offset);
  static BasxmlError undefined_id(std::uint32_t id, std::uint64_t offset);
  static BasxmlError unknown_namespace(std::string uri);
  static BasxmlError malformed(std::uint64_t offset, std::string_view reason);
  static BasxmlError unexpected_shape(std::string_view reason);
  static BasxmlError resource_limit(std::uint64_t offset, std::string_view reason);
  static BasxmlError unwritable(std::string reason);
  static BasxmlError stopped();

  std::string message() const;
  friend bool operator==(const BasxmlError&, const BasxmlError&) = default;
};

// The fixed reasons.
namespace basxml_reason {
inline constexpr std::string_view kAfterRoot = "tokens after the root element closed";
inline constexpr std::string_view kAttrNotFollowed = "attribute name not followed by its value";
inline constexpr std::string_view kAttrOutside = "attribute outside any element";
inline constexpr std::string_view kValueWithoutName = "attribute value without a name";
inline constexpr std::string_view kChunkSize = "text chunk outside 1..=16384 bytes";
inline constexpr std::string_view kTextOutside = "text outside any element";
inline constexpr std::string_view kPartialChunk = "text continuation after a partial chunk";
inline constexpr std::string_view kBinaryOutside = "binary outside any element";
inline constexpr std::string_view kSecondBinary = "second binary token in one element";
inline constexpr std::string_view kCloseNothing = "close with nothing open";
inline constexpr std::string_view kMixed = "element mixes text, binary and children";
inline constexpr std::string_view kDepth = "element nesting depth";
inline constexpr std::string_view kBudget =
    "materialized bytes beyond any legitimate expansion of this input";
inline constexpr std::string_view kPayloadSize = "payload of 4 GiB or more";
inline constexpr std::string_view kExpansionBudget =
    "document storage beyond the expansion budget of the reply";
inline constexpr std::string_view kStorageFull = "document storage passes 4 GiB";
inline constexpr std::string_view kRootNotAbap = "root is not asx:abap";
inline constexpr std::string_view kNoVersion = "asx:abap has no version attribute";
inline constexpr std::string_view kNoChildren = "asx:abap has no children";
inline constexpr std::string_view kNotExactlyValues =
    "asx:abap does not contain exactly asx:values";
inline constexpr std::string_view kValuesHoldValue =
    "asx:values holds a value instead of parameters";
}  // namespace basxml_reason

// ---------------------------------------------------------------------------
// The element tree

enum class Namespace : std::uint8_t { None = 0, Asx = 1, Hint = 2 };
std::string_view namespace_name(Namespace ns);  // "None", "Asx", "Hint"

// The tags of `Content`, in their fixed order.
enum class ContentKind : std::uint8_t { Empty = 0, Text = 1, Bytes = 2, Elements = 3 };

using ElementId = std::uint32_t;
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

class BasxmlDocument;
class Element;

// Where a parameter of a parsed stream lies in it: from its "<" token to
// just past its ">", and how many child elements it has, kept or not.
// `marks_begin`..`marks_end` index the document's row marks of the
// parameter (BasxmlDocument::row_marks).
struct BasxmlSpan {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint32_t children = 0;
  std::uint32_t marks_begin = 0;
  std::uint32_t marks_end = 0;
};

// The reader marks where every this many children of a parameter begin:
// mark j (from 0) is the stream offset of the "<" of child
// (j + 1) * kBasxmlRowMarkEvery + 1 (counting from 1), so that the rows of
// a large table can be read again from several places at once.
inline constexpr std::uint32_t kBasxmlRowMarkEvery = 4096;

// A forward range over a chain of records linked by index.
template <class View>
class LinkedRange {
 public:
  class iterator {
   public:
    using value_type = View;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    iterator() = default;
    iterator(const BasxmlDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    View operator*() const { return View(doc_, index_); }
    iterator& operator++() {
      index_ = View(doc_, index_).next_index();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.index_ == b.index_; }

   private:
    const BasxmlDocument* doc_ = nullptr;
    std::uint32_t index_ = kNoIndex;
  };

  LinkedRange(const BasxmlDocument* doc, std::uint32_t first, std::size_t count)
      : doc_(doc), first_(first), count_(count) {}
  iterator begin() const { return iterator(doc_, first_); }
  iterator end() const { return iterator(doc_, kNoIndex); }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  const BasxmlDocument* doc_;
  std::uint32_t first_;
  std::size_t count_;
};

// An attribute: name, namespace, value.
class Attr {
 public:
  Attr(const BasxmlDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  std::string_view name() const;
  Namespace ns() const;
  std::string_view value() const;
  // Attr { name: "lines", ns: Hint, value: "3" }
  std::string debug() const;
  std::uint32_t next_index() const;

 private:
  const BasxmlDocument* doc_;
  std::uint32_t index_;
};

using AttrRange = LinkedRange<Attr>;
using ElementRange = LinkedRange<Element>;

// An element's content: Empty, Text, Bytes or Elements (its children).
class Content {
 public:
  Content(const BasxmlDocument* doc, std::uint32_t element) : doc_(doc), element_(element) {}
  ContentKind kind() const;
  bool is_empty() const { return kind() == ContentKind::Empty; }
  bool is_text() const { return kind() == ContentKind::Text; }
  bool is_bytes() const { return kind() == ContentKind::Bytes; }
  bool is_elements() const { return kind() == ContentKind::Elements; }
  // The text of Text content; empty for any other kind.
  std::string_view text() const;
  // The bytes of Bytes content; empty for any other kind.
  ByteView bytes() const;
  // The children of Elements content; empty for any other kind.
  ElementRange children() const;
  // Empty, Text("hello"), Bytes([1, 2]), Elements([Element { ... }, ...])
  std::string debug() const;

 private:
  const BasxmlDocument* doc_;
  std::uint32_t element_;
};

class Element {
 public:
  Element(const BasxmlDocument* doc, ElementId id) : doc_(doc), id_(id) {}
  ElementId id() const { return id_; }
  std::string_view name() const;
  Namespace ns() const;
  AttrRange attrs() const;
  Content content() const { return Content(doc_, id_); }
  // The value of the first attribute with this name and namespace.
  std::optional<std::string_view> attr(std::string_view name, Namespace ns) const;
  // Element { name: "x", ns: None, attrs: [], content: Empty }
  std::string debug() const;
  std::uint32_t next_index() const;

 private:
  const BasxmlDocument* doc_;
  ElementId id_;
};

// A basXML document: the version text of asx:abap and the parameter
// elements (the children of asx:values), with the storage of their trees.
//
// Building: elements are made bottom-up; `structure_element` and
// `table_element` take the ids of elements made before and link them as
// children, `add_param` appends a parameter. An element is meant to be
// placed once; placing it a second time places a copy. When the document's
// storage would pass 4 GiB, building stops: every later call returns
// kNoIndex and does nothing, storage_full() turns true, and the writer
// refuses the document.
class BasxmlDocument {
 public:
  std::string version;

  BasxmlDocument() = default;

  // --- building
  ElementId new_element(std::string_view name, Namespace ns = Namespace::None);
  // `Text(text)`, or `Empty` for an empty text.
  ElementId text_element(std::string_view name, std::string_view text);
  // `Bytes(bytes)`, or `Empty` for no bytes.
  ElementId bytes_element(std::string_view name, ByteView bytes);
  // `Elements(children)`, or `Empty` for none.
  ElementId structure_element(std::string_view name, std::span<const ElementId> children);
  // As structure_element, with the hint attribute "lines" = the row count.
  ElementId table_element(std::string_view name, std::span<const ElementId> rows);
  // Appends an attribute to an element.
  void add_attr(ElementId element, std::string_view name, Namespace ns, std::string_view value);
  void set_namespace(ElementId element, Namespace ns);
  void add_param(ElementId element);

  // --- reading
  Element element(ElementId id) const { return Element(this, id); }
  std::size_t param_count() const { return params_.size(); }
  Element param(std::size_t i) const { return Element(this, params_[i]); }
  std::span<const ElementId> param_ids() const { return params_; }
  std::size_t element_count() const { return nodes_.size(); }
  // Where parameter i lies in the stream it was parsed from; none for a
  // document built in memory.
  std::optional<BasxmlSpan> param_span(std::size_t i) const {
    if (i >= param_spans_.size()) return std::nullopt;
    return param_spans_[i];
  }
  // The row marks of a parameter span of this document (none for a span
  // that is not one of its own).
  std::span<const std::uint64_t> row_marks(const BasxmlSpan& span) const {
    if (span.marks_begin > span.marks_end || span.marks_end > row_marks_.size()) return {};
    return std::span<const std::uint64_t>(row_marks_)
        .subspan(span.marks_begin, span.marks_end - span.marks_begin);
  }
  // The strings the stream defined, by index (string id - 2).
  std::size_t string_count() const { return strings_.size(); }
  std::string_view string(std::uint32_t index) const { return string_at(index); }
  // The storage passed 4 GiB while building; the document is incomplete.
  bool storage_full() const { return full_; }
  // Bytes held by the document's arrays (capacity, not size).
  std::size_t memory_bytes() const;

 private:
  friend class Element;
  friend class Attr;
  friend class Content;
  friend class BasxmlReader;
  friend class BasxmlWriter;
  friend class BasxmlTokenWriter;

  struct Node {
    std::uint32_t name;        // string id
    std::uint32_t first_attr;  // kNoIndex when none
    std::uint32_t next;        // next sibling, kNoIndex when last
    std::uint32_t a;           // Text/Bytes: pool offset; Elements: first child
    std::uint32_t b;           // Text/Bytes: length; Elements: child count
    std::uint8_t ns;
    std::uint8_t kind;
    std::uint8_t placed;  // already linked as a child or parameter
    std::uint8_t unused;
  };
  struct AttrNode {
    std::uint32_t name;
    std::uint32_t value_off;
    std::uint32_t value_len;
    std::uint32_t next;
    std::uint8_t ns;
  };
  struct Span {
    std::uint32_t off;
    std::uint32_t len;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct NameEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  std::string_view string_at(std::uint32_t id) const {
    const Span& s = strings_[id];
    return std::string_view(chars_.data() + s.off, s.len);
  }
  std::string_view pool_text(std::uint32_t off, std::uint32_t len) const {
    return std::string_view(reinterpret_cast<const char*>(pool_.data()) + off, len);
  }
  // Up to this many names are found by a scan of the string table; past
  // them, through name_ids_.
  static constexpr std::size_t kScannedNames = 32;
  std::uint32_t intern(std::string_view name);
  std::uint32_t mark_full();  // marks the document full; returns kNoIndex
  std::uint32_t pool_append(const void* data, std::size_t n);
  ElementId push_node(std::uint32_t name, Namespace ns);
  ElementId place(ElementId id);  // the id itself, or a copy when already placed
  ElementId copy_subtree(ElementId id);

  std::vector<Node> nodes_;
  std::vector<AttrNode> attrs_;
  std::vector<Span> strings_;
  std::string chars_;  // the interned names, back to back
  Bytes pool_;         // texts, binary contents and attribute values
  std::vector<ElementId> params_;
  std::vector<BasxmlSpan> param_spans_;   // of a parsed document, one per parameter
  std::vector<std::uint64_t> row_marks_;  // of the parameters, in stream order
  std::unordered_map<std::string, std::uint32_t, NameHash, NameEq> name_ids_;  // for building
  bool full_ = false;
};

// The whole token stream of a document. A document that the reader would
// refuse (a name, attribute value or binary content of 2 MiB or more,
// invalid UTF-8, nesting deeper than the reader's limit, names beyond the
// reader's budget, a payload of 4 GiB or more) gives Unwritable and no
// bytes.
Result<Bytes, BasxmlError> write_basxml(const BasxmlDocument& document);

// The token stream written as it goes, for a writer that does not build the
// document's tree first: begin() writes the prologue up to the opening of
// asx:values, each parameter is written by open(), attribute(), text() or
// binary() and close(), and finish() closes the document. The bytes are
// those write_basxml writes for the same elements, and its refusals are
// the same: after the first, every call does nothing and finish() returns
// it.
class BasxmlTokenWriter {
 public:
  // A name written again and again (the field of every row): its string id
  // is looked up at its first use only. The text must outlive the writer.
  struct Name {
    std::string_view text;
    std::uint32_t id = 0;
  };

  explicit BasxmlTokenWriter(std::size_t reserve = 0);

  bool begin(std::string_view version);
  // Opens an element (the name must outlive the writer).
  bool open(std::string_view name, Namespace ns = Namespace::None);
  bool open(Name& name, Namespace ns = Namespace::None);
  bool attribute(std::string_view name, Namespace ns, std::string_view value);
  // Content of the element opened last: an empty text or no bytes write
  // nothing.
  bool text(std::string_view text);
  bool binary(ByteView bytes);
  void close();
  Result<Bytes, BasxmlError> finish() &&;

  bool failed() const { return failed_; }
  // Refuses the document with Unwritable and this reason; returns false.
  bool fail(std::string reason);

  // --- for write_basxml, which looks names up by its document's ids
  // The string id of a text, defined with a "+" token at its first use; 0
  // after a refusal.
  std::uint32_t intern(std::string_view text);
  bool open_id(std::uint32_t id, Namespace ns, std::string_view name);
  bool attribute_id(std::uint32_t id, Namespace ns, std::string_view value, std::string_view what);

  // --- for writers of many like elements (the rows of a table), which copy
  // tokens made once instead of calling open() and close() per element

  // The token that opens an element of a name that open() has written
  // before (its id is set), and what that opening takes from a reader's
  // name budget.
  struct Opening {
    std::uint8_t bytes[9] = {};  // "<", the string id, the namespace id
    std::uint8_t size = 0;
    std::uint32_t name_bytes = 0;
  };
  Opening opening(const Name& name, Namespace ns) const;
  // Whether `levels` more elements may nest inside the open ones.
  bool can_nest(std::size_t levels) const { return !failed_ && depth_ + levels <= kBasxmlMaxDepth; }
  // Room for n bytes that the caller fills with whole elements (each one
  // closed, texts valid UTF-8 in chunks of 1..16384 bytes, binary contents
  // below 2 MiB: what open(), text(), binary() and close() would write),
  // then reports with wrote(): how many bytes, and the name bytes of the
  // elements it opened. The room is valid until the next call.
  std::uint8_t* reserve(std::size_t n) { return room(n); }
  void wrote(std::size_t n, std::uint64_t name_bytes) {
    pos_ += n;
    names_ += name_bytes;
  }
  // A varint at `p` (room for 4 bytes); past its last byte.
  static std::uint8_t* put_varint(std::uint8_t* p, std::uint32_t v) {
    if (v < 0x80) {
      *p = static_cast<std::uint8_t>(v);
      return p + 1;
    }
    if (v < 0x800) {
      p[0] = static_cast<std::uint8_t>(0xC0 | (v >> 6));
      p[1] = static_cast<std::uint8_t>(0x80 | (v & 0x3F));
      return p + 2;
    }
    if (v < 0x10000) {
      p[0] = static_cast<std::uint8_t>(0xE0 | (v >> 12));
      p[1] = static_cast<std::uint8_t>(0x80 | ((v >> 6) & 0x3F));
      p[2] = static_cast<std::uint8_t>(0x80 | (v & 0x3F));
      return p + 3;
    }
    p[0] = static_cast<std::uint8_t>(0xF0 | (v >> 18));
    p[1] = static_cast<std::uint8_t>(0x80 | ((v >> 12) & 0x3F));
    p[2] = static_cast<std::uint8_t>(0x80 | ((v >> 6) & 0x3F));
    p[3] = static_cast<std::uint8_t>(0x80 | (v & 0x3F));
    return p + 4;
  }

 private:
  // Room for n more bytes at pos_.
  std::uint8_t* room(std::size_t n) {
    if (out_.size() - pos_ < n) grow(n);
    return out_.data() + pos_;
  }
  void grow(std::size_t n);
  void put(std::uint8_t b) {
    *room(1) = b;
    ++pos_;
  }
  void varint(std::uint32_t v);
  void raw(const void* p, std::size_t n);
  void string(std::string_view s);
  void declaration(std::string_view name, std::string_view value);
  void namespace_decl(std::uint32_t prefix, std::uint32_t uri);
  std::uint32_t id_of(std::string_view text) const;
  void remember(std::string_view text, std::uint32_t id);

  static constexpr std::size_t kMinGrowth = 4096;
  static constexpr std::size_t kGrowthStep = 64 * 1024;
  Bytes out_;  // written up to pos_; the rest is room
  std::size_t pos_ = 0;
  std::vector<std::pair<std::string_view, std::uint32_t>> few_ids_;  // text, string id
  std::unordered_map<std::string_view, std::uint32_t> ids_;          // the same once past the few
  std::deque<std::string> kept_;                                     // the texts the maps refer to
  std::vector<std::uint32_t> written_len_;  // byte length of each written string
  std::uint32_t next_id_ = 2;
  std::uint64_t names_ = 0;  // name bytes a reader takes from its budget
  std::size_t depth_ = 0;    // open elements, asx:abap included
  std::string_view open_name_;
  bool failed_ = false;
  BasxmlError error_;
};

// What a reader keeps of a document's parameters. The reader asks at every
// element that opens inside asx:values under a kept element, and tells when
// a kept element closes, so that the selection can follow where it is. An
// element it does not keep is read and checked like any other, but nothing
// of it or of its descendants is stored: it costs no memory whatever it
// holds. asx:abap, its version attribute and asx:values are always kept.
class BasxmlSelection {
 public:
  virtual ~BasxmlSelection() = default;
  // Whether to keep the element that opens now: `depth` 0 is a parameter
  // (a child of asx:values), 1 a child of a kept parameter, and so on.
  virtual bool keep(std::size_t depth, std::string_view name, Namespace ns) = 0;
  // The kept element that opened last has closed.
  virtual void closed() = 0;
};

// A parsed document holds one 24-byte record per element and one 20-byte
// record per attribute, one 8-byte record and the bytes of every string
// the stream defines, and every text, binary content and attribute value
// once in its pool.
inline constexpr std::uint64_t kBasxmlElementCost = 24;
inline constexpr std::uint64_t kBasxmlAttrCost = 20;
inline constexpr std::uint64_t kBasxmlStringCost = 8;

// One child of a table row, as BasxmlRowWalker finds it: its name (a
// string index of the document) and its content; a child that holds
// elements has content Elements and nothing else.
struct BasxmlComponent {
  std::uint32_t name = 0;
  ContentKind kind = ContentKind::Empty;
  std::string_view text;  // Text
  ByteView bytes;         // Bytes
};

// One row: its name, its own content (Elements when it has children) and
// its children in stream order.
struct BasxmlRow {
  std::uint32_t name = 0;
  ContentKind kind = ContentKind::Empty;
  std::string_view text;
  ByteView bytes;
  std::vector<BasxmlComponent> components;
};

// The rows (children) of one parameter of a stream that parse_basxml
// accepted, read again from the stream one after another without building
// a tree: the table reader turns them into row images window by window,
// and nothing of a row outlives the next one. Texts are views into the
// stream, or into the walker for a text of several chunks: valid until the
// next call. Elements below a row's children are passed over. The stream
// must be the one the span was read from; bytes that do not read as they
// did then end the walk with Malformed, never past the span.
class BasxmlRowWalker {
 public:
  BasxmlRowWalker(ByteView stream, const BasxmlSpan& span);
  // Starts at a row mark of the span (the "<" of one of its rows, as
  // BasxmlDocument::row_marks gives it): next() reads that row first. A
  // mark outside the span walks nothing (Malformed at the first next()).
  BasxmlRowWalker(ByteView stream, const BasxmlSpan& span, std::uint64_t mark);
  // The next row into `row`; false at the parameter's end or at a fault.
  bool next(BasxmlRow& row);
  // The fault that ended the walk, if one did.
  const std::optional<BasxmlError>& error() const { return error_; }

 private:
  struct Piece {
    std::uint64_t at = 0;  // stream offset of a one-chunk text, else arena offset
    std::uint32_t len = 0;
    std::uint32_t chunks = 0;
  };
  bool fail();
  bool byte(std::uint8_t& b);
  // Mostly one byte: that case inline.
  bool varint(std::uint32_t& v) {
    if (pos_ < end_ && in_[pos_] < 0x80) [[likely]] {
      v = in_[pos_++];
      return true;
    }
    return long_varint(v);
  }
  bool long_varint(std::uint32_t& v);
  bool skip_string();
  bool chunk(std::uint32_t& len);
  void add_text(Piece& piece, std::uint32_t len);
  bool leaf_component(BasxmlRow& row);
  std::string_view text_of(const Piece& piece) const;

  const std::uint8_t* in_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool started_ = false;
  bool done_ = false;
  std::string arena_;
  std::vector<Piece> pieces_;  // per component, then the row's own
  std::optional<BasxmlError> error_;
};

// Reads a token stream into a document.
Result<BasxmlDocument, BasxmlError> parse_basxml(ByteView bytes);
// The same storing only what `selection` keeps (null: everything), each
// record and byte the document stores taken from `budget` first
// (ResourceLimit kExpansionBudget when it refuses), and the reading
// reported to it as work (Stopped when its owner says stop).
Result<BasxmlDocument, BasxmlError> parse_basxml(ByteView bytes, ExpansionBudget& budget,
                                                 BasxmlSelection* selection = nullptr);

}  // namespace quib::wire
