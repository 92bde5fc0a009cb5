/*
 * Forwards the words unchanged; sagaexport::RunConvert decides the exit status.
 */
#include "app/convert_cli.h"

#include "sagaexport/cli.h"

namespace norvane::app {

int RunConvertCLI(const std::vector<std::string>& args) {
  return sagaexport::RunConvert(args);
}

}  // namespace norvane::app
