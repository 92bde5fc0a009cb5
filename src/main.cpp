/*
 * Passes the processed command-line arguments to the application and returns its result.
 */
#include <string>
#include <vector>

#include "app/app.h"
#include "shell/process_arguments.h"

int main(int argc, char** argv) {
  return norvane::app::Main(norvane::shell::processArguments(argc, argv));
}
