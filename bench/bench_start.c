/* An empty program, for the share of process start that is not the tool's:
 * built once with the C library alone (the loader's own floor) and once
 * linked to libnorwix (the floor plus the libraries the library brings). */
int main(void) { return 0; }
