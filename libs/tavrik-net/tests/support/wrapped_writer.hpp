#pragma once
// A transport that passes everything through to an inner one, except that its writer is wrapped
// in a test writer (one that tampers with, holds back or glues bytes) when the transport splits.

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tavrik-net/transport.hpp"

namespace tavrik_net::testing {

// Passes everything on to an inner writer; a test writer derives from it and overrides only what it
// changes. `send_parts` joins the parts and goes through `send`, so an overridden `send` sees every
// byte. It never says that a send goes out at once (a test writer may hold sends back), unless a
// test writer says so itself.
class ForwardingWriter : public transport::TransportWriter {
 public:
  explicit ForwardingWriter(std::unique_ptr<transport::TransportWriter> inner) : inner_(std::move(inner)) {}

  std::expected<void, NetError> send(std::span<const std::uint8_t> bytes) override { return inner_->send(bytes); }
  std::expected<void, NetError> send_parts(std::span<const std::span<const std::uint8_t>> parts) override {
    std::vector<std::uint8_t> all;
    for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
    return send(all);
  }
  void close() override { inner_->close(); }
  std::expected<void, NetError> set_stall_limit(transport::Duration limit) override {
    return inner_->set_stall_limit(limit);
  }

 protected:
  transport::TransportWriter& inner() { return *inner_; }
  const transport::TransportWriter& inner() const { return *inner_; }

 private:
  std::unique_ptr<transport::TransportWriter> inner_;
};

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
