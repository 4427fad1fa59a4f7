/*
 * Compares, prints and copies dynamic values and finds child nodes by tag. A Value can hold a list
 * of nodes and each Node holds a Value, so comparing or printing recurses down the tree. Lookups
 * go through GetChildren, which gives an empty list for other content, so leaves need no special
 * case.
 */
#include "tessera/binary/node.hpp"

#include <fmt/format.h>

namespace tessera::binary {

// These members are defined here because Node is only forward declared where Value is, and the
// vector in the variant needs it complete.
Value::Value(Nodes n) : v_(std::move(n)) {}
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// The kinds must match as well as the contents: a signed 1 and an unsigned 1 are not equal.
bool Value::operator==(const Value& o) const { return v_ == o.v_; }

std::string_view Value::TypeName() const {
  // Case numbers follow the order of Variant, as in Encoder::write, and have to change with it.
  switch (v_.index()) {
    case 0: return "<nil>";
    case 1: return "string";
    case 2: return "types.JID";
    case 3: return "int64";
    case 4: return "uint64";
    case 5: return "bool";
    case 6: return "[]uint8";
    default: return "[]binary.Node";
  }
}

std::string Value::DefaultText() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const types::JID& j) const { return j.String(); }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(uint64_t u) const { return fmt::format("{}", u); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Bytes& b) const { return fmt::format("[{}]", fmt::join(b.span(), " ")); }
    std::string operator()(const Nodes& nodes) const {
      std::string out;
      for (const auto& n : nodes) out += n.XMLString();
      return out;
    }
  };
  return std::visit(Visitor{}, v_);
}

bool Node::operator==(const Node& o) const { return Tag == o.Tag && Attrs == o.Attrs && Content == o.Content; }

const std::vector<Node>& Node::GetChildren() const& {
  // Static, so that the reference returned for a node without children stays valid.
  static const std::vector<Node> kNone;
  if (const auto* nodes = Content.AsNodes()) return *nodes;
  return kNone;
}

std::vector<Node> Node::GetChildren() && {
  if (auto* nodes = Content.AsNodes()) return std::move(*nodes);
  return {};
}

std::vector<Node> Node::GetChildrenByTag(std::string_view tag) const {
  std::vector<Node> out;
  for (const auto& child : GetChildren()) {
    if (child.Tag == tag) out.push_back(child);
  }
  return out;
}

// There is no backtracking: if the first "a" has no "b" but a second "a" does, the path a, b stops
// at the first "a" with false. An empty path gives this node and true.
std::pair<const Node&, bool> Node::getOptionalChildByPath(std::span<const std::string_view> path) const {
  const Node* at = this;
  for (std::string_view tag : path) {
    const Node* next = nullptr;
    for (const auto& child : at->GetChildren()) {
      if (child.Tag == tag) {
        next = &child;
        break;
      }
    }
    if (!next) return {*at, false};
    at = next;
  }
  return {*at, true};
}

AttrUtility Node::AttrGetter() const& { return AttrUtility(Attrs); }
// The attributes are moved into the reader, since a reference to them would dangle once the
// temporary node is gone.
AttrUtility Node::AttrGetter() && { return AttrUtility(std::move(Attrs)); }

}  // namespace tessera::binary
