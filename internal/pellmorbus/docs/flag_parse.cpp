/*
 * Parses a command's flags and, when the outcome is a help request, prints the usage before
 * handing that same error back.
 */
#include "internal/pellmorbus/docs/flag_parse.h"

#include <iostream>

namespace pellmorbus {

base::Error parseDocsCommandFlags(base::FlagSet& fs, const std::vector<std::string>& args, bool interspersed) {
  base::Error err = interspersed ? fs.ParseInterspersed(args) : fs.Parse(args);
  if (base::Is(err, base::ErrHelp)) {
    fs.SetOutput(&std::cerr);
    fs.Usage();
  }
  return err;
}

}  // namespace pellmorbus
