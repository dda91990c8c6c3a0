/*
 * Holds a basXML document in flat arrays and moves it to and from the binary token stream. A
 * BasxmlDocument keeps nodes, attributes, an interned string table and a byte pool, all linked by
 * 32-bit indices with kNoIndex meaning none. Its builders place each element under one parent,
 * copying an element that is placed twice, and mark the document full rather than fail.
 * BasxmlTokenWriter emits tokens and numbers names as string ids from 2, and BasxmlWriter walks a
 * document into it without recursion. BasxmlReader parses a stream in one pass, keeps only what
 * the selection asks for while charging an ExpansionBudget, and records each parameter's span and
 * row marks so that BasxmlRowWalker can read a table's rows again straight from the stream.
 */
#include "wire/basxml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "wire/quote.hpp"
#include "wire/utf.hpp"

namespace quib::wire {

// ---------------------------------------------------------------------------
// Errors

BasxmlError BasxmlError::bad_magic() { return BasxmlError{Kind::BadMagic}; }
BasxmlError BasxmlError::ended_mid_token() { return BasxmlError{Kind::EndedMidToken}; }
// Each factory fills only the fields its kind uses, by position in the braces: offset, then token,
// then id, then text; the others keep their defaults.
BasxmlError BasxmlError::invalid_varint(std::uint64_t offset) {
  return BasxmlError{Kind::InvalidVarint, offset};
}
BasxmlError BasxmlError::invalid_utf8(std::uint64_t offset) {
  return BasxmlError{Kind::InvalidUtf8, offset};
}
BasxmlError BasxmlError::unknown_token(std::uint8_t token, std::uint64_t offset) {
  return BasxmlError{Kind::UnknownToken, offset, token};
}
BasxmlError BasxmlError::undefined_id(std::uint32_t id, std::uint64_t offset) {
  return BasxmlError{Kind::UndefinedId, offset, 0, id};
}
BasxmlError BasxmlError::unknown_namespace(std::string uri) {
  return BasxmlError{Kind::UnknownNamespace, 0, 0, 0, std::move(uri)};
}
BasxmlError BasxmlError::malformed(std::uint64_t offset, std::string_view reason) {
  return BasxmlError{Kind::Malformed, offset, 0, 0, std::string(reason)};
}
BasxmlError BasxmlError::unexpected_shape(std::string_view reason) {
  return BasxmlError{Kind::UnexpectedShape, 0, 0, 0, std::string(reason)};
}
BasxmlError BasxmlError::resource_limit(std::uint64_t offset, std::string_view reason) {
  return BasxmlError{Kind::ResourceLimit, offset, 0, 0, std::string(reason)};
}
BasxmlError BasxmlError::unwritable(std::string reason) {
  return BasxmlError{Kind::Unwritable, 0, 0, 0, std::move(reason)};
}
BasxmlError BasxmlError::stopped() { return BasxmlError{Kind::Stopped}; }

std::string BasxmlError::message() const {
  switch (kind) {
    case Kind::BadMagic:
      return "payload does not start with BXML";
    case Kind::EndedMidToken:
      return "token stream ended mid-token";
    case Kind::InvalidVarint:
      return fmt::format("invalid varint at {}", offset);
    case Kind::InvalidUtf8:
      return fmt::format("invalid UTF-8 in value at {}", offset);
    case Kind::UnknownToken:
      return fmt::format("unknown token {:#04x} at {}", token, offset);
    case Kind::UndefinedId:
      return fmt::format("undefined string/namespace id {} at {}", id, offset);
    case Kind::UnknownNamespace:
      return fmt::format("unknown namespace {}", text);
    case Kind::Malformed:
      return fmt::format("malformed token stream at {}: {}", offset, text);
    case Kind::UnexpectedShape:
      return fmt::format("unexpected document shape: {}", text);
    case Kind::ResourceLimit:
      return fmt::format("resource limit exceeded at {}: {}", offset, text);
    case Kind::Unwritable:
      return fmt::format("document cannot be written as basXML: {}", text);
    case Kind::Stopped:
      return "reading stopped";
  }
  // Reached only for a kind outside the enumerators, which then reads as the first message.
  return "payload does not start with BXML";
}

std::string_view namespace_name(Namespace ns) {
  switch (ns) {
    case Namespace::None:
      return "None";
    case Namespace::Asx:
      return "Asx";
    case Namespace::Hint:
      return "Hint";
  }
  return "None";
}

namespace {

// ---------------------------------------------------------------------------
// Helpers

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  // Whether n bytes at p form valid UTF-8. A leading run of ASCII is skipped cheaply and only the
  // rest goes to is_valid_utf8, so pure-ASCII names and texts never reach the full check.
  std::size_t i = 0;
  // ASCII runs, eight bytes at a time.
  while (i + 8 <= n) {
    std::uint64_t w;
    // memcpy reads the eight bytes as one word whatever the alignment of p + i.
    std::memcpy(&w, p + i, 8);
    // Any byte with its top bit set stops the word loop; the byte loop below then finds that byte
    // exactly.
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  if (i == n) return true;
  // Only the bytes from the first non-ASCII byte on are checked: for bytes 61 62 C3 A9 the loops
  // stop at i = 2 and only the two-byte character goes to the full check.
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p) + i, n - i));
}

// A name for a message: quoted, at most 64 bytes of it, lossy UTF-8.
std::string short_quoted(std::string_view name) {
  // The 64-byte cut may fall inside a character; the shown part goes through utf8_lossy either
  // way, and "..." marks that the name was cut.
  constexpr std::size_t kMax = 64;
  std::string shown = utf8_lossy(as_bytes(name.substr(0, kMax)));
  if (name.size() > kMax) shown += "...";
  return debug_quote(shown);
}

bool starts_with_xml(std::string_view s) {
  // A case-insensitive test for a leading "xml": OR-ing 0x20 folds the ASCII capitals X, M and L
  // to lower case, so "XmlData" and "xMLx" both match.
  return s.size() >= 3 && (s[0] | 0x20) == 'x' && (s[1] | 0x20) == 'm' && (s[2] | 0x20) == 'l';
}

}  // namespace

// ---------------------------------------------------------------------------
// Views

std::string_view Attr::name() const { return doc_->string_at(doc_->attrs_[index_].name); }
Namespace Attr::ns() const { return static_cast<Namespace>(doc_->attrs_[index_].ns); }
std::string_view Attr::value() const {
  // Attribute values live in the document's byte pool as an offset and a length, like element
  // texts.
  const auto& a = doc_->attrs_[index_];
  return doc_->pool_text(a.value_off, a.value_len);
}
std::uint32_t Attr::next_index() const { return doc_->attrs_[index_].next; }

std::string Attr::debug() const {
  std::string out = "Attr { name: ";
  out += debug_quote(name());
  out += ", ns: ";
  out += namespace_name(ns());
  out += ", value: ";
  out += debug_quote(value());
  out += " }";
  return out;
}

// A Content views only its element's node: the kind byte there decides which accessor below
// returns anything, the others returning an empty view.
ContentKind Content::kind() const { return static_cast<ContentKind>(doc_->nodes_[element_].kind); }
std::string_view Content::text() const {
  const auto& n = doc_->nodes_[element_];
  if (n.kind != static_cast<std::uint8_t>(ContentKind::Text)) return {};
  return doc_->pool_text(n.a, n.b);
}
ByteView Content::bytes() const {
  const auto& n = doc_->nodes_[element_];
  if (n.kind != static_cast<std::uint8_t>(ContentKind::Bytes)) return {};
  return ByteView(doc_->pool_.data() + n.a, n.b);
}
ElementRange Content::children() const {
  const auto& n = doc_->nodes_[element_];
  if (n.kind != static_cast<std::uint8_t>(ContentKind::Elements))
    return ElementRange(doc_, kNoIndex, 0);
  // For Elements content, a is the first kept child's index and b the count of kept children; the
  // children link on through each node's next.
  return ElementRange(doc_, n.a, n.b);
}

std::string_view Element::name() const { return doc_->string_at(doc_->nodes_[id_].name); }
Namespace Element::ns() const { return static_cast<Namespace>(doc_->nodes_[id_].ns); }
std::uint32_t Element::next_index() const { return doc_->nodes_[id_].next; }
AttrRange Element::attrs() const {
  // Attributes form a singly linked list from first_attr; the range needs a count, so the list is
  // walked once here to get it.
  const std::uint32_t first = doc_->nodes_[id_].first_attr;
  std::size_t count = 0;
  for (std::uint32_t a = first; a != kNoIndex; a = doc_->attrs_[a].next) ++count;
  return AttrRange(doc_, first, count);
}
// A linear search in attribute order; the first attribute with this name in this namespace wins,
// so a later duplicate never shadows an earlier one.
std::optional<std::string_view> Element::attr(std::string_view name, Namespace ns) const {
  for (Attr a : attrs())
    if (a.ns() == ns && a.name() == name) return a.value();
  return std::nullopt;
}

namespace {

// Renders an element and everything below it without recursion.
void render_element(const BasxmlDocument& doc, ElementId root, std::string& out) {
  // An explicit stack of open Elements contents stands in for recursion, so a deep document cannot
  // exhaust the call stack; each frame holds the next child to print and whether a comma is due
  // before it.
  struct Frame {
    std::uint32_t next;  // the next child to render
    bool started;        // a child has been rendered already
  };
  std::vector<Frame> stack;  // one per open Elements content
  auto open = [&](ElementId id) {
    const Element e = doc.element(id);
    out += "Element { name: ";
    out += debug_quote(e.name());
    out += ", ns: ";
    out += namespace_name(e.ns());
    out += ", attrs: [";
    bool first = true;
    for (Attr a : e.attrs()) {
      if (!first) out += ", ";
      first = false;
      out += a.debug();
    }
    out += "], content: ";
    const Content c = e.content();
    if (c.is_elements()) {
      out += "Elements([";
      // The element's own closing "]) }" is written by the loop below once its frame runs out of
      // children.
      stack.push_back({(*c.children().begin()).id(), false});
    } else {
      out += c.debug();
      out += " }";
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == kNoIndex) {
      out += "]) }";
      stack.pop_back();
      continue;
    }
    if (top.started) out += ", ";
    top.started = true;
    const ElementId child = top.next;
    // Advancing the frame before descending means that, when the child's own frame is popped, this
    // frame resumes at the child's next sibling.
    top.next = doc.element(child).next_index();
    open(child);  // may push, invalidating `top`
  }
}

}  // namespace

// The text of this element and its subtree, built by render_element.
std::string Element::debug() const {
  std::string out;
  render_element(*doc_, id_, out);
  return out;
}

std::string Content::debug() const {
  switch (kind()) {
    case ContentKind::Empty:
      return "Empty";
    case ContentKind::Text: {
      std::string out = "Text(";
      out += debug_quote(text());
      out += ")";
      return out;
    }
    case ContentKind::Bytes:
      return "Bytes(" + debug_bytes(bytes()) + ")";
    // Each child goes through render_element, so this text matches what Element::debug gives each
    // child.
    case ContentKind::Elements: {
      std::string out = "Elements([";
      bool first = true;
      for (Element child : children()) {
        if (!first) out += ", ";
        first = false;
        render_element(*doc_, child.id(), out);
      }
      out += "])";
      return out;
    }
  }
  return "Empty";
}

// ---------------------------------------------------------------------------
// Building

namespace {
// Storage offsets and lengths are 32-bit: chars_ and pool_ may not grow past 0xFFFFFFFF bytes, and
// a document that would is marked full instead.
constexpr std::uint64_t kMaxStorage = 0xFFFFFFFFull;
}  // namespace

// Marking full is sticky: every later builder call sees full_ and returns kNoIndex, and
// BasxmlWriter::run refuses a document whose storage_full() is set. Returning kNoIndex lets
// failing paths write return mark_full().
std::uint32_t BasxmlDocument::mark_full() {
  full_ = true;
  return kNoIndex;
}

std::uint32_t BasxmlDocument::intern(std::string_view name) {
  if (full_) return kNoIndex;
  // Interns a name and returns its string id, the index into strings_. Up to kScannedNames names a
  // linear scan finds it; past that, or for a table filled by the reader, name_ids_ is built once
  // from the table, and emplace keeps the first id of a name defined twice.
  if (name_ids_.empty() && strings_.size() <= kScannedNames) {
    // A few names (a small call's document): scanning the table finds the
    // first definition as fast as a hash would, and builds nothing.
    for (std::uint32_t id = 0; id < strings_.size(); ++id)
      if (string_at(id) == name) return id;
  } else {
    if (name_ids_.empty()) {
      // Past the few, or a parsed document: the string table is indexed
      // (first definition wins).
      for (std::uint32_t id = 0; id < strings_.size(); ++id)
        name_ids_.emplace(std::string(string_at(id)), id);
    }
    if (auto it = name_ids_.find(name); it != name_ids_.end()) return it->second;
  }
  // A new name is refused when its bytes would push chars_ past kMaxStorage, or when its id would
  // reach kNoIndex, which means none.
  if (chars_.size() + name.size() > kMaxStorage || strings_.size() >= kNoIndex) return mark_full();
  const auto id = static_cast<std::uint32_t>(strings_.size());
  strings_.push_back(
      {static_cast<std::uint32_t>(chars_.size()), static_cast<std::uint32_t>(name.size())});
  chars_.append(name);
  // Once the map exists it must learn every new name, or a later lookup would miss it and intern
  // the name again.
  if (!name_ids_.empty()) name_ids_.emplace(std::string(name), id);
  return id;
}

std::uint32_t BasxmlDocument::pool_append(const void* data, std::size_t n) {
  // Appends raw bytes and returns their offset; the caller keeps the length. Zero bytes return the
  // current end, a valid offset for an empty span.
  if (full_ || pool_.size() + n > kMaxStorage) return mark_full();
  const auto off = static_cast<std::uint32_t>(pool_.size());
  const auto* p = static_cast<const std::uint8_t*>(data);
  pool_.insert(pool_.end(), p, p + n);
  return off;
}

ElementId BasxmlDocument::push_node(std::uint32_t name, Namespace ns) {
  // A kNoIndex name from a failed intern becomes a failed node here, so new_element needs no check
  // of its own. The node starts with its links at kNoIndex and Empty content.
  if (full_ || name == kNoIndex || nodes_.size() >= kNoIndex) return mark_full();
  nodes_.push_back(Node{name, kNoIndex, kNoIndex, kNoIndex, 0, static_cast<std::uint8_t>(ns),
                        static_cast<std::uint8_t>(ContentKind::Empty), 0, 0});
  return static_cast<ElementId>(nodes_.size() - 1);
}

ElementId BasxmlDocument::new_element(std::string_view name, Namespace ns) {
  return push_node(intern(name), ns);
}

ElementId BasxmlDocument::text_element(std::string_view name, std::string_view text) {
  const ElementId id = new_element(name);
  // Empty text leaves the content Empty rather than a zero-length Text, so the writer emits no
  // text token for it. When the pool append fails, the document is full and the element is
  // reported as failed.
  if (id != kNoIndex && !text.empty()) {
    const std::uint32_t off = pool_append(text.data(), text.size());
    if (off == kNoIndex) return kNoIndex;
    Node& n = nodes_[id];
    n.kind = static_cast<std::uint8_t>(ContentKind::Text);
    n.a = off;
    n.b = static_cast<std::uint32_t>(text.size());
  }
  return id;
}

// As text_element, with the bytes kept as Bytes content; no bytes leave the content Empty.
ElementId BasxmlDocument::bytes_element(std::string_view name, ByteView bytes) {
  const ElementId id = new_element(name);
  if (id != kNoIndex && !bytes.empty()) {
    const std::uint32_t off = pool_append(bytes.data(), bytes.size());
    if (off == kNoIndex) return kNoIndex;
    Node& n = nodes_[id];
    n.kind = static_cast<std::uint8_t>(ContentKind::Bytes);
    n.a = off;
    n.b = static_cast<std::uint32_t>(bytes.size());
  }
  return id;
}

// Deep copy of a subtree for a second placement. Each node is cloned with its attributes copied
// into new AttrNodes whose pool spans are shared; child lists are rebuilt by the stack loop below,
// which walks the source in document order.
ElementId BasxmlDocument::copy_subtree(ElementId source) {
  // Copies share the pool spans of texts, bytes and attribute values.
  auto clone = [&](ElementId from) {
    // A copy, not a reference: push_node may grow nodes_ and move the source node.
    const Node original = nodes_[from];
    const ElementId to = push_node(original.name, static_cast<Namespace>(original.ns));
    if (to == kNoIndex) return to;
    Node& n = nodes_[to];
    n.kind = original.kind;
    // An Elements clone starts with no first child and the loop links the cloned children in; its
    // b, the child count, carries over since every child is copied.
    n.a = original.kind == static_cast<std::uint8_t>(ContentKind::Elements) ? kNoIndex : original.a;
    n.b = original.b;
    // The clone is linked under its new parent straight away, so it counts as placed.
    n.placed = 1;
    std::uint32_t last = kNoIndex;
    for (std::uint32_t a = original.first_attr; a != kNoIndex; a = attrs_[a].next) {
      // Checked per attribute, since attrs_ grows here without going through add_attr.
      if (attrs_.size() >= kNoIndex) return mark_full();
      AttrNode copy = attrs_[a];
      copy.next = kNoIndex;
      attrs_.push_back(copy);
      const auto idx = static_cast<std::uint32_t>(attrs_.size() - 1);
      if (last == kNoIndex)
        nodes_[to].first_attr = idx;
      else
        attrs_[last].next = idx;
      last = idx;
    }
    return to;
  };
  struct Frame {
    std::uint32_t next_source;  // next child of the source to copy
    ElementId target;
    std::uint32_t last;  // last child copied under target
  };
  const ElementId root = clone(source);
  if (root == kNoIndex) return root;
  std::vector<Frame> stack;
  // Only an Elements source has children to copy; Text and Bytes clones already point at the
  // shared pool span.
  if (nodes_[source].kind == static_cast<std::uint8_t>(ContentKind::Elements))
    stack.push_back({nodes_[source].a, root, kNoIndex});
  while (!stack.empty()) {
    // An index, not a reference: the push at the end of an iteration may move the stack.
    const std::size_t top = stack.size() - 1;
    const std::uint32_t from = stack[top].next_source;
    if (from == kNoIndex) {
      stack.pop_back();
      continue;
    }
    // The source cursor moves on before descending, so this frame resumes at the sibling once the
    // child's subtree is done.
    stack[top].next_source = nodes_[from].next;
    const ElementId to = clone(from);
    if (to == kNoIndex) return to;
    // The first copied child becomes the target's content head; later ones hang off the previous
    // copy's next.
    if (stack[top].last == kNoIndex)
      nodes_[stack[top].target].a = to;
    else
      nodes_[stack[top].last].next = to;
    stack[top].last = to;
    if (nodes_[from].kind == static_cast<std::uint8_t>(ContentKind::Elements))
      stack.push_back({nodes_[from].a, to, kNoIndex});
  }
  return root;
}

// Gives an element its place under one parent. A node has a single next link, so it can sit in one
// sibling list only: the first placement uses it as it is, any later one gets a fresh copy. A
// kNoIndex id from a failed build marks the document full.
ElementId BasxmlDocument::place(ElementId id) {
  if (full_ || id == kNoIndex) return mark_full();
  if (!nodes_[id].placed) {
    nodes_[id].placed = 1;
    return id;
  }
  return copy_subtree(id);
}

ElementId BasxmlDocument::structure_element(std::string_view name,
                                            std::span<const ElementId> children) {
  const ElementId id = new_element(name);
  // No children leave the content Empty, the same as an element built by new_element.
  if (id == kNoIndex || children.empty()) return id;
  // Children are chained through next in the order given: placed ids 4 and 7 give a = 4,
  // nodes_[4].next = 7 and b = 2.
  std::uint32_t first = kNoIndex, last = kNoIndex;
  for (ElementId c : children) {
    const ElementId placed = place(c);
    if (placed == kNoIndex) return kNoIndex;
    nodes_[placed].next = kNoIndex;
    if (last == kNoIndex)
      first = placed;
    else
      nodes_[last].next = placed;
    last = placed;
  }
  Node& n = nodes_[id];
  n.kind = static_cast<std::uint8_t>(ContentKind::Elements);
  n.a = first;
  n.b = static_cast<std::uint32_t>(children.size());
  return id;
}

ElementId BasxmlDocument::table_element(std::string_view name, std::span<const ElementId> rows) {
  const ElementId id = structure_element(name, rows);
  if (id == kNoIndex) return id;
  // A table is a structure of rows plus the hint attribute lines, the row count in decimal: three
  // rows give lines "3".
  add_attr(id, "lines", Namespace::Hint, fmt::format("{}", rows.size()));
  return id;
}

void BasxmlDocument::add_attr(ElementId element, std::string_view name, Namespace ns,
                              std::string_view value) {
  // A kNoIndex element, the result of a failed build, also marks the document full, so the failure
  // is not lost.
  if (full_ || element == kNoIndex) {
    mark_full();
    return;
  }
  const std::uint32_t name_id = intern(name);
  // The value goes to the pool even when the name failed; either failure marks the document full,
  // which stops the whole write.
  const std::uint32_t off = pool_append(value.data(), value.size());
  if (name_id == kNoIndex || off == kNoIndex || attrs_.size() >= kNoIndex) {
    mark_full();
    return;
  }
  attrs_.push_back(AttrNode{name_id, off, static_cast<std::uint32_t>(value.size()), kNoIndex,
                            static_cast<std::uint8_t>(ns)});
  const auto idx = static_cast<std::uint32_t>(attrs_.size() - 1);
  // Walks to the end of the attribute list, so attributes keep the order in which they were added.
  std::uint32_t* link = &nodes_[element].first_attr;
  while (*link != kNoIndex) link = &attrs_[*link].next;
  *link = idx;
}

// Changes only the element's namespace byte; unlike the builders it neither checks nor sets the
// full flag.
void BasxmlDocument::set_namespace(ElementId element, Namespace ns) {
  if (element == kNoIndex) return;
  nodes_[element].ns = static_cast<std::uint8_t>(ns);
}

void BasxmlDocument::add_param(ElementId element) {
  // A parameter is placed like a child; a failed placement adds nothing, the document then being
  // full.
  const ElementId placed = place(element);
  if (placed != kNoIndex) params_.push_back(placed);
}

std::size_t BasxmlDocument::memory_bytes() const {
  // An estimate of the heap held: each vector's capacity times its element size, plus each map
  // key's capacity and 32 bytes per entry for the map's own bookkeeping.
  std::size_t n = nodes_.capacity() * sizeof(Node) + attrs_.capacity() * sizeof(AttrNode) +
                  strings_.capacity() * sizeof(Span) + chars_.capacity() + pool_.capacity() +
                  params_.capacity() * sizeof(ElementId) + version.capacity() +
                  row_marks_.capacity() * sizeof(std::uint64_t);
  for (const auto& [k, v] : name_ids_) n += k.capacity() + 32;
  return n;
}

// ---------------------------------------------------------------------------
// Writing

namespace {
// Namespace ids in the written stream: 1 means no namespace, and 2 and 3 are the two declarations
// begin makes, in that order; the reader likewise numbers declared namespaces from 2.
constexpr std::uint32_t kNsNone = 1, kNsAsx = 2, kNsHint = 3;
// asx:abap and asx:values, open above the parameters.
constexpr std::size_t kDocumentDepth = 2;

std::uint32_t ns_id(Namespace ns) {
  switch (ns) {
    case Namespace::None:
      return kNsNone;
    case Namespace::Asx:
      return kNsAsx;
    case Namespace::Hint:
      return kNsHint;
  }
  return kNsNone;
}
}  // namespace

void BasxmlTokenWriter::grow(std::size_t n) {
  // Within the capacity reserved up front the bytes are zeroed a step at a
  // time, just ahead of their writing, rather than all at once.
  if (out_.capacity() - pos_ >= n) {
    // With capacity 1000, pos_ 100 and n 4, the size becomes min(1000, 104 + kGrowthStep).
    out_.resize(std::min(out_.capacity(), pos_ + n + kGrowthStep));
    return;
  }
  // Past the reserve the size at least doubles, so writing a few bytes at a time costs amortised
  // constant work; kMinGrowth adds slack beyond the request.
  out_.resize(std::max(out_.size() * 2, pos_ + n + kMinGrowth));
}

// few_ids_ holds up to kScannedNames names before the writer switches to the map, the same
// threshold the document uses; out_ reserves the caller's estimate.
BasxmlTokenWriter::BasxmlTokenWriter(std::size_t reserve) {
  few_ids_.reserve(BasxmlDocument::kScannedNames);
  out_.reserve(reserve);
}

// Only the first refusal becomes the error. Returning false lets callers write return fail(...).
bool BasxmlTokenWriter::fail(std::string reason) {
  if (!failed_) error_ = BasxmlError::unwritable(std::move(reason));
  failed_ = true;
  return false;
}

// Values below 0x80 take one byte; larger ones are encoded by put_varint into at most four bytes
// of room, and pos_ advances by what it wrote.
void BasxmlTokenWriter::varint(std::uint32_t v) {
  if (v < 0x80) {
    put(static_cast<std::uint8_t>(v));
    return;
  }
  std::uint8_t* b = room(4);
  pos_ += static_cast<std::size_t>(put_varint(b, v) - b);
}

void BasxmlTokenWriter::raw(const void* p, std::size_t n) {
  if (n == 0) return;
  std::memcpy(room(n), p, n);
  pos_ += n;
}

// A length-prefixed string; every caller keeps s below kBasxmlVarintLimit, since the 32-bit length
// must fit a varint.
void BasxmlTokenWriter::string(std::string_view s) {
  varint(static_cast<std::uint32_t>(s.size()));
  raw(s.data(), s.size());
}

void BasxmlTokenWriter::declaration(std::string_view name, std::string_view value) {
  put(kTokenDeclaration);
  string(name);
  string(value);
}

void BasxmlTokenWriter::namespace_decl(std::uint32_t prefix, std::uint32_t uri) {
  put(kTokenNamespace);
  varint(prefix);
  varint(uri);
}

// String ids start at 2, so 0 serves as "not written yet". Lookups scan few_ids_ until the map
// exists.
std::uint32_t BasxmlTokenWriter::id_of(std::string_view text) const {
  if (ids_.empty()) {
    for (const auto& [known, id] : few_ids_)
      if (known == text) return id;
    return 0;
  }
  auto it = ids_.find(text);
  return it == ids_.end() ? 0 : it->second;
}

// The scanned list takes the first kScannedNames names; the next one moves them all into ids_,
// which from then on takes every name.
void BasxmlTokenWriter::remember(std::string_view text, std::uint32_t id) {
  if (ids_.empty() && few_ids_.size() < BasxmlDocument::kScannedNames) {
    few_ids_.emplace_back(text, id);
    return;
  }
  if (ids_.empty())
    for (const auto& [known, known_id] : few_ids_) ids_.emplace(known, known_id);
  ids_.emplace(text, id);
}

// Returns the id of a name and writes a string token the first time the name is seen. 0 means
// refused, and 0 also comes back after any earlier refusal, so callers only test for 0.
std::uint32_t BasxmlTokenWriter::intern(std::string_view text) {
  if (failed_) return 0;
  if (const std::uint32_t known = id_of(text); known != 0) return known;
  // A name starting with "xml", in any case, is written with "-" after its first character:
  // "xmlns" goes out as "x-mlns", six bytes. The id is still keyed by the name as given.
  const bool rewrite = starts_with_xml(text);
  const std::uint64_t written = text.size() + (rewrite ? 1 : 0);
  // Checked against the written length, which the rewrite makes one byte longer.
  if (written >= kBasxmlVarintLimit) {
    fail(fmt::format("the name {} is {} bytes; a string stops below {} bytes", short_quoted(text),
                     written, kBasxmlVarintLimit));
    return 0;
  }
  if (!valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {
    fail(fmt::format("the name {} is not valid UTF-8", short_quoted(text)));
    return 0;
  }
  // The id is itself a varint and must stay below the limit too.
  if (next_id_ >= kBasxmlVarintLimit) {
    fail(fmt::format("it holds more than {} distinct names", kBasxmlVarintLimit - 2));
    return 0;
  }
  put(kTokenString);
  varint(static_cast<std::uint32_t>(written));
  if (rewrite) {
    put(static_cast<std::uint8_t>(text[0]));
    put('-');
    raw(text.data() + 1, text.size() - 1);
  } else {
    raw(text.data(), text.size());
  }
  // Ids follow the order of the string tokens, which is the numbering the reader gives them.
  const std::uint32_t id = next_id_++;
  // The map keeps views: the text is kept with it.
  kept_.emplace_back(text);
  remember(kept_.back(), id);
  // written_len_[id - 2] is the written length of that id's name, charged to names_ each time the
  // name is used.
  written_len_.push_back(static_cast<std::uint32_t>(written));
  return id;
}

// Writes the frame around the parameters: the magic, two declarations, asx:abap with its version
// attribute, and asx:values left open; finish closes both. A version text that cannot be written
// refuses the document here.
bool BasxmlTokenWriter::begin(std::string_view version) {
  raw(kBasxmlMagic.data(), kBasxmlMagic.size());
  declaration("VER", "0.7");
  declaration("ENC", "utf-8");
  const std::uint32_t asx = intern("asx");
  const std::uint32_t uri_a = intern(kAsxNamespaceUri);
  namespace_decl(asx, uri_a);  // namespace id 2
  open_id(intern("abap"), Namespace::Asx, "abap");
  if (!attribute_id(intern("version"), Namespace::None, version, "the version text")) return false;
  const std::uint32_t hint = intern("asxhint");
  const std::uint32_t uri_b = intern(kHintNamespaceUri);
  namespace_decl(hint, uri_b);  // namespace id 3
  // The default namespace is set to the hint namespace; the reader checks this id but does not
  // keep it.
  put(kTokenDefaultNs);
  varint(kNsHint);
  open_id(intern("values"), Namespace::Asx, "values");
  return !failed_;
}

// Writes the open token of an interned name. Depth is counted so that no stream nests past
// kBasxmlMaxDepth, the reader's limit, and names_ grows by the name's written length, as the
// reader charges names per kept element.
bool BasxmlTokenWriter::open_id(std::uint32_t id, Namespace ns, std::string_view name) {
  if (id == 0) return false;
  if (depth_ >= kBasxmlMaxDepth)
    return fail(fmt::format("its elements nest deeper than {} levels, the most a reader accepts",
                            kBasxmlMaxDepth));
  put(kTokenOpen);
  varint(id);
  varint(ns_id(ns));
  names_ += written_len_[id - 2];
  ++depth_;
  open_name_ = name;
  return true;
}

// The bytes of an open token for a name already interned, built without writing or counting
// anything, for a caller to copy in itself. name.id must be set, as written_len_ is read at
// name.id - 2.
BasxmlTokenWriter::Opening BasxmlTokenWriter::opening(const Name& name, Namespace ns) const {
  Opening o;
  std::uint8_t* p = o.bytes;
  *p++ = kTokenOpen;
  p = put_varint(p, name.id);
  p = put_varint(p, ns_id(ns));
  o.size = static_cast<std::uint8_t>(p - o.bytes);
  o.name_bytes = written_len_[name.id - 2];
  return o;
}

bool BasxmlTokenWriter::open(std::string_view name, Namespace ns) {
  return open_id(intern(name), ns, name);
}

// A Name caches its id: interned on first use and reused after.
bool BasxmlTokenWriter::open(Name& name, Namespace ns) {
  if (name.id == 0) name.id = intern(name.text);
  return open_id(name.id, ns, name.text);
}

// Writes an attribute name token and its value. what names the value in a refusal message; callers
// that pass it empty have checked the value already.
bool BasxmlTokenWriter::attribute_id(std::uint32_t id, Namespace ns, std::string_view value,
                                     std::string_view what) {
  if (id == 0) return false;
  if (value.size() >= kBasxmlVarintLimit)
    return fail(fmt::format("{} is {} bytes; a string stops below {} bytes", what, value.size(),
                            kBasxmlVarintLimit));
  if (!valid_utf8(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()))
    return fail(fmt::format("{} is not valid UTF-8", what));
  put(kTokenAttrName);
  varint(id);
  varint(ns_id(ns));
  names_ += written_len_[id - 2];
  put(kTokenAttrValue);
  string(value);
  return true;
}

bool BasxmlTokenWriter::attribute(std::string_view name, Namespace ns, std::string_view value) {
  const std::uint32_t id = intern(name);
  if (id == 0) return false;
  // The describing text is formatted only when the value is about to be refused, so the common
  // path does no formatting.
  if (value.size() >= kBasxmlVarintLimit ||
      !valid_utf8(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()))
    return attribute_id(id, ns, value,
                        fmt::format("the value of attribute {} of element {}", short_quoted(name),
                                    short_quoted(open_name_)));
  return attribute_id(id, ns, value, {});
}

bool BasxmlTokenWriter::text(std::string_view text) {
  if (failed_) return false;
  if (!valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
    return fail(fmt::format("the text of element {} is not valid UTF-8", short_quoted(open_name_)));
  // The text is cut into chunks of kBasxmlTextChunk bytes with the last one shorter: with chunk
  // size C, 2C + 1 bytes go out as C, C and 1, the shape the reader requires. An empty text writes
  // no token; a cut inside a character is accepted since the reader checks UTF-8 across chunks.
  for (std::size_t pos = 0; pos < text.size(); pos += kBasxmlTextChunk) {
    const std::string_view chunk = text.substr(pos, kBasxmlTextChunk);
    put(kTokenText);
    string(chunk);
  }
  return true;
}

bool BasxmlTokenWriter::binary(ByteView bytes) {
  if (failed_) return false;
  // Empty bytes write nothing, so the element reads back as Empty.
  if (bytes.empty()) return true;
  if (bytes.size() >= kBasxmlVarintLimit)
    return fail(fmt::format(
        "the binary content of element {} is {} bytes; binary content stops below {} bytes",
        short_quoted(open_name_), bytes.size(), kBasxmlVarintLimit));
  put(kTokenBinary);
  varint(static_cast<std::uint32_t>(bytes.size()));
  raw(bytes.data(), bytes.size());
  return true;
}

void BasxmlTokenWriter::close() {
  put(kTokenClose);
  // Depth stays at zero if closes outnumber opens.
  if (depth_ > 0) --depth_;
}

Result<Bytes, BasxmlError> BasxmlTokenWriter::finish() && {
  if (failed_) return err(std::move(error_));
  close();  // asx:values
  close();  // asx:abap
  // Trims the zeroed bytes that grow put ahead of pos_.
  out_.resize(pos_);
  if (out_.size() > kBasxmlMaxPayload)
    return err(BasxmlError::unwritable(std::string(basxml_reason::kPayloadSize)));
  // The same name budget the reader applies to a payload of this size, so what is written here
  // passes the reader's name budget.
  const std::uint64_t budget = basxml_name_budget(out_.size());
  if (names_ > budget)
    return err(BasxmlError::unwritable(fmt::format(
        "its names take {} bytes, beyond the {} that a reader allows for {} bytes of payload",
        names_, budget, out_.size())));
  return std::move(out_);
}

// A document written through the token writer, without recursion.
class BasxmlWriter {
 public:
  // out_id_ has one slot per document string, 0 until that string is written; tw_ reserves an
  // estimate of the payload size.
  explicit BasxmlWriter(const BasxmlDocument& doc)
      : doc_(doc), out_id_(doc.strings_.size(), 0), tw_(estimate(doc)) {}

  Result<Bytes, BasxmlError> run() {
    if (doc_.storage_full())
      return err(BasxmlError::unwritable(std::string(basxml_reason::kStorageFull)));
    // A refusal in begin is not checked here: the writer keeps it, the parameter loop stops at
    // once because every writer call then returns false, and finish reports it.
    tw_.begin(doc_.version);
    for (ElementId p : doc_.params_)
      if (!element_tree(p)) break;
    return std::move(tw_).finish();
  }

 private:
  // Pool and name bytes once each, about eight bytes per element and ten per attribute for tokens
  // and ids, four per text chunk for chunk headers, and 160 for the frame.
  static std::size_t estimate(const BasxmlDocument& doc) {
    return 160 + doc.pool_.size() + doc.chars_.size() + doc.nodes_.size() * 8 +
           doc.attrs_.size() * 10 + doc.pool_.size() / kBasxmlTextChunk * 4;
  }

  // Document ids map to writer ids lazily, so a name is written when first used and unused strings
  // never are. A refused intern caches 0, so the next call tries again.
  std::uint32_t intern_doc(std::uint32_t doc_id) {
    std::uint32_t& cached = out_id_[doc_id];
    if (cached == 0) cached = tw_.intern(doc_.string_at(doc_id));
    return cached;
  }

  // Writes one element's open token, attributes and (for every kind but
  // Elements) its content and close token. False on a refusal.
  bool element_head(ElementId id, bool& has_children) {
    // A reference into nodes_ is fine here: writing never changes the document.
    const auto& node = doc_.nodes_[id];
    const std::string_view name = doc_.string_at(node.name);
    if (!tw_.open_id(intern_doc(node.name), static_cast<Namespace>(node.ns), name)) return false;
    for (std::uint32_t a = node.first_attr; a != kNoIndex; a = doc_.attrs_[a].next) {
      const auto& attr = doc_.attrs_[a];
      const std::uint32_t attr_name = intern_doc(attr.name);
      if (attr_name == 0) return false;
      const std::string_view value = doc_.pool_text(attr.value_off, attr.value_len);
      // The value is tested before attribute_id only to decide whether a describing message is
      // worth formatting; attribute_id repeats the same checks.
      if (value.size() >= kBasxmlVarintLimit ||
          !valid_utf8(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())) {
        return tw_.attribute_id(
            attr_name, static_cast<Namespace>(attr.ns), value,
            fmt::format("the value of attribute {} of element {}",
                        short_quoted(doc_.string_at(attr.name)), short_quoted(name)));
      }
      tw_.attribute_id(attr_name, static_cast<Namespace>(attr.ns), value, {});
    }
    // has_children tells element_tree to push a frame; the open token of an Elements element stays
    // unclosed until its children are done.
    has_children = false;
    switch (static_cast<ContentKind>(node.kind)) {
      case ContentKind::Empty:
        break;
      case ContentKind::Text:
        if (!tw_.text(doc_.pool_text(node.a, node.b))) return false;
        break;
      case ContentKind::Bytes:
        if (!tw_.binary(ByteView(doc_.pool_.data() + node.a, node.b))) return false;
        break;
      case ContentKind::Elements:
        has_children = true;
        return true;
    }
    tw_.close();
    return true;
  }

  // An element and its descendants, without recursion.
  bool element_tree(ElementId root) {
    bool has_children = false;
    if (!element_head(root, has_children)) return false;
    if (!has_children) return true;
    // stack_ holds, per open Elements content, the next child to write; the close token goes out
    // when that runs out.
    stack_.clear();
    stack_.push_back(doc_.nodes_[root].a);
    while (!stack_.empty()) {
      std::uint32_t& next = stack_.back();
      if (next == kNoIndex) {
        tw_.close();
        stack_.pop_back();
        continue;
      }
      const ElementId child = next;
      // The cursor moves to the next sibling before the child is written, since the push below may
      // move stack_ and with it next.
      next = doc_.nodes_[child].next;
      // The child's depth: the document's two levels, the parameter, and one
      // per open Elements content.
      if (kDocumentDepth + 1 + stack_.size() > kBasxmlMaxDepth)
        return tw_.fail(fmt::format(
            "its elements nest deeper than {} levels, the most a reader accepts", kBasxmlMaxDepth));
      if (!element_head(child, has_children)) return false;
      if (has_children) stack_.push_back(doc_.nodes_[child].a);
    }
    return true;
  }

  const BasxmlDocument& doc_;
  std::vector<std::uint32_t> out_id_;  // document string id -> string id (0: none yet)
  BasxmlTokenWriter tw_;
  std::vector<std::uint32_t> stack_;
};

Result<Bytes, BasxmlError> write_basxml(const BasxmlDocument& document) {
  return BasxmlWriter(document).run();
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// The length of the UTF-8 sequence a byte starts (0: it starts none).
unsigned utf8_sequence_length(std::uint8_t b) {
  // Lead bytes C0 and C1 would start overlong two-byte forms and F5 and above code points past
  // U+10FFFF, so they start nothing; continuation bytes 80 to BF also give 0.
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF5) return 4;
  return 0;
}

// A text checked chunk by chunk, without gathering it: the bytes of a
// character that one chunk leaves unfinished are carried into the next.
class Utf8Pieces {
 public:
  // Checks one chunk. A character left unfinished by the previous chunk is completed first with
  // the bytes it still needs; a chunk too short to complete it adds its bytes to the carry and
  // waits for the next.
  void add(const std::uint8_t* p, std::size_t n) {
    if (bad_) return;
    std::size_t i = 0;
    if (carry_len_ > 0) {
      const unsigned need = utf8_sequence_length(carry_[0]);
      while (carry_len_ < need && i < n) carry_[carry_len_++] = p[i++];
      if (carry_len_ < need) return;
      bad_ = !valid_utf8(carry_, need);
      carry_len_ = 0;
      if (bad_) return;
    }
    // The last character may go on in the next chunk: its lead byte is at
    // most three bytes from the end.
    std::size_t end = n;
    // Scans back over at most three trailing continuation bytes: for a chunk ending C3, lead stays
    // at n since C3 is no continuation; for one ending E2 82, it stops one byte back, with lead -
    // 1 at E2.
    std::size_t lead = n;
    while (lead > i && n - lead < 3 && (p[lead - 1] & 0xC0) == 0x80) --lead;
    if (lead > i) {
      const unsigned len = utf8_sequence_length(p[lead - 1]);
      // A character that runs past the chunk end is held back: with E2 82 at the end, E2 needs 3
      // bytes but only 2 remain, so end moves to E2 and both bytes go to the carry; an ending C3
      // likewise carries one byte.
      if (len > 1 && lead - 1 + len > n) end = lead - 1;
    }
    bad_ = !valid_utf8(p + i, end - i);
    // The held-back bytes are at most three, since a lead is at most three bytes from the end, and
    // fit the carry.
    for (std::size_t k = end; k < n; ++k) carry_[carry_len_++] = p[k];
  }
  // Whether the chunks so far form whole, valid UTF-8.
  bool valid() const { return !bad_ && carry_len_ == 0; }

 private:
  // Four bytes: the longest UTF-8 sequence.
  std::uint8_t carry_[4] = {};
  unsigned carry_len_ = 0;
  bool bad_ = false;
};

// How much input the reader reads between two reports of its work.
constexpr std::size_t kReportEvery = 4096;

}  // namespace

class BasxmlReader {
 public:
  // selection may be null, which keeps every element below asx:values. The stack is reserved at
  // the maximum depth, which open_element never passes, so frames are never reallocated.
  BasxmlReader(ByteView in, ExpansionBudget& budget, BasxmlSelection* selection)
      : in_(in.data()), n_(in.size()), budget_(budget), selection_(selection) {
    stack_.reserve(kBasxmlMaxDepth);
  }

  // Checks run cheapest first, magic then the payload cap, before any token is read; the name
  // budget scales with the payload size.
  Result<BasxmlDocument, BasxmlError> run() {
    if (n_ < 4 || std::memcmp(in_, kBasxmlMagic.data(), 4) != 0)
      return err(BasxmlError::bad_magic());
    if (n_ > kBasxmlMaxPayload)
      return err(BasxmlError::resource_limit(0, basxml_reason::kPayloadSize));
    name_budget_ = basxml_name_budget(n_);
    pos_ = 4;
    if (!tokens()) return err(std::move(error_));
    // A stream that stops with elements still open, or that holds no element at all, has ended
    // mid-token.
    if (!root_closed_) return err(BasxmlError::ended_mid_token());
    if (!shape()) return err(std::move(error_));
    return std::move(doc_);
  }

 private:
  using Node = BasxmlDocument::Node;

  // The state of one open element while its tokens arrive; its content is settled at its close.
  // Frames are reused as depth goes up and down, so open_element resets the counts and links each
  // use relies on.
  struct Open {
    bool kept = false;
    bool selected = false;  // kept by the selection, which is told of its close
    std::uint32_t node = kNoIndex;
    std::uint32_t first_child = kNoIndex;  // kept children only
    std::uint32_t last_child = kNoIndex;
    std::uint32_t kept_children = 0;
    std::uint32_t child_count = 0;  // every child, kept or not
    std::uint32_t last_attr = kNoIndex;
    std::uint64_t offset = 0;      // of its "<" token
    std::uint32_t marks_from = 0;  // its first row mark, a parameter's
    std::uint32_t text_len = 0;
    std::uint32_t text_chunks = 0;
    std::uint32_t text_at = 0;  // input offset of the first chunk
    std::uint32_t bytes_off = 0;
    std::uint32_t bytes_len = 0;
    std::string gathered;  // a kept text once it spans several chunks
    Utf8Pieces pieces;     // the text of an element not kept
  };

  bool fail(BasxmlError e) {
    error_ = std::move(e);
    return false;
  }

  // Room for `bytes` more bytes of document storage.
  bool store(std::size_t at, std::uint64_t bytes) {
    // Every byte the document stores is first taken from the budget; a refusal becomes a resource
    // limit at the token's offset.
    if (budget_.take(bytes)) return true;
    return fail(BasxmlError::resource_limit(at, basxml_reason::kExpansionBudget));
  }

  // Varints are mostly one byte: that case inline, the others apart.
  bool varint(std::uint32_t& v) {
    if (pos_ < n_ && in_[pos_] < 0x80) [[likely]] {
      v = in_[pos_++];
      return true;
    }
    return long_varint(v);
  }

  // Longer varints follow the UTF-8 pattern: lead bytes C0 to DF carry 5 bits and one continuation
  // byte, E0 to EF 4 bits and two, F0 to F7 3 bits and three, each continuation adding 6 bits, so
  // at most 21 bits.
  [[gnu::noinline]] bool long_varint(std::uint32_t& v) {
    const std::size_t start = pos_;
    if (pos_ >= n_) return fail(BasxmlError::ended_mid_token());
    const std::uint8_t b0 = in_[pos_];
    if (b0 < 0x80) {
      v = b0;
      ++pos_;
      return true;
    }
    unsigned more;
    std::uint32_t min;
    // A continuation byte, 80 to BF, cannot lead.
    if (b0 < 0xC0) return fail(BasxmlError::invalid_varint(start));
    if (b0 < 0xE0) {
      more = 1;
      min = 0x80;
      v = b0 & 0x1F;
    } else if (b0 < 0xF0) {
      more = 2;
      min = 0x800;
      v = b0 & 0x0F;
    } else if (b0 < 0xF8) {
      more = 3;
      min = 0x10000;
      v = b0 & 0x07;
    } else {
      return fail(BasxmlError::invalid_varint(start));
    }
    for (unsigned k = 1; k <= more; ++k) {
      if (start + k >= n_) return fail(BasxmlError::ended_mid_token());
      const std::uint8_t b = in_[start + k];
      if ((b & 0xC0) != 0x80) return fail(BasxmlError::invalid_varint(start));
      v = (v << 6) | (b & 0x3F);
    }
    // Only the shortest form is accepted: C1 BF would spell 0x7F, which fits one byte, and is
    // refused; C2 80 gives 0x80 and passes.
    if (v < min) return fail(BasxmlError::invalid_varint(start));
    pos_ = start + 1 + more;
    return true;
  }

  // A string operand: the input offset and length of its bytes.
  bool string(std::uint32_t& at, std::uint32_t& len) {
    const std::size_t start = pos_;
    if (!varint(len)) return false;
    // Compared against the bytes left, so a huge length cannot carry pos_ past the end.
    if (len > n_ - pos_) return fail(BasxmlError::ended_mid_token());
    if (!valid_utf8(in_ + pos_, len)) return fail(BasxmlError::invalid_utf8(start));
    at = static_cast<std::uint32_t>(pos_);
    pos_ += len;
    return true;
  }

  // A string id operand naming a defined string; its table index.
  bool string_id(std::size_t token_at, std::uint32_t& index) {
    // String ids count from 2 in definition order, so 0, 1 and any id not defined yet are refused:
    // a string must be defined before it is used.
    std::uint32_t id;
    if (!varint(id)) return false;
    if (id < 2 || id - 2 >= doc_.strings_.size())
      return fail(BasxmlError::undefined_id(id, token_at));
    index = id - 2;
    return true;
  }

  bool namespace_id(std::size_t token_at, Namespace& ns) {
    std::uint32_t id;
    if (!varint(id)) return false;
    // 1 is the fixed id of no namespace; 2 and up name namespace declarations in order.
    if (id == 1) {
      ns = Namespace::None;
      return true;
    }
    if (id < 2 || id - 2 >= namespaces_.size())
      return fail(BasxmlError::undefined_id(id, token_at));
    ns = namespaces_[id - 2];
    return true;
  }

  // The names a kept element or attribute copies out of the string table.
  bool take_name_budget(std::size_t token_at, std::uint32_t name) {
    // Each kept element or attribute charges its name's length again, against the budget
    // basxml_name_budget gave for the payload size, so one long name repeated many times cannot
    // outgrow the payload.
    const std::uint32_t len = doc_.strings_[name].len;
    if (len > name_budget_)
      return fail(BasxmlError::resource_limit(token_at, basxml_reason::kBudget));
    name_budget_ -= len;
    return true;
  }

  // Whether an element opening at the current depth is kept: the root; the
  // first child of the root (asx:values, when the document is well formed;
  // further children only count); below asx:values what the selection
  // keeps of what opens inside kept elements.
  bool keeps(std::uint32_t name, Namespace ns) {
    if (depth_ == 0) return true;
    const Open& parent = stack_[depth_ - 1];
    if (!parent.kept) return false;
    // child_count is still the count before this element, so only the root's first child passes.
    if (depth_ == 1) return parent.child_count == 0;
    if (!selection_) return true;
    // depth_ counts open elements, so at depth 2 parameters open; the selection is given depth_ -
    // 2, which makes parameters its level 0 and their rows level 1.
    return selection_->keep(depth_ - 2, doc_.string_at(name), ns);
  }

  // Reads the name and namespace ids of an open token, decides whether the element is kept, links
  // a kept one after its parent's last kept child and pushes its frame. An unkept element still
  // counts as a child of its parent, which keeps the mixed-content and shape checks exact.
  bool open_element(std::size_t at) {
    std::uint32_t name;
    Namespace ns;
    if (!string_id(at, name) || !namespace_id(at, ns)) return false;
    if (depth_ == kBasxmlMaxDepth)
      return fail(BasxmlError::resource_limit(at, basxml_reason::kDepth));
    const bool kept = keeps(name, ns);
    std::uint32_t id = kNoIndex;
    if (kept) {
      // A kept element pays its name from the name budget and its node from the expansion budget
      // before the node exists.
      if (!take_name_budget(at, name) || !store(at, kBasxmlElementCost)) return false;
      if (doc_.nodes_.size() >= kNoIndex)
        return fail(BasxmlError::resource_limit(at, basxml_reason::kStorageFull));
      id = static_cast<std::uint32_t>(doc_.nodes_.size());
      doc_.nodes_.push_back(Node{name, kNoIndex, kNoIndex, kNoIndex, 0,
                                 static_cast<std::uint8_t>(ns),
                                 static_cast<std::uint8_t>(ContentKind::Empty), 1, 0});
    }
    if (depth_ > 0) {
      Open& parent = stack_[depth_ - 1];
      // child_count counts every child, kept or not, and grows before the mark test: with N the
      // mark interval, children N + 1, 2N + 1 and so on, counting from 1, are marked at the offset
      // of their "<", and the first N never are.
      ++parent.child_count;
      // A row of a parameter (every child of one is opened here, none
      // passes through unkept_leaf): every kBasxmlRowMarkEvery-th is
      // marked.
      if (depth_ == 3 && parent.kept && parent.child_count > kBasxmlRowMarkEvery &&
          (parent.child_count - 1) % kBasxmlRowMarkEvery == 0)
        doc_.row_marks_.push_back(at);
      if (kept) {
        if (parent.last_child == kNoIndex)
          parent.first_child = id;
        else
          doc_.nodes_[parent.last_child].next = id;
        parent.last_child = id;
        ++parent.kept_children;
      }
    }
    // A frame is created only when depth first reaches its level; after that the level reuses it.
    if (depth_ == stack_.size()) stack_.emplace_back();
    Open& o = stack_[depth_];
    o.kept = kept;
    // selected means the selection kept it and must be told of its close; the root and asx:values
    // are kept without asking.
    o.selected = kept && selection_ && depth_ >= 2;
    o.node = id;
    o.first_child = o.last_child = kNoIndex;
    o.kept_children = o.child_count = 0;
    o.last_attr = kNoIndex;
    o.offset = at;
    // The marks made from here on belong to this element if it turns out to be a parameter.
    o.marks_from = static_cast<std::uint32_t>(doc_.row_marks_.size());
    o.text_len = o.text_chunks = 0;
    o.bytes_len = 0;
    // A fresh checker, so no carry left by an earlier element at this depth leaks in.
    o.pieces = Utf8Pieces();
    ++depth_;
    return true;
  }

  bool attribute_name(std::size_t at) {
    if (!string_id(at, pending_name_) || !namespace_id(at, pending_ns_)) return false;
    // An attribute whose element is kept pays its name now; the value token, which must come next,
    // is stored by attribute_value.
    const bool kept = depth_ == 0 || stack_[depth_ - 1].kept;
    if (kept && !take_name_budget(at, pending_name_)) return false;
    attr_pending_ = true;
    return true;
  }

  bool attribute_value(std::size_t at) {
    std::uint32_t value_at, len;
    if (!string(value_at, len)) return false;
    // The value is read before the outside check, so an attribute at depth 0 fails at the value
    // token's offset.
    if (depth_ == 0) return fail(BasxmlError::malformed(at, basxml_reason::kAttrOutside));
    Open& o = stack_[depth_ - 1];
    // The value of an unkept element's attribute is read and its UTF-8 checked but not stored.
    if (!o.kept) return true;
    if (!store(at, kBasxmlAttrCost + len)) return false;
    if (doc_.attrs_.size() >= kNoIndex)
      return fail(BasxmlError::resource_limit(at, basxml_reason::kStorageFull));
    const std::uint32_t off = doc_.pool_append(in_ + value_at, len);
    const auto idx = static_cast<std::uint32_t>(doc_.attrs_.size());
    doc_.attrs_.push_back(BasxmlDocument::AttrNode{pending_name_, off, len, kNoIndex,
                                                   static_cast<std::uint8_t>(pending_ns_)});
    if (o.last_attr == kNoIndex)
      doc_.nodes_[o.node].first_attr = idx;
    else
      doc_.attrs_[o.last_attr].next = idx;
    o.last_attr = idx;
    return true;
  }

  bool text(std::size_t at) {
    std::uint32_t len;
    if (!varint(len)) return false;
    if (len > n_ - pos_) return fail(BasxmlError::ended_mid_token());
    // Each chunk holds 1 to kBasxmlTextChunk bytes; the check against the bytes left comes first.
    if (len < 1 || len > kBasxmlTextChunk)
      return fail(BasxmlError::malformed(at, basxml_reason::kChunkSize));
    if (depth_ == 0) return fail(BasxmlError::malformed(at, basxml_reason::kTextOutside));
    Open& o = stack_[depth_ - 1];
    // Only the last chunk may be short: a chunk after one that left text_len no multiple of the
    // chunk size is refused. With chunk size C, C then 1 passes, 1 then C does not.
    if (o.text_len % kBasxmlTextChunk != 0)
      return fail(BasxmlError::malformed(at, basxml_reason::kPartialChunk));
    // An unkept element's text is only checked, a chunk at a time, and never held.
    if (!o.kept) {
      o.pieces.add(in_ + pos_, len);
    } else if (o.text_chunks == 0) {
      // A kept text of one chunk stays a view into the input until the close; a second chunk
      // starts a copy of the first into gathered, and each later chunk is appended.
      o.text_at = static_cast<std::uint32_t>(pos_);
    } else {
      if (o.text_chunks == 1)
        o.gathered.assign(reinterpret_cast<const char*>(in_) + o.text_at, o.text_len);
      o.gathered.append(reinterpret_cast<const char*>(in_) + pos_, len);
    }
    o.text_len += len;
    ++o.text_chunks;
    pos_ += len;
    return true;
  }

  bool binary(std::size_t at) {
    std::uint32_t len;
    if (!varint(len)) return false;
    if (len > n_ - pos_) return fail(BasxmlError::ended_mid_token());
    if (depth_ == 0) return fail(BasxmlError::malformed(at, basxml_reason::kBinaryOutside));
    Open& o = stack_[depth_ - 1];
    // One binary token per element; a zero-length one leaves bytes_len at 0 and so does not count.
    if (o.bytes_len > 0) return fail(BasxmlError::malformed(at, basxml_reason::kSecondBinary));
    if (len > 0) {
      if (o.kept) {
        if (!store(at, len)) return false;
        o.bytes_off = doc_.pool_append(in_ + pos_, len);
      }
      o.bytes_len = len;
    }
    pos_ += len;
    return true;
  }

  bool close(std::size_t at) {
    if (depth_ == 0) return fail(BasxmlError::malformed(at, basxml_reason::kCloseNothing));
    Open& o = stack_[depth_ - 1];
    if (o.text_len > 0) {
      // Text together with bytes or children is mixed content, reported at the element's open
      // token.
      if (o.bytes_len > 0 || o.child_count > 0)
        return fail(BasxmlError::malformed(o.offset, basxml_reason::kMixed));
      if (!o.kept) {
        if (!o.pieces.valid()) return fail(BasxmlError::invalid_utf8(o.offset));
      } else {
        // A one-chunk text is read straight from the input, a longer one from gathered.
        const std::uint8_t* text = o.text_chunks == 1
                                       ? in_ + o.text_at
                                       : reinterpret_cast<const std::uint8_t*>(o.gathered.data());
        if (!valid_utf8(text, o.text_len)) return fail(BasxmlError::invalid_utf8(o.offset));
        // The budget is charged only once the text has proved valid, just before it is copied into
        // the pool.
        if (!store(at, o.text_len)) return false;
        Node& node = doc_.nodes_[o.node];
        node.a = doc_.pool_append(text, o.text_len);
        node.b = o.text_len;
        node.kind = static_cast<std::uint8_t>(ContentKind::Text);
        // Assigning a fresh string frees the gathered text instead of keeping its capacity in the
        // reused frame.
        o.gathered = std::string();
      }
    } else if (o.bytes_len > 0) {
      if (o.child_count > 0) return fail(BasxmlError::malformed(o.offset, basxml_reason::kMixed));
      if (o.kept) {
        Node& node = doc_.nodes_[o.node];
        node.a = o.bytes_off;
        node.b = o.bytes_len;
        node.kind = static_cast<std::uint8_t>(ContentKind::Bytes);
      }
    } else if (o.child_count > 0 && o.kept) {
      // Children that were not kept still make the content Elements: a
      // value that holds elements is no value, whichever were kept.
      Node& node = doc_.nodes_[o.node];
      node.a = o.first_child;
      node.b = o.kept_children;
      node.kind = static_cast<std::uint8_t>(ContentKind::Elements);
    }
    // The selection hears the close of each element it kept, and of no other.
    if (o.selected) selection_->closed();
    // A parameter (a child of asx:values): where it lies, for readers that
    // go back to its rows in the stream.
    if (depth_ == 3 && o.kept)
      doc_.param_spans_.push_back({o.offset, pos_, o.child_count, o.marks_from,
                                   static_cast<std::uint32_t>(doc_.row_marks_.size())});
    --depth_;
    // The root's close ends the document: tokens refuses any token after it.
    if (depth_ == 0) {
      root_ = o.node;
      root_children_ = o.child_count;
      root_closed_ = true;
    }
    return true;
  }

  // An element inside one not kept (a table's row or a field of it) that
  // holds nothing or one chunk of text, its ids and length one byte each:
  // "<" name ns ["T" len text] ">" read in one go with the checks that
  // open_element, text and close make of it. Nothing of it is stored, so
  // only its parent's count of children changes. False, having read
  // nothing, for any other shape and for any fault: the general way reads
  // it then and reports the fault where it lies.
  bool unkept_leaf() {
    // pos_ is just past the "<" token here. Ids below 0x80 are one-byte varints, and the range
    // tests are those of string_id and namespace_id, so a leaf accepted here is one the general
    // way would also accept.
    const std::size_t p = pos_;
    if (n_ - p < 3) return false;
    const std::uint8_t name = in_[p];
    const std::uint8_t ns = in_[p + 1];
    if (name >= 0x80 || ns >= 0x80) return false;
    if (name < 2 || name - 2u >= doc_.strings_.size()) return false;
    if (ns != 1 && (ns < 2 || ns - 2u >= namespaces_.size())) return false;
    if (depth_ == kBasxmlMaxDepth) return false;
    std::size_t q = p + 2;
    if (in_[q] == kTokenText) {
      // One chunk below the chunk size (a one-byte length is), followed by
      // the close.
      if (n_ - q < 2) return false;
      const std::uint8_t len = in_[q + 1];
      if (len < 1 || len >= 0x80) return false;
      q += 2;
      // One byte must remain after the text for the close token: len < n_ - q keeps in_[q + len]
      // in bounds.
      if (len >= n_ - q) return false;
      // The text is checked whole, being the element's only chunk; a leaf whose text fails goes
      // the general way, which reports the invalid UTF-8 at its close.
      if (!valid_utf8(in_ + q, len)) return false;
      q += len;
    }
    if (in_[q] != kTokenClose) return false;
    // An unkept leaf adds nothing but one to its parent's child count, which the parent's close
    // tests against mixed content.
    ++stack_[depth_ - 1].child_count;
    pos_ = q + 1;
    return true;
  }

  // One leaf as unkept_leaf reads it, then the leaves that follow it (the
  // other fields of a row) up to kReportEvery bytes on, so that the loop
  // below reports the work. False, having read nothing, when the first is
  // no such leaf.
  bool unkept_leaves() {
    if (!unkept_leaf()) return false;
    const std::size_t start = pos_;
    // Stops after kReportEvery bytes so that tokens reports work at regular steps even across a
    // long run of leaves.
    while (pos_ < n_ && in_[pos_] == kTokenOpen && pos_ - start < kReportEvery) {
      ++pos_;
      if (!unkept_leaf()) {
        // Gives back the "<" byte taken, leaving that element to the general way from its token.
        --pos_;
        break;
      }
    }
    return true;
  }

  bool tokens() {
    // reported is where work was last reported: the budget hears of it every kReportEvery bytes
    // and once more at the end, and may answer stop.
    std::size_t reported = pos_;
    while (pos_ < n_) {
      if (pos_ - reported >= kReportEvery) {
        if (!budget_.work(pos_ - reported)) return fail(BasxmlError::stopped());
        reported = pos_;
      }
      const std::size_t at = pos_;
      // The root must be the only top-level element: nothing may follow its close.
      if (root_closed_) return fail(BasxmlError::malformed(at, basxml_reason::kAfterRoot));
      const std::uint8_t token = in_[pos_++];
      // An attribute name token must be followed straight away by its value token.
      if (attr_pending_) {
        if (token != kTokenAttrValue)
          return fail(BasxmlError::malformed(at, basxml_reason::kAttrNotFollowed));
        attr_pending_ = false;
        if (!attribute_value(at)) return false;
        continue;
      }
      switch (token) {
        case kTokenOpen:
          // Inside an unkept element, plain leaves are skipped in bulk; anything else falls
          // through to open_element.
          if (depth_ > 0 && !stack_[depth_ - 1].kept && unkept_leaves()) break;
          if (!open_element(at)) return false;
          break;
        case kTokenClose:
          if (!close(at)) return false;
          break;
        case kTokenText:
          if (!text(at)) return false;
          break;
        case kTokenAttrName:
          if (!attribute_name(at)) return false;
          break;
        // Every string definition is stored, in kept parts or not, since ids of any later element
        // may refer to it.
        case kTokenString: {
          std::uint32_t s_at, len;
          if (!string(s_at, len)) return false;
          if (doc_.strings_.size() >= kNoIndex)
            return fail(BasxmlError::resource_limit(at, basxml_reason::kStorageFull));
          if (!store(at, kBasxmlStringCost + len)) return false;
          doc_.strings_.push_back({static_cast<std::uint32_t>(doc_.chars_.size()), len});
          doc_.chars_.append(reinterpret_cast<const char*>(in_) + s_at, len);
          break;
        }
        case kTokenBinary:
          if (!binary(at)) return false;
          break;
        case kTokenAttrValue:
          return fail(BasxmlError::malformed(at, basxml_reason::kValueWithoutName));
        // Declarations, version and encoding in what this file writes, are read and checked, then
        // dropped.
        case kTokenDeclaration: {
          std::uint32_t s_at, len;
          if (!string(s_at, len) || !string(s_at, len)) return false;
          break;
        }
        case kTokenNamespace: {
          std::uint32_t prefix, uri;
          if (!string_id(at, prefix) || !string_id(at, uri)) return false;
          const std::string_view text = doc_.string_at(uri);
          // Only the two namespace URIs known here are accepted; each declaration takes the next
          // namespace id, starting at 2.
          if (text == kAsxNamespaceUri)
            namespaces_.push_back(Namespace::Asx);
          else if (text == kHintNamespaceUri)
            namespaces_.push_back(Namespace::Hint);
          else
            return fail(BasxmlError::unknown_namespace(std::string(text)));
          break;
        }
        // The default namespace id must be valid, but elements name their namespace explicitly, so
        // it is not kept.
        case kTokenDefaultNs: {
          Namespace ignored;
          if (!namespace_id(at, ignored)) return false;
          break;
        }
        default:
          return fail(BasxmlError::unknown_token(token, at));
      }
    }
    // The work left since the last report is reported once at the end.
    if (!budget_.work(pos_ - reported)) return fail(BasxmlError::stopped());
    return true;
  }

  // Checks the document frame: an asx:abap root with a version attribute, exactly one child
  // asx:values, and no text or bytes in asx:values, whose children become the parameters. An Empty
  // asx:values is accepted and gives no parameters.
  bool shape() {
    namespace r = basxml_reason;
    const Element root = doc_.element(root_);
    if (root.name() != "abap" || root.ns() != Namespace::Asx)
      return fail(BasxmlError::unexpected_shape(r::kRootNotAbap));
    const std::optional<std::string_view> version = root.attr("version", Namespace::None);
    if (!version) return fail(BasxmlError::unexpected_shape(r::kNoVersion));
    if (!root.content().is_elements()) return fail(BasxmlError::unexpected_shape(r::kNoChildren));
    // Only the first child of the root is kept; the others were counted.
    const Element values = *root.content().children().begin();
    // root_children_ counts every child of the root, kept or not, so a second child is caught even
    // though only the first was kept.
    if (root_children_ != 1 || values.name() != "values" || values.ns() != Namespace::Asx)
      return fail(BasxmlError::unexpected_shape(r::kNotExactlyValues));
    const Content params = values.content();
    if (params.is_text() || params.is_bytes())
      return fail(BasxmlError::unexpected_shape(r::kValuesHoldValue));
    // The version is copied into the document; the other names stay in its string table.
    doc_.version.assign(*version);
    doc_.params_.reserve(params.children().size());
    for (Element p : params.children()) doc_.params_.push_back(p.id());
    return true;
  }

  const std::uint8_t* in_;
  std::size_t n_;
  ExpansionBudget& budget_;
  BasxmlSelection* selection_;
  std::size_t pos_ = 0;
  std::uint64_t name_budget_ = 0;
  BasxmlDocument doc_;
  std::vector<Namespace> namespaces_;
  std::vector<Open> stack_;
  std::size_t depth_ = 0;
  bool attr_pending_ = false;
  std::uint32_t pending_name_ = 0;
  Namespace pending_ns_ = Namespace::None;
  bool root_closed_ = false;
  std::uint32_t root_ = 0;
  std::uint32_t root_children_ = 0;
  BasxmlError error_;
};

// ---------------------------------------------------------------------------
// Rows read again

BasxmlRowWalker::BasxmlRowWalker(ByteView stream, const BasxmlSpan& span) : in_(stream.data()) {
  // An end past the stream is cut to the stream's size and the begin to that end, so the walker
  // never reads outside the stream.
  end_ = static_cast<std::size_t>(std::min<std::uint64_t>(span.end, stream.size()));
  pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(span.begin, end_));
}

BasxmlRowWalker::BasxmlRowWalker(ByteView stream, const BasxmlSpan& span, std::uint64_t mark)
    : BasxmlRowWalker(stream, span) {
  // Past the parameter's own "<" name ns, at a row's "<".
  started_ = true;
  // The mark must lie strictly inside the span: at or before the parameter's "<" it would reread
  // the parameter's own open token.
  if (mark <= pos_ || mark >= end_)
    fail();
  else
    pos_ = static_cast<std::size_t>(mark);
}

bool BasxmlRowWalker::fail() {
  // The first error is kept; done_ ends the walk, so next returns false from then on.
  if (!error_)
    error_ = BasxmlError::malformed(pos_, "a table's rows do not read again as they were read");
  done_ = true;
  return false;
}

bool BasxmlRowWalker::byte(std::uint8_t& b) {
  if (pos_ >= end_) return fail();
  b = in_[pos_++];
  return true;
}

// The reader accepted these bytes: only their bounds are checked again.
bool BasxmlRowWalker::long_varint(std::uint32_t& v) {
  // The lead byte was accepted by the reader, so its range alone picks the count: below E0 one
  // continuation byte, below F0 two, else three.
  std::uint8_t b0 = 0;
  if (!byte(b0)) return false;
  if (b0 < 0x80) {
    v = b0;
    return true;
  }
  unsigned more = b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
  // 0x3F >> more gives the lead's payload mask, 0x1F, 0x0F or 0x07, the masks the reader uses.
  v = b0 & (0x3Fu >> more);
  for (unsigned k = 0; k < more; ++k) {
    std::uint8_t b = 0;
    if (!byte(b)) return false;
    v = (v << 6) | (b & 0x3F);
  }
  return true;
}

bool BasxmlRowWalker::skip_string() {
  std::uint32_t len;
  if (!varint(len)) return false;
  // Compared against the bytes left in the span, so a length cannot carry pos_ past end_.
  if (len > end_ - pos_) return fail();
  pos_ += len;
  return true;
}

bool BasxmlRowWalker::chunk(std::uint32_t& len) {
  if (!varint(len)) return false;
  if (len > end_ - pos_) return fail();
  return true;
}

// A text's chunk at pos_: the first stays in the stream, the ones after it
// gather the whole text in the arena.
void BasxmlRowWalker::add_text(Piece& piece, std::uint32_t len) {
  // piece.at is first a stream offset; when a second chunk comes, the first is copied into arena_
  // and at becomes an arena offset, so one-chunk texts are never copied.
  if (piece.chunks == 0) {
    piece.at = pos_;
  } else {
    if (piece.chunks == 1) {
      const std::size_t at = arena_.size();
      arena_.append(reinterpret_cast<const char*>(in_) + piece.at, piece.len);
      piece.at = at;
    }
    arena_.append(reinterpret_cast<const char*>(in_) + pos_, len);
  }
  piece.len += len;
  ++piece.chunks;
  pos_ += len;
}

// Views returned here point into the stream or into arena_, which next clears, so a row's texts
// last until the next call.
std::string_view BasxmlRowWalker::text_of(const Piece& piece) const {
  if (piece.chunks == 0) return {};
  if (piece.chunks == 1)
    return std::string_view(reinterpret_cast<const char*>(in_) + piece.at, piece.len);
  return std::string_view(arena_.data() + piece.at, piece.len);
}

// A component of nothing or of one chunk of text, its ids and length one
// byte each: "<" name ns ["T" len text] ">" in one go, the text a view into
// the stream. False, having read nothing, for any other shape.
bool BasxmlRowWalker::leaf_component(BasxmlRow& row) {
  // pos_ is past the component's "<". Unlike the reader's fast path it does not test ids against
  // any table: the reader has accepted these bytes.
  const std::size_t p = pos_;
  if (end_ - p < 3) return false;
  const std::uint8_t name = in_[p];
  if (name >= 0x80 || in_[p + 1] >= 0x80) return false;
  std::size_t q = p + 2;
  ContentKind kind = ContentKind::Empty;
  std::string_view text;
  if (in_[q] == kTokenText) {
    if (end_ - q < 2) return false;
    const std::uint8_t len = in_[q + 1];
    if (len >= 0x80) return false;
    q += 2;
    if (len >= end_ - q) return false;
    kind = ContentKind::Text;
    text = std::string_view(reinterpret_cast<const char*>(in_) + q, len);
    q += len;
  }
  if (in_[q] != kTokenClose) return false;
  row.kind = ContentKind::Elements;
  // Field by field into the new component: a whole one built apart and
  // copied in reads back stores that have not landed yet.
  BasxmlComponent& c = row.components.emplace_back();
  // Names are string-table indexes, id minus 2; an id below 2 gives 0.
  c.name = name >= 2 ? name - 2u : 0u;
  c.kind = kind;
  c.text = text;
  // pieces_ runs parallel to components; a leaf's text is already set, so its piece stays empty.
  pieces_.emplace_back();
  pos_ = q + 1;
  return true;
}

// Reads the next row of the parameter into row, reusing its buffers; false at the parameter's
// close or on an error. The texts of the row and its components are settled at the row's close,
// once every chunk is in arena_.
bool BasxmlRowWalker::next(BasxmlRow& row) {
  if (done_) return false;
  std::uint8_t t = 0;
  std::uint32_t v;
  // The first call reads the parameter's own open token; a walker started at a mark is already
  // past it.
  if (!started_) {
    // The parameter's own "<" name ns.
    started_ = true;
    if (!byte(t) || t != kTokenOpen || !varint(v) || !varint(v)) return fail();
  }
  // Clearing arena_ here ends the views of the previous row's texts.
  row.components.clear();
  arena_.clear();
  pieces_.clear();
  Piece own;              // the row's text
  // At depth 0 an open token starts a row, at 1 a component, at 2 it makes a component's content
  // Elements; deeper elements are only skipped.
  std::size_t depth = 0;  // 0: inside the parameter, 1: inside a row, ...
  while (true) {
    if (!byte(t)) return false;
    switch (t) {
      case kTokenOpen: {
        // Inside a row a run of leaf components is read in bulk; a component of any other shape is
        // read the long way below.
        if (depth == 1 && leaf_component(row)) {
          // The row's other fields, mostly leaves too.
          while (pos_ < end_ && in_[pos_] == kTokenOpen) {
            ++pos_;
            if (!leaf_component(row)) {
              --pos_;
              break;
            }
          }
          break;
        }
        std::uint32_t name;
        if (!varint(name) || !varint(v)) return false;
        if (depth == 0) {
          row.name = name >= 2 ? name - 2 : 0;
          row.kind = ContentKind::Empty;
          row.text = {};
          row.bytes = {};
        } else if (depth == 1) {
          // A component opened the long way; its text, if any, is gathered into its piece.
          row.kind = ContentKind::Elements;
          row.components.push_back({name >= 2 ? name - 2 : 0, ContentKind::Empty, {}, {}});
          pieces_.emplace_back();
        } else if (depth == 2) {
          row.components.back().kind = ContentKind::Elements;
        }
        ++depth;
        break;
      }
      case kTokenClose:
        // A close at depth 0 is the parameter's: no more rows, which is no error.
        if (depth == 0) {
          // The parameter closes: no more rows.
          done_ = true;
          return false;
        }
        // Back at depth 0 the row is complete; its texts are taken from their pieces now, as
        // arena_ no longer grows for this row.
        if (--depth == 0) {
          if (own.chunks > 0) {
            row.kind = ContentKind::Text;
            row.text = text_of(own);
          }
          for (std::size_t i = 0; i < row.components.size(); ++i)
            if (pieces_[i].chunks > 0) {
              row.components[i].kind = ContentKind::Text;
              row.components[i].text = text_of(pieces_[i]);
            }
          return true;
        }
        break;
      case kTokenText: {
        std::uint32_t len;
        if (!chunk(len)) return false;
        // Text of a row goes to own and text of a component to its piece; text deeper down is
        // skipped.
        if (depth == 1)
          add_text(own, len);
        else if (depth == 2)
          add_text(pieces_.back(), len);
        else
          pos_ += len;
        break;
      }
      case kTokenBinary: {
        std::uint32_t len;
        if (!chunk(len)) return false;
        const ByteView b(in_ + pos_, len);
        // Binary content is a view into the stream; a zero-length binary changes nothing.
        if (len > 0 && depth == 1) {
          row.kind = ContentKind::Bytes;
          row.bytes = b;
        } else if (len > 0 && depth == 2) {
          row.components.back().kind = ContentKind::Bytes;
          row.components.back().bytes = b;
        }
        pos_ += len;
        break;
      }
      // Attribute name and namespace tokens each carry two varints, skipped here.
      case kTokenAttrName:
      case kTokenNamespace:
        if (!varint(v) || !varint(v)) return false;
        break;
      case kTokenDefaultNs:
        if (!varint(v)) return false;
        break;
      // Attribute values and string definitions carry one length-prefixed string, skipped whole.
      case kTokenAttrValue:
      case kTokenString:
        if (!skip_string()) return false;
        break;
      case kTokenDeclaration:
        if (!skip_string() || !skip_string()) return false;
        break;
      default:
        return fail();
    }
  }
}

Result<BasxmlDocument, BasxmlError> parse_basxml(ByteView bytes) {
  // A default-constructed budget and no selection, so every element below asx:values is kept.
  ExpansionBudget unlimited;
  return BasxmlReader(bytes, unlimited, nullptr).run();
}

Result<BasxmlDocument, BasxmlError> parse_basxml(ByteView bytes, ExpansionBudget& budget,
                                                 BasxmlSelection* selection) {
  return BasxmlReader(bytes, budget, selection).run();
}

}  // namespace quib::wire
