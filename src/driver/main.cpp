// Entry point of the archiver.
#include "driver/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  zeltar::platform::InitProcess(argc, argv);
  return zeltar::RunDriver();
}
