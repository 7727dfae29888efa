/*
 * Builds the host's startup banner as a list of text lines. It starts with labelled rows of facts
 * about the machine, the relays, the shared display and the cipher suite, adds the one-time
 * password if there is one, and then says who gets in. When `facts.yes` is not set,
 * `banner_admission_lines` picks one of four admission paragraphs from whether a one-time password
 * and a saved password exist. The banner ends with one connect hint per target, or a single
 * generic hint built from the port.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "settle.hpp"
#include "format.hpp"

namespace tavrik::host {
namespace {

// Who is let in without a question, and that the person here is asked about anybody else. A
// password lets its viewer straight in, so the banner never promises that everybody is asked.
std::vector<std::string> banner_admission_lines(const BannerFacts& facts) {
  std::vector<std::string> lines;
  // The four branches cover each pairing of a one-time password and a saved password; for example,
  // one_time set with own_password false gives the second paragraph.
  if (facts.one_time && facts.admission.own_password) {
    lines = {"  Whoever gives the password above, or the saved password, is let in without",
             "  a question. Somebody at this computer is asked about anybody else: answer",
             "  `yes`, `view` or `no` here when that happens."};
  } else if (facts.one_time) {
    lines = {"  Whoever gives the password above is let in without a question. Somebody at",
             "  this computer is asked about anybody else: answer `yes`, `view` or `no` here",
             "  when that happens."};
  } else if (facts.admission.own_password) {
    lines = {"  Whoever gives the password is let in without a question. Somebody at this",
             "  computer is asked about anybody else: answer `yes`, `view` or `no` here when",
             "  that happens."};
  } else {
    lines = {"  Somebody at this computer will be asked before anyone is let in; answer",
             "  `yes`, `view` or `no` here when that happens."};
  }
  // Appended after whichever paragraph was chosen, so this line can follow any of the four.
  if (facts.admission.known_machines) {
    lines.emplace_back("  Machines in this computer's address book may be let in by their keys alone.");
  }
  return lines;
}

}  // namespace

std::vector<std::string> banner_lines(const BannerFacts& facts) {
  auto row = [](std::string_view label, std::string_view value) {
    return format::labelled(label, value, format::kBannerColumn);
  };
  // Continuation lines are indented by kBannerColumn - 1 spaces (15 spaces for a column of 16), so
  // they carry no label of their own.
  const std::string under_value(format::kBannerColumn - 1, ' ');

  std::vector<std::string> lines{
      "Tavrik host",
      row("machine", facts.machine),
      row("this computer", facts.short_id),
      row("fingerprint", facts.fingerprint),
      row("listening on", facts.listening),
  };
  if (facts.relays.empty()) {
    lines.push_back(row("relays", "none. This machine can only be reached from a network that can dial it."));
  } else {
    // Nothing is signed in yet: the console says when a relay takes this machine, and when none does.
    lines.push_back(row("relays", fmt::format("{}", fmt::join(facts.relays, ", "))));
    // These two lines appear only when at least one relay is listed, since they promise a later
    // console line about a relay.
    lines.push_back(under_value + "signing in; a line below says when a relay carries this machine, and");
    lines.push_back(under_value + "from then on somebody on another network can reach it by its twelve digits");
  }
  lines.push_back(row("sharing", fmt::format("{} at {}x{}", facts.display_id, facts.width, facts.height)));
  lines.push_back(row("encryption", "Noise XX, X25519, ChaCha20-Poly1305, SHA-256"));
  // one_time is optional and is dereferenced only when set; the blank line sets the password apart
  // from the rows above.
  if (facts.one_time) {
    lines.emplace_back();
    lines.push_back(row("password", *facts.one_time));
    lines.push_back(under_value + "(this run only; it is gone when this command stops)");
  }
  lines.emplace_back();
  // With `facts.yes` set, the warning replaces the admission paragraph entirely, because no one at
  // this computer is asked.
  if (facts.yes) {
    lines.emplace_back("  WARNING: --yes is set, so anybody who reaches this port and knows the");
    lines.emplace_back("           password is let in without anybody being asked.");
  } else {
    const auto more = banner_admission_lines(facts);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  lines.emplace_back();
  // With no connect targets, one generic line naming only the port is printed; with targets, there
  // is one line per target and no generic line.
  if (facts.connect_targets.empty()) {
    lines.push_back(fmt::format("  Connect with:  tavrik connect <this machine>:{}", facts.port));
  }
  for (const auto& target : facts.connect_targets) lines.push_back("  Connect with:  tavrik connect " + target);
  lines.emplace_back();
  return lines;
}

}  // namespace tavrik::host
