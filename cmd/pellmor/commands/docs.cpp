// `pellmor docs create` and `pellmor docs import`: the command words in, the
// documents package does the work.
#include <iostream>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/pellmorbus/docs/docs_create.h"
#include "internal/pellmorbus/docs/docs_import.h"

namespace pellmor::cmd {
namespace {

base::Result<Paths> docsResolvePaths(std::string_view home) { return ResolveCLIPaths(home); }

}  // namespace

base::Error RunDocsCreate(const Args& args) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::docsCreateOptions options, pellmorbus::parseDocsCreateArgs(args));
  return pellmorbus::docsCreateCommand(base::Background(), docsResolvePaths, options, std::cin, std::cout);
}

base::Error RunDocsImport(const Args& args) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::docsImportOptions options, pellmorbus::parseDocsImportArgs(args));
  return pellmorbus::docsImportCommand(base::Background(), docsResolvePaths, options, std::cout);
}

}  // namespace pellmor::cmd
