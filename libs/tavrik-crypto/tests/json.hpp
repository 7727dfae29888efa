/*
 * Parses a whole text into a Json tree by recursive descent. JsonReader keeps one position in the
 * viewed text, and read_value picks object, array, string or raw token by the first character
 * after white space. document() succeeds only when one value is followed by nothing but white
 * space. Malformed input gives nullopt rather than an exception, but the tree's operator[] goes
 * through at() and so throws std::out_of_range for a missing key or index.
 */
#pragma once
// Just enough JSON for the Noise vector file: objects, arrays, strings (with simple escapes),
// and numbers, booleans and null kept as their raw text.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik_crypto::testing {

// Other covers numbers, true, false and null alike; the parser does not check the token, so
// callers convert or compare its text.
struct Json {
  enum class Type { Object, Array, String, Other } type = Type::Other;
  std::string text;  // String: the value; Other: the raw token
  // Kept sorted by key; with a duplicate key, emplace keeps the first value and ignores later
  // ones.
  std::map<std::string, Json> members;
  std::vector<Json> items;

  const Json& operator[](const std::string& key) const { return members.at(key); }
  const Json& operator[](std::size_t i) const { return items.at(i); }
  bool has(const std::string& key) const { return members.count(key) != 0; }
};

class JsonReader {
 public:
  // Only a view is held, so the text must outlive the reader; the parsed Json owns copies of its
  // strings.
  explicit JsonReader(std::string_view text) : s_(text) {}

  std::optional<Json> document() {
    auto value = read_value();
    skip_space();
    if (!value || at_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
  }
  bool eat(char c) {
    skip_space();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  std::optional<std::string> read_string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (at_ < s_.size() && s_[at_] != '"') {
      char c = s_[at_++];
      if (c == '\\') {
        if (at_ >= s_.size()) return std::nullopt;
        c = s_[at_++];
        if (c == 'n') c = '\n';
        else if (c == 't') c = '\t';
        else if (c != '"' && c != '\\' && c != '/') return std::nullopt;  // \u is not needed here
      }
      out.push_back(c);
    }
    // The loop stops only at a quote or at the end of the text, so an unterminated string fails
    // here.
    if (!eat('"')) return std::nullopt;
    return out;
  }
  std::optional<Json> read_value() {
    skip_space();
    if (at_ >= s_.size()) return std::nullopt;
    Json v;
    if (s_[at_] == '{') {
      ++at_;
      v.type = Json::Type::Object;
      // An empty object is accepted. A trailing comma, as in {"a":1,}, fails because read_string
      // then finds '}' instead of a quote.
      if (eat('}')) return v;
      do {
        auto key = read_string();
        if (!key || !eat(':')) return std::nullopt;
        auto member = read_value();
        if (!member) return std::nullopt;
        v.members.emplace(*key, std::move(*member));
      } while (eat(','));
      if (!eat('}')) return std::nullopt;
    } else if (s_[at_] == '[') {
      ++at_;
      v.type = Json::Type::Array;
      // Likewise, [] is an empty array, while [1,] fails because read_value finds no token before
      // ']'.
      if (eat(']')) return v;
      do {
        auto item = read_value();
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
      } while (eat(','));
      if (!eat(']')) return std::nullopt;
    } else if (s_[at_] == '"') {
      auto text = read_string();
      if (!text) return std::nullopt;
      v.type = Json::Type::String;
      v.text = std::move(*text);
    } else {
      // A raw token runs up to the next comma, closing bracket or white space. Text like tru or 1x
      // is taken without checking, but an empty token, such as a stray ':', fails.
      const std::size_t start = at_;
      while (at_ < s_.size() && std::string_view(",]} \n\r\t").find(s_[at_]) == std::string_view::npos) ++at_;
      if (at_ == start) return std::nullopt;
      v.text = std::string(s_.substr(start, at_ - start));
    }
    return v;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace tavrik_crypto::testing
