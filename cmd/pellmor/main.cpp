#include "cmd/pellmor/run.h"

int main(int argc, char** argv) { return pellmor::cmd::Main(argc, argv); }
