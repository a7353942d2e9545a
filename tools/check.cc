// tessaly-check: checks the working folder's configuration, images and database before a start.
#include "app/config_check.h"

int main() { return tessaly::runConfigurationCheck(); }
