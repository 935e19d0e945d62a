// vernak: sends one log record to a log server, as its command line says.
#include "cli/client.h"

int main(int argc, char** argv) { return ClientMain(argc, argv); }
