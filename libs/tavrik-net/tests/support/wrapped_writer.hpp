#pragma once
// A transport that passes everything through to an inner one, except that its writer is wrapped
// in a test writer (one that tampers with, holds back or glues bytes) when the transport splits.

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "tavrik-net/transport.hpp"

namespace tavrik_net::testing {

// Writer is constructed as Writer(std::unique_ptr<TransportWriter> inner, args...).
template <class Writer, class... Args>
class WrappedWriterTransport final : public transport::Transport {
 public:
  // Callers keep the view `name()` gives, so `name` must be a literal.
  WrappedWriterTransport(std::unique_ptr<transport::Transport> inner, std::string_view name, Args... args)
      : inner_(std::move(inner)), name_(name), args_(std::forward<Args>(args)...) {}

  std::string_view name() const override { return name_; }
  transport::TransportFacts facts() const override { return inner_->facts(); }
  std::string peer() const override { return inner_->peer(); }
  std::expected<transport::Halves, NetError> split() override {
    auto halves = inner_->split();
    if (halves) {
      halves->writer = std::apply(
          [&](auto&... args) { return std::make_unique<Writer>(std::move(halves->writer), args...); }, args_);
    }
    return halves;
  }

 private:
  std::unique_ptr<transport::Transport> inner_;
  std::string_view name_;
  std::tuple<Args...> args_;
};

}  // namespace tavrik_net::testing
