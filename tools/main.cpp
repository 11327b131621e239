#include "norwix_cli.h"

int main(int argc, char **argv) { return norwix_cli_main(argc, argv); }
