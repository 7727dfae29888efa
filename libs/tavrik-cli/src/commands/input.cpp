// `tavrik input`: what the selected backend's input injector can do, and its pointer space.

#include <fmt/format.h>

#include "commands.hpp"
#include "tavrik-cli/console.hpp"
#include "format.hpp"
#include "tavrik-pal/backend.hpp"

namespace tavrik {

Outcome cmd_input() {
  namespace out = console;
  auto backend = tavrik_pal::default_backend();
  if (!backend) return failure(backend.error().text());
  // The injector comes from the default backend. A failure to get either one ends the command
  // before anything is printed.
  auto injector = (*backend)->open_injector();
  if (!injector) return failure(injector.error().text());
  const auto capabilities = (*injector)->capabilities();
  auto bounds = (*injector)->pointer_bounds();
  // Nothing is printed until both the capabilities and the pointer bounds are in hand, so a failed
  // bounds query leaves no half-written report.
  if (!bounds) return failure(bounds.error().text());

  out::linef("INPUT BACKEND: {}", (*injector)->backend_name());
  out::line();
  for (const auto& [label, on] : capabilities.labelled()) {
    out::line(format::labelled(label, on ? "yes" : "no", format::kReportColumn));
  }
  out::line();
  // Printed as width by height at the origin, for example "2560x1440 at (-1920,0)" for a space
  // that starts left of zero.
  out::line(format::labelled("pointer space",
                             fmt::format("{}x{} at ({},{})", bounds->width, bounds->height, bounds->x, bounds->y),
                             format::kReportColumn));
  // The note appears only when the injector says it cannot reach elevated targets.
  if (!capabilities.elevated_targets) {
    out::line();
    out::line("  Note: this process cannot drive elevated windows or the secure desktop.");
    out::line("  That needs the Tavrik service and its per-session agent.");
  }
  return {};
}

}  // namespace tavrik
