// A recording's reader on any bytes: the header gives a value or one of its error texts; then the
// records come out whole, each exactly the bytes that stood in the file, until the first that
// cannot be read, whose bytes are counted as left over; nothing is read past the end.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "tavrik-base/bytes.hpp"
#include "tavrik-base/utf8.hpp"
#include "tavrik-session/recording/reader.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrik_session::recording;
  const std::span<const std::uint8_t> file(data, size);
  auto stream = Stream::over(file);
  auto header = read_header(stream, "fuzz.tvrec");
  if (!header) {
    check(header.error().starts_with("fuzz.tvrec "));
    return 0;
  }
  check(header->version <= kVersion);
  check(tavrik_base::is_utf8(header->name));

  std::size_t at = kHeaderSize + tavrik_base::load_be16(data + 20);
  std::expected<Record, RecordsEnd> record;
  while ((record = read_record(stream))) {
    check(at + kRecordHead + record->payload.size() <= size);
    check(record->millis == tavrik_base::load_be32(data + at));
    check(record->flag == data[at + 4]);
    check(record->payload.size() == tavrik_base::load_be32(data + at + 5));
    check(record->payload.empty() ||
          std::memcmp(record->payload.data(), data + at + kRecordHead, record->payload.size()) == 0);
    at += kRecordHead + record->payload.size();
  }
  // Whatever is left could not be a whole record, and the reader counts it.
  const std::size_t left = size - at;
  const RecordsEnd& end = record.error();
  check(end.kind != RecordsEnd::Kind::Unreadable);
  check((end.kind == RecordsEnd::Kind::Clean) == (left == 0));
  check(end.left_over == left);
  check(left < kRecordHead || left < kRecordHead + tavrik_base::load_be32(data + at + 5) ||
        tavrik_base::load_be32(data + at + 5) > kLargestPayload);
  return 0;
}
