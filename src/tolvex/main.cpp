// tolvex: the local clinical scribe server.
#include "base/context.h"
#include "base/log.h"

int main(int argc, char** argv) {
  tolvex::base::Context root = tolvex::base::SignalContext();
  tolvex::base::Logger log;
  log.Info("tolvex starting");
  root.SleepFor(std::chrono::hours(24 * 365 * 100));
  log.Info("tolvex stopped");
  return 0;
}
