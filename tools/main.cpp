/*
 * Calls hold_standard_descriptors before run, whose result becomes the exit status.
 */
#include "cli.h"

int main(int argc, char **argv)
{
    norwix_tool::hold_standard_descriptors();
    return norwix_tool::run(argc, argv, norwix_tool::system_platform());
}
