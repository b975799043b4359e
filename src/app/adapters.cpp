/*
 * Decides which errors may keep a tool's output: kinded ones from Validation to IO in enum order.
 */
#include "app/adapters.h"

namespace quenra::app {

bool shouldSurfaceAsToolError(const Error& err) {
  const Error* kinded = err.findKinded();
  if (kinded == nullptr) return false;
  int kind = static_cast<int>(kinded->kind());
  return kind >= static_cast<int>(ErrorKind::Validation) && kind <= static_cast<int>(ErrorKind::IO);
}

}  // namespace quenra::app
