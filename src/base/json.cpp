#include "base/json.h"

#include <cctype>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace tolvex::base {

namespace {

constexpr int kMaxDepth = 512;

std::string EscapeHTML(std::string s) {
  // These characters only occur inside strings in JSON text, so a plain replace is exact.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
             (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A raw value (RawJson) travels as a binary value of this subtype.
constexpr std::uint64_t kRawSubtype = 0x4A;

template <typename J>
bool IsRaw(const J& j) {
  return j.is_binary() && j.get_binary().has_subtype() && j.get_binary().subtype() == kRawSubtype;
}

template <typename J>
bool HoldsRaw(const J& j) {
  if (IsRaw(j)) return true;
  if (j.is_structured()) {
    for (const J& v : j) {
      if (HoldsRaw(v)) return true;
    }
  }
  return false;
}

template <typename J>
std::string LibraryDump(const J& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The compact text of j; the library writes every part that holds no raw value.
template <typename J>
void AppendCompact(std::string& out, const J& j) {
  if (IsRaw(j)) {
    const auto& text = j.get_binary();
    out.append(text.begin(), text.end());
    return;
  }
  if (!HoldsRaw(j)) {
    out += LibraryDump(j, -1);
    return;
  }
  bool first = true;
  if (j.is_object()) {
    out += '{';
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += LibraryDump(J(it.key()), -1);
      out += ':';
      AppendCompact(out, it.value());
    }
    out += '}';
    return;
  }
  out += '[';
  for (const J& v : j) {
    if (!first) out += ',';
    first = false;
    AppendCompact(out, v);
  }
  out += ']';
}

template <typename J>
std::string DumpImpl(const J& j, int indent) {
  if (indent < 0) {
    std::string out;
    AppendCompact(out, j);
    return EscapeHTML(std::move(out));
  }
  return EscapeHTML(LibraryDump(j, indent));
}

// Checks one JSON value by the grammar and appends it without the white space between its
// tokens.
class Compactor {
 public:
  explicit Compactor(std::string_view s) : s_(s) {}

  // The compact text when s is exactly one value (white space around it allowed).
  std::optional<std::string> Run() {
    if (!Value(0)) return std::nullopt;
    Space();
    if (i_ != s_.size()) return std::nullopt;
    return std::move(out_);
  }

 private:
  bool More() const { return i_ < s_.size(); }
  bool At(char c) const { return More() && s_[i_] == c; }
  bool Digit() const { return More() && s_[i_] >= '0' && s_[i_] <= '9'; }
  void Space() {
    while (More() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }
  // Appends s_[from, i_).
  void Keep(size_t from) { out_.append(s_.substr(from, i_ - from)); }

  bool Value(int depth) {
    Space();
    if (!More()) return false;
    switch (s_[i_]) {
      case '{':
        return Container(depth, '}', true);
      case '[':
        return Container(depth, ']', false);
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Container(int depth, char close, bool object) {
    if (depth >= kMaxDepth) return false;
    out_ += s_[i_++];
    Space();
    if (At(close)) {
      out_ += s_[i_++];
      return true;
    }
    for (;;) {
      if (object) {
        Space();
        if (!String()) return false;
        Space();
        if (!At(':')) return false;
        out_ += s_[i_++];
      }
      if (!Value(depth + 1)) return false;
      Space();
      if (At(',')) {
        out_ += s_[i_++];
        continue;
      }
      if (!At(close)) return false;
      out_ += s_[i_++];
      return true;
    }
  }

  bool String() {
    if (!At('"')) return false;
    size_t from = i_++;
    while (More()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        Keep(from);
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        i_++;
        if (!More()) return false;
        if (s_[i_] == 'u') {
          for (int k = 0; k < 4; k++) {
            i_++;
            if (!More() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(s_[i_]) == std::string_view::npos) {
          return false;
        }
      }
      i_++;
    }
    return false;
  }

  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    out_ += w;
    return true;
  }

  bool Number() {
    size_t from = i_;
    if (At('-')) i_++;
    if (At('0')) {
      i_++;
    } else if (Digit()) {
      while (Digit()) i_++;
    } else {
      return false;
    }
    if (At('.')) {
      i_++;
      if (!Digit()) return false;
      while (Digit()) i_++;
    }
    if (At('e') || At('E')) {
      i_++;
      if (At('+') || At('-')) i_++;
      if (!Digit()) return false;
      while (Digit()) i_++;
    }
    Keep(from);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string out_;
};

// Builds an OrderedJson from the parser's events. A member is appended to its object in the
// order written, and a key written again replaces the value at its first place, as the
// library's own builder does; but the key is found through an index kept for each open
// object, where the library searches the object's members one by one, so that an object of
// n members costs n steps, not n * n (80,000 members took 20 s). With every_member, a key
// written again is appended as a member of its own instead.
class OrderedBuilder {
 public:
  explicit OrderedBuilder(bool every_member) : every_member_(every_member) {}

  using number_integer_t = OrderedJson::number_integer_t;
  using number_unsigned_t = OrderedJson::number_unsigned_t;
  using number_float_t = OrderedJson::number_float_t;
  using string_t = OrderedJson::string_t;
  using binary_t = OrderedJson::binary_t;

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool v) { return Put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return Put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return Put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return Put(v) != nullptr; }
  bool string(string_t& v) { return Put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) { return Put(OrderedJson::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) { return Open(OrderedJson::object()); }
  bool start_array(std::size_t) { return Open(OrderedJson::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    auto& members = static_cast<Members&>(*f.value->get_ptr<OrderedJson::object_t*>());
    if (every_member_) {
      members.emplace_back(std::move(k), nullptr);
      f.slot = &members.back().second;
      return true;
    }
    auto [at, fresh] = f.index.try_emplace(k, members.size());
    if (fresh) members.emplace_back(std::move(k), nullptr);
    f.slot = &members[at->second].second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  OrderedJson& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  using Members = std::vector<std::pair<const std::string, OrderedJson>>;
  struct Frame {
    OrderedJson* value;
    std::unordered_map<std::string, size_t> index;  // objects: member name to place
    OrderedJson* slot = nullptr;                    // objects: where the next value goes
  };

  // Places a value where the parser is; returns where it went. Pointers stay valid while the
  // value is open: its parent only grows after the value is closed.
  OrderedJson* Put(OrderedJson v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      auto* items = f.value->get_ptr<OrderedJson::array_t*>();
      items->push_back(std::move(v));
      return &items->back();
    }
    *f.slot = std::move(v);
    return f.slot;
  }
  bool Open(OrderedJson container) {
    if (stack_.size() > size_t(kMaxDepth)) {
      error_ = "json nested too deeply";
      return false;
    }
    stack_.push_back(Frame{Put(std::move(container)), {}});
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  bool every_member_;
  OrderedJson root_;
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace

std::string Dump(const Json& j) { return DumpImpl(j, -1); }
std::string Dump(const OrderedJson& j) { return DumpImpl(j, -1); }
std::string DumpIndent(const Json& j, int indent) { return DumpImpl(j, indent); }
std::string DumpIndent(const OrderedJson& j, int indent) { return DumpImpl(j, indent); }

Result<Json> Parse(std::string_view text) {
  try {
    Json::parser_callback_t cb = [](int depth, nlohmann::detail::parse_event_t, Json&) -> bool {
      if (depth > kMaxDepth) throw std::length_error("json nested too deeply");
      return true;
    };
    return Json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    // The parser quotes the bytes it last read, which may end inside a character.
    return Fail(Code::kInvalidArgument, ToValidUTF8(e.what()));
  }
}

namespace {

Result<OrderedJson> ParseWithBuilder(std::string_view text, bool every_member) {
  OrderedBuilder b(every_member);
  // The parser's message quotes the bytes it last read, which may end inside a character.
  try {
    if (!OrderedJson::sax_parse(text.begin(), text.end(), &b)) {
      return Fail(Code::kInvalidArgument, ToValidUTF8(b.error()));
    }
  } catch (const std::exception& e) {
    return Fail(Code::kInvalidArgument, ToValidUTF8(e.what()));
  }
  return std::move(b.root());
}

}  // namespace

Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseWithBuilder(text, false); }

Result<OrderedJson> ParseEveryMember(std::string_view text) { return ParseWithBuilder(text, true); }

bool IsValidJson(std::string_view text) { return Json::accept(text.begin(), text.end()); }

std::optional<OrderedJson> RawJson(std::string_view text) {
  if (!ValidUTF8(text)) return std::nullopt;
  auto compact = Compactor(text).Run();
  if (!compact) return std::nullopt;
  return OrderedJson::binary(std::vector<std::uint8_t>(compact->begin(), compact->end()),
                             kRawSubtype);
}

}  // namespace tolvex::base
