// tessaly-sites: adding, listing, rotating and removing the sites kept in the store.
#ifndef TESSALY_APP_SITES_COMMAND_H_
#define TESSALY_APP_SITES_COMMAND_H_

#include <string>
#include <vector>

namespace tessaly {

// Runs one command on the sites collection of the database that
// ./mongodbConfig.json (or DIR/mongodbConfig.json with "--config DIR")
// names, as the service reads it:
//   add --host H [--host H ...]   a new site; prints its key and its secret,
//                                 which is shown this once and kept only
//                                 as a hash
//   list                          one line a site: key, creation, hosts,
//                                 and until when a previous secret works
//   rotate KEY [--grace 24h]      a new secret, printed; the one before
//                                 keeps working for the grace ("0": not at all)
//   remove KEY                    the site goes; its key is unknown from then
// The service takes a change up within its rereading interval or on SIGHUP.
// 0 on success; 1 with "tessaly-sites: " and the reason on standard error
// (an unknown key, the store away); 2 for a command line it does not
// understand (a host that is no host name or origin among them), with the usage.
int runSitesCommand(const std::vector<std::string>& args);

}  // namespace tessaly

#endif  // TESSALY_APP_SITES_COMMAND_H_
