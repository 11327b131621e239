// The command-line tool's entry, shared by the plain tool and the test bed.
#pragma once

int norwix_cli_main(int argc, char **argv);
