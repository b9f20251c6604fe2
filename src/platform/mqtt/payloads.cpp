/*
 * Builds the requests and notices the agent sends to the broker as plain records; the values are
 * taken as given, with no check and no failure result, and the Describe overloads in the header
 * decide their JSON keys.
 */
#include "platform/mqtt/payloads.h"

#include <utility>

#include "foundation/version.h"

namespace zel::platform::mqtt {

AppRegRequest MakeAppRegRequest(std::string temporaryID, std::string name, std::string version) {
  // The outer braces make the list and the inner ones its single element, so the request carries
  // exactly one application.
  return {.Params = {.Applications = {{.TemporaryID = std::move(temporaryID),
                                       .Name = std::move(name),
                                       .Vendor = std::string(kAgentVendor),
                                       .Version = std::move(version)}}}};
}

AppVerifyRequest MakeAppVerifyRequest(std::string appUID, std::string secret) {
  return {.Params = {.Applications = {{.AppUID = std::move(appUID), .Secret = std::move(secret)}}}};
}

ApplicationConnectionInit MakeApplicationConnectionInit(std::string appUID, std::string name,
                                                        std::string version,
                                                        const inventory::OsInfo& os) {
  // Designated initializers must keep the struct's field order. OSFamily comes from os.Type and
  // OSDistro from os.Name; DeviceModel stays empty, so its key is left out.
  return {.AppUID = std::move(appUID),
          .Name = std::move(name),
          .Vendor = std::string(kAgentVendor),
          .Version = std::move(version),
          .OSFamily = os.Type,
          .OSVersion = os.Version,
          .OSBuildNumber = os.BuildNumber,
          .OSDistro = os.Name,
          .DevicePlatform = std::string(kDevicePlatform),
          .DeviceArch = os.Architecture};
}

AppConnectionInitRequest MakeAppConnectionInitRequest(
    std::vector<ApplicationConnectionInit> applications, std::string agentVersion,
    std::string timezone, std::string externalId) {
  // ExternalId sits beside Params, not inside it, and must come from the caller: none is generated
  // here.
  return {.Params = {.Applications = std::move(applications),
                     .Agent = {.Version = std::move(agentVersion)},
                     .Device = {.Timezone = std::move(timezone)}},
          .ExternalId = std::move(externalId)};
}

}  // namespace zel::platform::mqtt
