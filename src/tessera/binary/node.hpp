#pragma once
// Node: one element of the binary protocol, an XML-like tree of a tag,
// attributes and content. Value: the dynamic value of an attribute or of a
// node's content.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/binary/bytes.hpp"
#include "tessera/types/jid.hpp"
#include "tessera/util/error.hpp"

namespace tessera::binary {

struct Node;
class AttrUtility;

// One dynamic value: nothing, text, JID, signed or unsigned integer, boolean,
// byte string or a list of nodes. Decoded nodes hold only nothing, text, JID,
// bytes or a node list; nodes built for sending may use every kind.
class Value {
 public:
  using Nodes = std::vector<Node>;
  using Variant = std::variant<std::monostate, std::string, types::JID, int64_t, uint64_t, bool, Bytes, Nodes>;

  // Constructors are defined below Node, which must be complete for them.
  Value();
  Value(std::nullptr_t);                           // NOLINT
  Value(std::string s);                            // NOLINT
  Value(std::string_view s);                       // NOLINT
  Value(const char* s);                            // NOLINT
  Value(types::JID j);                             // NOLINT
  Value(bool b);                                   // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && std::is_signed_v<T>)
  Value(T i);                                      // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  Value(T u);                                      // NOLINT
  Value(Bytes b);                                  // NOLINT
  Value(std::vector<uint8_t> b);                   // NOLINT
  Value(Nodes n);                                  // NOLINT
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  bool IsNil() const { return v_.index() == 0; }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const types::JID* AsJID() const { return std::get_if<types::JID>(&v_); }
  const int64_t* AsInt64() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* AsUint64() const { return std::get_if<uint64_t>(&v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const Bytes* AsBytes() const { return std::get_if<Bytes>(&v_); }
  const Nodes* AsNodes() const { return std::get_if<Nodes>(&v_); }
  Nodes* AsNodes() { return std::get_if<Nodes>(&v_); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // The kind's name as error texts print it: "string", "types.JID", "int64",
  // "uint64", "bool", "[]uint8", "[]binary.Node", "<nil>".
  std::string_view TypeName() const;
  // Default text form: text as is, JID by String, integers in decimal,
  // "true"/"false", bytes as "[1 2 3]", nothing as "<nil>", nodes as XML.
  std::string DefaultText() const;

  bool operator==(const Value& o) const;

 private:
  Variant v_;
};

// Attribute map. Lookups accept string_view keys.
using Attrs = std::map<std::string, Value, std::less<>>;

// Process-wide rendering settings of XMLString; set them before use.
inline std::atomic<bool> IndentXML{false};
inline std::atomic<int64_t> MaxBytesToPrintAsHex{128};

struct Node {
  Node() = default;
  explicit Node(std::string tag, binary::Attrs attrs = {}, Value content = {})
      : Tag(std::move(tag)), Attrs(std::move(attrs)), Content(std::move(content)) {}

  std::string Tag;
  binary::Attrs Attrs;  // empty when the node has none
  Value Content;

  // The content if it is a list of nodes, else an empty list. On a
  // temporary node the list is moved out instead of referenced.
  const std::vector<Node>& GetChildren() const&;
  std::vector<Node> GetChildren() &&;
  // The children whose Tag equals tag, in order.
  std::vector<Node> GetChildrenByTag(std::string_view tag) const;
  // Walks a path of tags from this node, taking the first child with each
  // tag. Gives the last node found and true, or, when a step finds nothing,
  // the node reached so far (this node when the first step fails) and false.
  // The node is referenced, not copied; on a temporary it is a copy.
  template <typename... Tags>
  std::pair<const Node&, bool> GetOptionalChildByTag(const Tags&... tags) const& {
    const std::string_view path[] = {std::string_view(tags)...};
    return getOptionalChildByPath(path);
  }
  template <typename... Tags>
  std::pair<Node, bool> GetOptionalChildByTag(const Tags&... tags) && {
    const std::string_view path[] = {std::string_view(tags)...};
    auto [found, ok] = getOptionalChildByPath(path);
    return {Node(found), ok};
  }
  // GetOptionalChildByTag without the flag.
  template <typename... Tags>
  const Node& GetChildByTag(const Tags&... tags) const& {
    return GetOptionalChildByTag(tags...).first;
  }
  template <typename... Tags>
  Node GetChildByTag(const Tags&... tags) && {
    return Node(GetOptionalChildByTag(tags...).first);
  }
  // A reader over this node's attributes with no errors yet. On a temporary
  // node the reader keeps its own copy of the attributes.
  AttrUtility AttrGetter() const&;
  AttrUtility AttrGetter() &&;

  // The XML-like text of the node and its subtree, for logs.
  std::string XMLString() const;
  // Reads {"Tag": ..., "Attrs": {...}, "Content": [...] or "base64"} into
  // this node (diagnostic tooling). On failure the node is left unchanged.
  Error UnmarshalJSON(std::string_view json);

  bool operator==(const Node& o) const;

 private:
  std::pair<const Node&, bool> getOptionalChildByPath(std::span<const std::string_view> path) const;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(types::JID j) : v_(std::move(j)) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(Bytes b) : v_(std::move(b)) {}
inline Value::Value(std::vector<uint8_t> b) : v_(Bytes(std::move(b))) {}
template <typename T>
  requires(std::is_integral_v<T> && std::is_signed_v<T>)
Value::Value(T i) : v_(static_cast<int64_t>(i)) {}
template <typename T>
  requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
Value::Value(T u) : v_(static_cast<uint64_t>(u)) {}

}  // namespace tessera::binary

#include "tessera/binary/attrs.hpp"  // AttrUtility, for AttrGetter's callers
