// A stand-in for tarnwick-verifier in tests: never opens a camera. The goal
// id picks what it does; an approved result echoes the target it was given
// as its minutes, so tests can see the command line.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string method, goal, target;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--method") == 0) {
      method = argv[i + 1];
    } else if (std::strcmp(argv[i], "--goal") == 0) {
      goal = argv[i + 1];
    } else if (std::strcmp(argv[i], "--target") == 0) {
      target = argv[i + 1];
    }
  }
  const char* name = method == "pose" ? "PoseReps" : "ReadingPresence";
  if (goal == "hang") {
    pause();
  } else if (goal == "error") {
    std::printf(
        "{\"error\":\"no camera\",\"method\":\"%s\",\"goal_id\":\"error\",\"approved\":true}\n",
        name);
  } else if (goal == "denied") {
    std::printf("{\"method\":\"%s\",\"goal_id\":\"denied\",\"approved\":false,\"score\":10}\n",
                name);
  } else if (goal == "wrong-goal") {
    std::printf("{\"method\":\"%s\",\"goal_id\":\"other\",\"approved\":true}\n", name);
  } else {
    std::printf(
        "{\"method\":\"%s\",\"goal_id\":\"%s\",\"approved\":true,\"score\":250,"
        "\"minutes\":%s}\r\n",
        name, goal.c_str(), target.c_str());
    std::fflush(stdout);
    if (goal == "linger") {
      pause();
    }
  }
  return 0;
}
