#include "app/startup.hpp"
#include "app/sync_run.hpp"

int main() {
  kestrelsync::app::State state = kestrelsync::app::Init();
  kestrelsync::app::RunSync(state);
  return 0;
}
