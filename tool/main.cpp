// register-service: adds one service line to the system's services file,
// unless the entry is there already. Writes nothing to the console and
// always exits with status 0.
#include "tool/options.h"
#include "tool/services.h"

int main(int argc, char** argv) {
  if (!ParseOptions(argc, argv)) return 0;
  if (!LocateServicesFile()) return 0;
  if (!serviceMode) return 0;
  AddServiceEntry(servicesPath, serviceName, ServicePortNumber(servicePort), serviceProtocol, serviceComment);
  return 0;
}
