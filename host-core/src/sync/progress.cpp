/*
 * Turns a sync phase into its fixed lowercase word; a value outside the enumerators falls past the
 * switch and gives "capture".
 */
#include "sync/progress.hpp"

namespace kivo::sync {

std::string_view phase_name(SyncPhase phase) {
  switch (phase) {
    case SyncPhase::capture: return "capture";
    case SyncPhase::download: return "download";
    case SyncPhase::merge: return "merge";
    case SyncPhase::upload: return "upload";
    case SyncPhase::apply: return "apply";
    case SyncPhase::cleanup: return "cleanup";
  }
  return "capture";
}

}  // namespace kivo::sync
