#include "cli.h"

int main(int argc, char **argv) { return norwix_tool::run(argc, argv, norwix_tool::system_platform()); }
