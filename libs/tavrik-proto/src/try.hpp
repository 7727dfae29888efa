#pragma once
// Decoders read long field lists; each read can fail with a ProtoError that ends the message.
// PROTO_TRY(auto x, reader.u32("field")) declares x from the read or returns its error.

#define PROTO_CONCAT_INNER(a, b) a##b
#define PROTO_CONCAT(a, b) PROTO_CONCAT_INNER(a, b)
#define PROTO_TRY_IMPL(tmp, decl, expr)                              \
  auto tmp = (expr);                                                 \
  if (!tmp) return std::unexpected(std::move(tmp).error());          \
  decl = std::move(*tmp)
#define PROTO_TRY(decl, expr) PROTO_TRY_IMPL(PROTO_CONCAT(proto_try_, __LINE__), decl, expr)
// For reads whose value is not needed (only checked).
#define PROTO_CHECK(expr)                                                            \
  do {                                                                               \
    auto proto_check_ = (expr);                                                      \
    if (!proto_check_) return std::unexpected(std::move(proto_check_).error());      \
  } while (0)
