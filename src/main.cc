// The service's entry point.
#include "app/startup.h"

int main() { tessaly::runService(); }
