/*
 * Turns numbers, times and strings into the fixed text shapes the commands print. Widths are
 * counted in decoded UTF-8 characters by char_count, which the padding, labelled and display lines
 * build on. quote walks the same decoding to escape what would not show, and printable keeps a
 * text as it is unless quote changed it. Nothing here holds state between calls.
 */
#include "format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tavrik-base/utf8.hpp"

namespace tavrik::format {

// Each pass counts one character and steps over its encoded length, or over a single byte when
// decoding fails, so "é" (two bytes) counts 1 and a stray 0xFF byte also counts 1.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    auto c = tavrik_base::decode_utf8_at(text, i);
    i += c ? c->length : 1;
  }
  return count;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t count = char_count(text);
  // pad_right("ab", 5) gives "ab   "; a text of 5 or more characters gets no spaces.
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::size_t count = char_count(text);
  std::string out(count < width ? width - count : 0, ' ');
  out.append(text);
  return out;
}

// With column 18 the label is padded to 15 characters, and two indent spaces plus 15 put the value
// in column 18; a column of 3 or less gets no padding at all.
std::string labelled(std::string_view label, std::string_view value, std::size_t column) {
  // Two spaces of indent, then the label in the columns before the value.
  std::string out = "  " + pad_right(label, column > 3 ? column - 3 : 0);
  out.append(value);
  return out;
}

std::string human_size(std::uint64_t bytes) {
  // Counts below 1024 are exact; above, the value is divided by 1024 until it is under 1024 or the
  // unit is TB, so 1536 gives "1.5 KB" and larger counts stay in TB.
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (x >= 1024.0 && unit + 1 < std::size(kUnits)) {
    x /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", x, kUnits[unit]);
}

std::string micros(std::uint64_t microseconds) {
  if (microseconds < 1000) return fmt::format("{} us", microseconds);
  return fmt::format("{:.2f} ms", static_cast<double>(microseconds) / 1000.0);
}

std::string fixed(double value, int decimals) {
  // NaN is caught first so it reads "NaN" rather than fmt's lowercase form.
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.{}f}", value, decimals);
}

std::string fixed(float value, int decimals) {
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.{}f}", value, decimals);
}

namespace {

// Characters that would be invisible or would move the cursor: controls, separators and the
// format characters that change how text around them is shown (bidirectional overrides, zero
// width joiners, the byte order mark).
bool needs_escape(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x61C || c == 0x180E) return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  return false;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = tavrik_base::decode_utf8_at(text, i);
    if (!c) {
      // An undecodable byte is shown in hex and skipped alone, so decoding resumes at the next
      // byte; the doubled braces are literal ones, giving \x{ff} for byte 0xFF.
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    char32_t v = c->value;
    switch (v) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_escape(v)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(v));
        } else {
          out.append(text.substr(i, c->length));
        }
    }
    i += c->length;
  }
  out += '"';
  return out;
}

std::string printable(std::string_view text) {
  // Every escape is longer than what it stands for, so an unchanged length means nothing was escaped.
  std::string quoted = quote(text);
  return quoted.size() == text.size() + 2 ? std::string(text) : quoted;
}

std::uint64_t quantile(std::span<const std::uint64_t> sorted, float p) {
  if (sorted.empty()) return 0;
  std::size_t last = sorted.size() - 1;
  // For five values and p = 0.9, position is round(3.6) = 4, the last value; a negative p falls to
  // index 0 and a p above 1 is held at the last index.
  float position = std::round(static_cast<float>(last) * p);
  std::size_t index = position <= 0.0f ? 0 : static_cast<std::size_t>(position);
  return sorted[std::min(index, last)];
}

std::string utc_minute(std::uint64_t unix_seconds) {
  // Days to a civil date (Howard Hinnant's algorithm), in 64-bit so every u64 second fits.
  std::int64_t days = static_cast<std::int64_t>(unix_seconds / 86400);
  // Second 0 traces as z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1, and
  // month ≤ 2 lifts year 1969 to 1970: "1970-01-01 00:00".
  std::uint64_t rest = unix_seconds % 86400;
  std::int64_t z = days + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", year, month, day, rest / 3600, rest % 3600 / 60);
}

std::string display_line(const DisplayRow& row) {
  return fmt::format("  {} {}x{} at ({},{})  scale {:.2f}{}", pad_right(row.id, 20),
                     pad_left(std::to_string(row.width), 5), pad_right(std::to_string(row.height), 5), row.x,
                     row.y, row.scale, row.primary ? "  [primary]" : "");
}

// The 23 spaces are the two of indent, the 20 of the padded id and the one after it, so the name
// starts under display_line's width column.
std::string display_name_line(const DisplayRow& row) { return std::string(23, ' ') + std::string(row.name); }

}  // namespace tavrik::format
