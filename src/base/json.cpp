#include "base/json.h"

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

template <typename J>
std::string DumpImpl(const J& j, int indent) {
  return EscapeHTML(j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

template <typename J>
Result<J> ParseImpl(std::string_view text) {
  try {
    typename J::parser_callback_t cb = [](int depth, nlohmann::detail::parse_event_t,
                                          J&) -> bool {
      if (depth > kMaxDepth) throw std::length_error("json nested too deeply");
      return true;
    };
    return J::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    // The parser quotes the bytes it last read, which may end inside a character.
    return Fail(Code::kInvalidArgument, ToValidUTF8(e.what()));
  }
}

// Builds an OrderedJson from the parser's events. A member is appended to its object in the
// order written, and a key written again replaces the value at its first place, as the
// library's own builder does; but the key is found through an index kept for each open
// object, where the library searches the object's members one by one, so that an object of
// n members costs n steps, not n * n (80,000 members took 20 s).
class OrderedBuilder {
 public:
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

  OrderedJson root_;
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace

std::string Dump(const Json& j) { return DumpImpl(j, -1); }
std::string Dump(const OrderedJson& j) { return DumpImpl(j, -1); }
std::string DumpIndent(const Json& j, int indent) { return DumpImpl(j, indent); }
std::string DumpIndent(const OrderedJson& j, int indent) { return DumpImpl(j, indent); }

Result<Json> Parse(std::string_view text) { return ParseImpl<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) {
  OrderedBuilder b;
  try {
    if (!OrderedJson::sax_parse(text.begin(), text.end(), &b)) {
      return Fail(Code::kInvalidArgument, b.error());
    }
  } catch (const std::exception& e) {
    return Fail(Code::kInvalidArgument, e.what());
  }
  return std::move(b.root());
}

bool IsValidJson(std::string_view text) { return Json::accept(text.begin(), text.end()); }

}  // namespace tolvex::base
