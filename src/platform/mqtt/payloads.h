#pragma once

// The JSON payloads exchanged with the platform's broker, each described once. Keys marked
// omitempty are left out when empty; every other key is always written. On decoding, unknown keys
// are ignored, a null reads as an empty value and the identifier fields are bounded (decode.h).
// The task status and the start report the agent sends are the bus records TaskStatus and
// StartResponse, encoded as they are; the monitoring reports live with the statistics sender.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/record.h"
#include "inventory/records.h"
#include "platform/mqtt/decode.h"

namespace zel::platform::mqtt {

// A platform task for the agent or one of its applications (configuration import, export and
// template export).
struct TaskRequest {
  std::string Type{};    // named by the platform, not interpreted
  std::string TaskID{};  // echoed in every status of the task
  std::string AppUID{};  // the agent's own application id when the task is for the agent
  RawJson Params{};      // for an import, the configuration to apply
  friend bool operator==(const TaskRequest&, const TaskRequest&) = default;
};

// Registration of an application: a temporary id exchanged for a permanent one.
struct ApplicationReg {
  std::string TemporaryID{};
  std::string Name{};
  std::string Vendor{};
  std::string Version{};
  friend bool operator==(const ApplicationReg&, const ApplicationReg&) = default;
};

struct ParamsReg {
  std::vector<ApplicationReg> Applications{};
  friend bool operator==(const ParamsReg&, const ParamsReg&) = default;
};

struct AppRegRequest {
  ParamsReg Params{};
  friend bool operator==(const AppRegRequest&, const AppRegRequest&) = default;
};

struct RegResult {
  std::string TemporaryID{};
  std::string ID{};     // the permanent id
  std::string Error{};  // why this application was not registered
  friend bool operator==(const RegResult&, const RegResult&) = default;
};

// A non-empty Error fails the whole request.
struct AppRegResponse {
  std::vector<RegResult> Result{};
  std::string Error{};
  friend bool operator==(const AppRegResponse&, const AppRegResponse&) = default;
};

// Verification of an application id against its secret (the AUID for the agent itself).
struct ApplicationVerify {
  std::string AppUID{};
  std::string Secret{};
  friend bool operator==(const ApplicationVerify&, const ApplicationVerify&) = default;
};

struct ParamsVerify {
  std::vector<ApplicationVerify> Applications{};
  friend bool operator==(const ParamsVerify&, const ParamsVerify&) = default;
};

struct AppVerifyRequest {
  ParamsVerify Params{};
  friend bool operator==(const AppVerifyRequest&, const AppVerifyRequest&) = default;
};

struct VerifyResult {
  std::string AppUID{};
  std::string Error{};
  friend bool operator==(const VerifyResult&, const VerifyResult&) = default;
};

struct AppVerifyResponse {
  std::vector<VerifyResult> Result{};
  std::string Error{};
  friend bool operator==(const AppVerifyResponse&, const AppVerifyResponse&) = default;
};

// One application in a connection or disconnection notice; also the description of the target
// application of a pushed update.
struct ApplicationConnectionInit {
  std::string AppUID{};
  std::string Name{};
  std::string Vendor{};
  std::string Version{};
  std::string OSFamily{};
  std::string OSVersion{};
  std::string OSBuildNumber{};
  std::string OSDistro{};
  std::string DevicePlatform{};
  std::string DeviceArch{};
  std::string DeviceModel{};  // never set by the agent
  friend bool operator==(const ApplicationConnectionInit&,
                         const ApplicationConnectionInit&) = default;
};

struct AgentConnectionInit {
  std::string Version{};
  friend bool operator==(const AgentConnectionInit&, const AgentConnectionInit&) = default;
};

struct DeviceConnectionInit {
  std::string Timezone{};  // +03:00
  friend bool operator==(const DeviceConnectionInit&, const DeviceConnectionInit&) = default;
};

struct ParamsConnectionInit {
  std::vector<ApplicationConnectionInit> Applications{};  // written as [] when there are none
  AgentConnectionInit Agent{};
  DeviceConnectionInit Device{};
  friend bool operator==(const ParamsConnectionInit&, const ParamsConnectionInit&) = default;
};

// The connection and the disconnection notice (same form on both topics).
struct AppConnectionInitRequest {
  ParamsConnectionInit Params{};
  std::string ExternalId{};  // a fresh UUID per notice
  friend bool operator==(const AppConnectionInitRequest&,
                         const AppConnectionInitRequest&) = default;
};

struct ConnectionInitResult {
  std::string AppUID{};
  std::string Error{};
  friend bool operator==(const ConnectionInitResult&, const ConnectionInitResult&) = default;
};

struct AppConnectionInitResponse {
  std::vector<ConnectionInitResult> Result{};
  std::string Error{};
  std::string ExternalID{};  // the notice's id, echoed
  friend bool operator==(const AppConnectionInitResponse&,
                         const AppConnectionInitResponse&) = default;
};

struct UpdatePackage {
  std::string Version{};
  std::string Description{};
  bool IsFull = false;
  std::map<std::string, Json> Meta{};
  RawJson Instr{};
  friend bool operator==(const UpdatePackage&, const UpdatePackage&) = default;
};

// The update itself; the agent passes the whole message on unchanged and the updater interprets
// the package.
struct AppUpdateParams {
  ApplicationConnectionInit Application{};  // its keys sit at this level; "appuid" is the target
  mqtt::UpdatePackage UpdatePackage{};
  std::string OperationID{};  // also the task id of the update
  friend bool operator==(const AppUpdateParams&, const AppUpdateParams&) = default;
};

// A pushed update; absent or null params make the message invalid.
struct AppUpdateResponse {
  std::optional<AppUpdateParams> Params{};
  std::string ExternalID{};
  friend bool operator==(const AppUpdateResponse&, const AppUpdateResponse&) = default;
};

// Values the agent always sends.
inline constexpr std::string_view kDevicePlatform = "desktop";

// A registration request for one application, under the agent's vendor.
AppRegRequest MakeAppRegRequest(std::string temporaryID, std::string name, std::string version);
// A verification request for one application.
AppVerifyRequest MakeAppVerifyRequest(std::string appUID, std::string secret);
// One application of a notice, described with the device's operating system.
ApplicationConnectionInit MakeApplicationConnectionInit(std::string appUID, std::string name,
                                                        std::string version,
                                                        const inventory::OsInfo& os);
// A notice from the agent of `agentVersion` on a device in `timezone`.
AppConnectionInitRequest MakeAppConnectionInitRequest(
    std::vector<ApplicationConnectionInit> applications, std::string agentVersion,
    std::string timezone, std::string externalId);

constexpr auto Describe(std::type_identity<TaskRequest>) {
  using record::F;
  using R = TaskRequest;
  return record::Record<R>("TaskRequest", F("Type", &R::Type, {.json = "type"}),
                           F("TaskID", &R::TaskID, {.json = "task", .check = CheckId}),
                           F("AppUID", &R::AppUID, {.json = "appuid", .check = CheckId}),
                           F("Params", &R::Params, {.json = "params", .omitempty = true}));
}

constexpr auto Describe(std::type_identity<ApplicationReg>) {
  using record::F;
  using R = ApplicationReg;
  return record::Record<R>(
      "ApplicationReg", F("TemporaryID", &R::TemporaryID, {.json = "temporary_id"}),
      F("Name", &R::Name, {.json = "name"}), F("Vendor", &R::Vendor, {.json = "vendor"}),
      F("Version", &R::Version, {.json = "version"}));
}

constexpr auto Describe(std::type_identity<ParamsReg>) {
  return record::Record<ParamsReg>(
      "ParamsReg", record::F("Applications", &ParamsReg::Applications, {.json = "applications"}));
}

constexpr auto Describe(std::type_identity<AppRegRequest>) {
  return record::Record<AppRegRequest>(
      "AppRegRequest", record::F("Params", &AppRegRequest::Params, {.json = "params"}));
}

constexpr auto Describe(std::type_identity<RegResult>) {
  using record::F;
  using R = RegResult;
  return record::Record<R>(
      "RegResult", F("TemporaryID", &R::TemporaryID, {.json = "temporary_id", .check = CheckId}),
      F("ID", &R::ID, {.json = "id", .omitempty = true, .check = CheckId}),
      F("Error", &R::Error, {.json = "error", .omitempty = true}));
}

constexpr auto Describe(std::type_identity<AppRegResponse>) {
  using record::F;
  using R = AppRegResponse;
  return record::Record<R>("AppRegResponse", F("Result", &R::Result, {.json = "result"}),
                           F("Error", &R::Error, {.json = "error", .omitempty = true}));
}

constexpr auto Describe(std::type_identity<ApplicationVerify>) {
  using record::F;
  using R = ApplicationVerify;
  return record::Record<R>("ApplicationVerify", F("AppUID", &R::AppUID, {.json = "id"}),
                           F("Secret", &R::Secret, {.json = "secret"}));
}

constexpr auto Describe(std::type_identity<ParamsVerify>) {
  return record::Record<ParamsVerify>(
      "ParamsVerify",
      record::F("Applications", &ParamsVerify::Applications, {.json = "applications"}));
}

constexpr auto Describe(std::type_identity<AppVerifyRequest>) {
  return record::Record<AppVerifyRequest>(
      "AppVerifyRequest", record::F("Params", &AppVerifyRequest::Params, {.json = "params"}));
}

constexpr auto Describe(std::type_identity<VerifyResult>) {
  using record::F;
  using R = VerifyResult;
  return record::Record<R>("VerifyResult",
                           F("AppUID", &R::AppUID, {.json = "application", .check = CheckId}),
                           F("Error", &R::Error, {.json = "error", .omitempty = true}));
}

constexpr auto Describe(std::type_identity<AppVerifyResponse>) {
  using record::F;
  using R = AppVerifyResponse;
  return record::Record<R>("AppVerifyResponse", F("Result", &R::Result, {.json = "result"}),
                           F("Error", &R::Error, {.json = "error", .omitempty = true}));
}

constexpr auto Describe(std::type_identity<ApplicationConnectionInit>) {
  using record::F;
  using R = ApplicationConnectionInit;
  return record::Record<R>(
      "ApplicationConnectionInit", F("AppUID", &R::AppUID, {.json = "appuid", .check = CheckId}),
      F("Name", &R::Name, {.json = "name"}), F("Vendor", &R::Vendor, {.json = "vendor"}),
      F("Version", &R::Version, {.json = "version"}),
      F("OSFamily", &R::OSFamily, {.json = "os_family"}),
      F("OSVersion", &R::OSVersion, {.json = "os_version"}),
      F("OSBuildNumber", &R::OSBuildNumber, {.json = "os_build_number"}),
      F("OSDistro", &R::OSDistro, {.json = "os_distro"}),
      F("DevicePlatform", &R::DevicePlatform, {.json = "device_platform"}),
      F("DeviceArch", &R::DeviceArch, {.json = "device_arch"}),
      F("DeviceModel", &R::DeviceModel, {.json = "device_model", .omitempty = true}));
}

constexpr auto Describe(std::type_identity<AgentConnectionInit>) {
  return record::Record<AgentConnectionInit>(
      "AgentConnectionInit",
      record::F("Version", &AgentConnectionInit::Version, {.json = "version"}));
}

constexpr auto Describe(std::type_identity<DeviceConnectionInit>) {
  return record::Record<DeviceConnectionInit>(
      "DeviceConnectionInit",
      record::F("Timezone", &DeviceConnectionInit::Timezone, {.json = "timezone"}));
}

constexpr auto Describe(std::type_identity<ParamsConnectionInit>) {
  using record::F;
  using R = ParamsConnectionInit;
  return record::Record<R>(
      "ParamsConnectionInit", F("Applications", &R::Applications, {.json = "applications"}),
      F("Agent", &R::Agent, {.json = "agent"}), F("Device", &R::Device, {.json = "device"}));
}

constexpr auto Describe(std::type_identity<AppConnectionInitRequest>) {
  using record::F;
  using R = AppConnectionInitRequest;
  return record::Record<R>("AppConnectionInitRequest", F("Params", &R::Params, {.json = "params"}),
                           F("ExternalId", &R::ExternalId, {.json = "external_id"}));
}

constexpr auto Describe(std::type_identity<ConnectionInitResult>) {
  using record::F;
  using R = ConnectionInitResult;
  return record::Record<R>("ConnectionInitResult",
                           F("AppUID", &R::AppUID, {.json = "appuid", .check = CheckId}),
                           F("Error", &R::Error, {.json = "error", .omitempty = true}));
}

constexpr auto Describe(std::type_identity<AppConnectionInitResponse>) {
  using record::F;
  using R = AppConnectionInitResponse;
  return record::Record<R>("AppConnectionInitResponse",
                           F("Result", &R::Result, {.json = "result", .omitempty = true}),
                           F("Error", &R::Error, {.json = "error", .omitempty = true}),
                           F("ExternalID", &R::ExternalID,
                             {.json = "external_id", .omitempty = true, .check = CheckId}));
}

constexpr auto Describe(std::type_identity<UpdatePackage>) {
  using record::F;
  using R = UpdatePackage;
  return record::Record<R>("UpdatePackage", F("Version", &R::Version, {.json = "version"}),
                           F("Description", &R::Description, {.json = "description"}),
                           F("IsFull", &R::IsFull, {.json = "is_full"}),
                           F("Meta", &R::Meta, {.json = "meta"}),
                           F("Instr", &R::Instr, {.json = "instr", .omitempty = true}));
}

constexpr auto Describe(std::type_identity<AppUpdateParams>) {
  using record::F;
  using R = AppUpdateParams;
  return record::Record<R>(
      "AppUpdateParams", F("Application", &R::Application, {.embedded = true}),
      F("UpdatePackage", &R::UpdatePackage, {.json = "update_package"}),
      F("OperationID", &R::OperationID, {.json = "operation_id", .check = CheckId}));
}

constexpr auto Describe(std::type_identity<AppUpdateResponse>) {
  using record::F;
  using R = AppUpdateResponse;
  return record::Record<R>("AppUpdateResponse", F("Params", &R::Params, {.json = "params"}),
                           F("ExternalID", &R::ExternalID,
                             {.json = "external_id", .omitempty = true, .check = CheckId}));
}

}  // namespace zel::platform::mqtt
