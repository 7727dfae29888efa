// `tavrik list`: the platform backends compiled in, and what the selected one can capture.
// Nothing is started and nothing is loaded.

#include <fmt/format.h>

#include "commands.hpp"
#include "tavrik-cli/console.hpp"
#include "format.hpp"
#include "tavrik-pal/backend.hpp"

namespace tavrik {

Outcome cmd_list() {
  namespace out = console;
  out::line("BACKENDS (best first)");
  out::line();
  // Every compiled backend is listed before the default one is chosen, so this part is printed
  // even when opening a capturer then fails.
  for (const auto& backend : tavrik_pal::compiled_backends()) {
    out::linef("  {} priority {}", format::pad_right(backend->name(), 10), backend->priority());
  }

  auto backend = tavrik_pal::default_backend();
  if (!backend) return failure(backend.error().text());
  auto capturer = (*backend)->open_capturer();
  if (!capturer) return failure(capturer.error().text());
  const auto capabilities = (*capturer)->capabilities();

  out::line();
  out::linef("SELECTED: {}", (*capturer)->backend_name());
  out::line();
  for (const auto& [label, on] : capabilities.labelled()) {
    out::line(format::labelled(label, on ? "yes" : "no", format::kReportColumn));
  }

  // A failed enumeration ends the command after the backend name and capabilities have already
  // been printed.
  auto targets = (*capturer)->enumerate();
  if (!targets) return failure(targets.error().text());
  out::line();
  out::linef("DISPLAYS ({})", targets->size());
  out::line();
  // Each display gives two lines built from the same row, one by display_line and one by
  // display_name_line.
  for (const auto& target : *targets) {
    const format::DisplayRow row{target.id.text(), target.name,          target.bounds.x, target.bounds.y,
                                 target.bounds.width, target.bounds.height, target.scale,  target.primary};
    out::line(format::display_line(row));
    out::line(format::display_name_line(row));
  }
  return {};
}

}  // namespace tavrik
