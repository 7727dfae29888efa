#pragma once
// Shared accessors for an enumeration with data: a struct `Self` whose one member `value` is a
// std::variant of the struct's kinds, in declaration order.
//
//   struct Event : tavrik_base::Alternatives<Event> {
//     struct Started {}; struct Stopped { std::string why; };
//     using Value = std::variant<Started, Stopped>;
//     Value value;
//   };
//   if (auto* s = event.as<Event::Stopped>()) …

#include <cstddef>
#include <variant>

namespace tavrik_base {

template <class Self>
class Alternatives {
 public:
  template <class Kind>
  bool is() const {
    return std::holds_alternative<Kind>(self().value);
  }
  template <class Kind>
  const Kind* as() const {
    return std::get_if<Kind>(&self().value);
  }
  template <class Kind>
  Kind* as() {
    return std::get_if<Kind>(&static_cast<Self&>(*this).value);
  }

  friend bool operator==(const Alternatives&, const Alternatives&) = default;

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace tavrik_base
