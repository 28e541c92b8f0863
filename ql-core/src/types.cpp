/*
 * Maps the result and evidence enums to fixed lower-case words, returned as views of string
 * literals that stay valid for the whole run.
 */
#include "ql_core/types.h"

namespace ql_core {

std::string_view to_text(RunResult r) {
  switch (r) {
    case RunResult::Passed: return "passed";
    case RunResult::Failed: return "failed";
    case RunResult::Error: return "error";
  }
  // A value outside the enumerators, such as a cast integer, reads as an error.
  return "error";
}

std::string_view to_text(StepResult r) {
  switch (r) {
    case StepResult::Passed: return "passed";
    case StepResult::Failed: return "failed";
    case StepResult::Error: return "error";
    case StepResult::NotRun: return "not_run";
  }
  return "error";
}

std::string_view console_text(StepResult r) {
  // Only NotRun differs from to_text: a space replaces the underscore.
  return r == StepResult::NotRun ? std::string_view("not run") : to_text(r);
}

std::string_view to_text(EvidenceKind k) {
  switch (k) {
    case EvidenceKind::Screenshot: return "screenshot";
    case EvidenceKind::Snapshot: return "snapshot";
  }
  return "screenshot";
}

}  // namespace ql_core
