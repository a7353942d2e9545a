// tessaly-sites: manages the sites kept in the store (add, list, rotate, remove).
#include <string>
#include <vector>

#include "app/sites_command.h"

int main(int argc, char** argv) {
  return tessaly::runSitesCommand(std::vector<std::string>(argv + 1, argv + argc));
}
