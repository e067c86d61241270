// Built into every test program: the tests run with every line written, as
// many of them check the texts of lines the node writes only at the debug
// level. A test of the levels themselves sets the level it needs and puts it
// back; the node binary the end-to-end tests start reads its own LOG_LEVEL.

#include "base/log.h"

namespace {

[[maybe_unused]] const bool kTestsLogAtDebug = [] {
  vantor::base::SetLogLevel(vantor::base::LogLevel::kDebug);
  return true;
}();

}  // namespace
