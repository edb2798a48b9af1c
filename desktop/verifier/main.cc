// tarnwick-verifier: one camera verification of a goal, one line of JSON.
// The models' digests and the self-test's address are build settings.

#include "desktop/verifier/entry.h"
#include "desktop/verifier/program.h"
#include "platform/camera.h"

int main(int argc, char** argv) {
  using namespace tarnwick_verifier;
  int output = keep_output_for_the_line();
  SteadyLoopClock clock;
  VerifierSetup setup;
  setup.models_folder = own_models_folder();
  setup.pins = pinned_models(TWK_POSE_MODEL_SHA256, TWK_DETECTOR_MODEL_SHA256);
  setup.find_camera = tarnwick_platform::open_first_camera;
  setup.clock = &clock;
  setup.selftest.address = TWK_SELFTEST_ADDRESS;
  return finish(output, run_verifier(arguments(argc, argv), setup));
}
